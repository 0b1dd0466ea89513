import type { NavigateFunction } from "react-router";

// Calls made outside a component (a guarded command answered after its screen
// was left) still have to move the router, so the router lends its navigate here.
let current: NavigateFunction | null = null;

export function bindNavigator(navigate: NavigateFunction | null): void {
  current = navigate;
}

export function replaceAddress(path: string): void {
  current?.(path, { replace: true });
}
