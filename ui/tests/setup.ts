import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { createElement, type ComponentProps } from "react";
import { toast } from "sonner";
import { afterEach, vi } from "vitest";
import { resetPageStepsForTests } from "../src/lib/page-start";

// Every wait in these tests ends on the change it waits for. The limit only
// ends a wait whose change never comes, so it lies far above what the slowest
// step takes on a loaded machine (the library's 1 s would measure speed).
configure({ asyncUtilTimeout: 30_000 });

// A toast closes itself 4 s after it is drawn, on the wall clock; on a loaded
// machine that can come before a test reads it. In tests toasts stay until
// the test ends; everything else about the toast region is the real one.
vi.mock("sonner", async (importOriginal) => {
  const sonner = await importOriginal<typeof import("sonner")>();
  const Toaster = (props: ComponentProps<typeof sonner.Toaster>) =>
    createElement(sonner.Toaster, { ...props, duration: Infinity });
  return { ...sonner, Toaster };
});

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
  delete window.__HALVERN_INVOKE__;
  window.history.replaceState(null, "", "/");
});

// Toasts capture the pointer for their swipe gesture.
Element.prototype.setPointerCapture ??= function () {};
Element.prototype.releasePointerCapture ??= function () {};
Element.prototype.hasPointerCapture ??= () => false;
