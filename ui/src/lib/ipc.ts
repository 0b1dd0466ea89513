import { toast } from "sonner";
import { replaceAddress } from "./navigation";

export const SESSION_EXPIRED = "SESSION_EXPIRED";

export type CommandArgs = Record<string, unknown>;

interface IpcHandler {
  postMessage(message: { cmd: string; args: CommandArgs; key: string | undefined }): Promise<unknown>;
}

declare global {
  interface Window {
    /** Set by the shell's user script on pages of our own origin. */
    __HALVERN_INVOKE_KEY__?: string;
    webkit?: { messageHandlers?: { ipc?: IpcHandler } };
  }
}

/**
 * The shell rejects with an Error whose message is the JSON text of the
 * rejection value; commands reject with a JSON string. Give callers back the
 * plain text so they can compare it and show it after their own prefix.
 */
function rejectionText(reason: unknown): string {
  const message = reason instanceof Error ? reason.message : String(reason);
  try {
    const value: unknown = JSON.parse(message);
    if (typeof value === "string") return value;
  } catch {
    // Not JSON: a text of the shell's own, passed on as it stands.
  }
  return message;
}

/** Calls a command or a shell plugin by name; rejects with the error text. */
export async function invoke<T>(cmd: string, args: CommandArgs = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.ipc;
  if (!handler) throw "IPC bridge unavailable";
  try {
    return (await handler.postMessage({ cmd, args, key: window.__HALVERN_INVOKE_KEY__ })) as T;
  } catch (reason) {
    throw rejectionText(reason);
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
