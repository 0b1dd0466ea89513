import { toast } from "sonner";
import { replaceAddress } from "./navigation";

export const SESSION_EXPIRED = "SESSION_EXPIRED";

/** The rejection text when the page runs without the shell's bridge. */
export const BRIDGE_UNAVAILABLE = "Comunicação com o aplicativo indisponível";

export type CommandArgs = Record<string, unknown>;

declare global {
  interface Window {
    /**
     * Set by the shell's user script on pages of our own origin: resolves with
     * the command's value, rejects with an Error whose message is the plain
     * error text.
     */
    __HALVERN_INVOKE__?: (cmd: string, args: CommandArgs) => Promise<unknown>;
  }
}

/** Calls a command or a shell plugin by name; rejects with the error text. */
export async function invoke<T>(cmd: string, args: CommandArgs = {}): Promise<T> {
  const call = window.__HALVERN_INVOKE__;
  if (typeof call !== "function") throw BRIDGE_UNAVAILABLE;
  try {
    return (await call(cmd, args)) as T;
  } catch (reason) {
    // The text is the error itself; callers compare it and show it after their own prefix.
    throw reason instanceof Error ? reason.message : String(reason);
  }
}

/**
 * A command call that needs the session: a lost session sends the user back to
 * the login screen with one toast. Every rejection still reaches the caller.
 */
export async function guardedCommand<T>(name: string, args: CommandArgs = {}): Promise<T> {
  try {
    return await invoke<T>(name, args);
  } catch (error) {
    if (error === SESSION_EXPIRED) {
      toast.error("Sessão expirada. Faça login novamente.");
      replaceAddress("/login");
    }
    throw error;
  }
}

export function isSessionExpired(error: unknown): boolean {
  return error === SESSION_EXPIRED;
}
