import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./index.css";
import { loadWebFont } from "./lib/web-font";

loadWebFont();
createRoot(document.getElementById("root")!).render(<App />);
