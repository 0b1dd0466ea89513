import { toast } from "sonner";
import { invoke } from "./ipc";
import type { UpdateRecord } from "./types";

export async function showVersionInTitle(): Promise<void> {
  try {
    const version = await invoke<string>("plugin:app|version");
    await invoke("plugin:window|set_title", { label: "main", value: "Halvern v" + version });
  } catch {
    // The configured title stays; nothing to tell the user.
  }
}

async function installUpdate(update: UpdateRecord): Promise<void> {
  await invoke("plugin:updater|download_and_install", { rid: update.rid });
  await invoke("plugin:process|restart");
}

export async function offerUpdate(): Promise<void> {
  let update: UpdateRecord | null;
  try {
    update = await invoke<UpdateRecord | null>("plugin:updater|check");
  } catch {
    return;
  }
  if (!update || update.available !== true) return;
  toast.info("Atualização disponível: v" + update.version, {
    duration: Infinity,
    action: {
      label: "Instalar",
      onClick: () => {
        toast.promise(installUpdate(update), {
          loading: "Baixando atualização\u2026",
          success: "Atualização instalada! Reiniciando\u2026",
          error: "Falha ao instalar atualização.",
        });
      },
    },
  });
}

let started = false;

/** The two steps that run once per page load, beside whatever screen is shown. */
export function startPageSteps(): void {
  if (started) return;
  started = true;
  void showVersionInTitle();
  void offerUpdate();
}

/** Tests load the page more than once in one module instance. */
export function resetPageStepsForTests(): void {
  started = false;
}
