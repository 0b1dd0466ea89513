import { useEffect, type ComponentType } from "react";
import { BrowserRouter, useLocation, useNavigate } from "react-router";
import { Toaster } from "sonner";
import { TooltipProvider } from "./components/ui/tooltip";
import { bindNavigator } from "./lib/navigation";
import { startPageSteps } from "./lib/page-start";
import { CertificatesScreen } from "./screens/CertificatesScreen";
import { LoginScreen } from "./screens/LoginScreen";
import { PasswordChangeScreen } from "./screens/PasswordChangeScreen";
import { SettingsScreen } from "./screens/SettingsScreen";
import { StartScreen } from "./screens/StartScreen";

const addressTable: Array<[string, ComponentType]> = [
  ["/", StartScreen],
  ["/login", LoginScreen],
  ["/trocar-senha", PasswordChangeScreen],
  ["/certificados", CertificatesScreen],
  ["/configuracoes", SettingsScreen],
];

function decodePath(path: string): string {
  try {
    return decodeURIComponent(path);
  } catch {
    return path;
  }
}

/** Exact match regardless of case, with at most one "/" added at the end. */
export function screenForPath(rawPath: string): ComponentType | null {
  const path = decodePath(rawPath).toLowerCase();
  for (const [address, screen] of addressTable) {
    if (address === "/") {
      if (path === "" || path === "/" || path === "//") return screen;
    } else if (path === address || path === address + "/") {
      return screen;
    }
  }
  return null;
}

function AddressRouter() {
  const location = useLocation();
  const navigate = useNavigate();

  useEffect(() => {
    bindNavigator(navigate);
    return () => bindNavigator(null);
  }, [navigate]);

  const Screen = screenForPath(location.pathname);
  // Every visit, also back and forward, starts the screen afresh.
  return Screen ? <Screen key={location.key} /> : null;
}

export function App() {
  useEffect(() => {
    startPageSteps();
  }, []);

  return (
    <TooltipProvider delayDuration={0}>
      <BrowserRouter>
        <AddressRouter />
      </BrowserRouter>
      <Toaster
        position="top-center"
        visibleToasts={3}
        containerAriaLabel="Notificações"
        duration={4000}
        toastOptions={{ style: { fontFamily: "var(--font-sans)" } }}
      />
    </TooltipProvider>
  );
}
