import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach } from "vitest";
import { resetPageStepsForTests } from "../src/lib/page-start";

// jsdom lacks the layout APIs that the tooltip and scroll area observe.
class NoopResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}
globalThis.ResizeObserver ??= NoopResizeObserver as unknown as typeof ResizeObserver;
window.matchMedia ??= ((query: string) => ({
  matches: false,
  media: query,
  onchange: null,
  addListener() {},
  removeListener() {},
  addEventListener() {},
  removeEventListener() {},
  dispatchEvent: () => false,
})) as unknown as typeof window.matchMedia;
Element.prototype.scrollIntoView ??= function () {};

afterEach(() => {
  cleanup();
  toast.dismiss();
  resetPageStepsForTests();
  delete window.webkit;
  delete window.__HALVERN_INVOKE_KEY__;
  window.history.replaceState(null, "", "/");
});

// Toasts capture the pointer for their swipe gesture.
Element.prototype.setPointerCapture ??= function () {};
Element.prototype.releasePointerCapture ??= function () {};
Element.prototype.hasPointerCapture ??= () => false;
