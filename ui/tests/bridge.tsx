import { render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { App } from "../src/App";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface BridgeCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** The shell's rejection: an Error whose message is the command's error text as it stands. */
export function rejection(text: string): Error {
  return new Error(text);
}

/** A promise the test settles by hand, to hold a command call open. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const shellDefaults: Record<string, CommandHandler> = {
  "plugin:app|version": () => "1.0.0",
  "plugin:window|set_title": () => null,
  "plugin:updater|check": () => null,
};

/**
 * Installs the page's invoke function as the shell's user script does: it
 * resolves with the handler's value and rejects with an Error that carries the
 * plain error text.
 */
export function installBridge(handlers: Record<string, CommandHandler> = {}) {
  const all = { ...shellDefaults, ...handlers };
  const calls: BridgeCall[] = [];
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const handler = all[cmd];
    if (!handler) throw rejection(`Command ${cmd} not found`);
    return await handler(args);
  });
  window.__HALVERN_INVOKE__ = invoke;
  const callsOf = (cmd: string) => calls.filter((call) => call.cmd === cmd);
  return { calls, callsOf, invoke };
}

export function renderAt(path: string) {
  window.history.replaceState(null, "", path);
  return render(<App />);
}

export function currentPath(): string {
  return window.location.pathname;
}

export async function findToast(text: string) {
  return screen.findByText(text);
}
