import { render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { App } from "../src/App";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface BridgeCall {
  cmd: string;
  args: Record<string, unknown>;
  key: string | undefined;
}

/** The shell's rejection: an Error whose message is the JSON text of the value. */
export function rejection(text: string): Error {
  return new Error(JSON.stringify(text));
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

/** Installs a page bridge that answers from the given handlers, as the shell would. */
export function installBridge(handlers: Record<string, CommandHandler> = {}) {
  const all = { ...shellDefaults, ...handlers };
  const calls: BridgeCall[] = [];
  const postMessage = vi.fn(async (message: BridgeCall) => {
    calls.push(message);
    const handler = all[message.cmd];
    if (!handler) throw rejection(`Command ${message.cmd} not found`);
    return await handler(message.args);
  });
  window.__HALVERN_INVOKE_KEY__ = "key-of-this-page";
  window.webkit = { messageHandlers: { ipc: { postMessage } } };
  const callsOf = (cmd: string) => calls.filter((call) => call.cmd === cmd);
  return { calls, callsOf, postMessage };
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
