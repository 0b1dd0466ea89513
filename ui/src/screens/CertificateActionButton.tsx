import { CloudDownload, Trash2 } from "lucide-react";
import { useState } from "react";
import { toast } from "sonner";
import { Button } from "../components/ui/button";
import { IconSpinner } from "../components/ui/spinner";
import { Tooltip } from "../components/ui/tooltip";
import { guardedCommand, isSessionExpired } from "../lib/ipc";
import type { CertificadoListItemDto } from "../lib/types";

interface Props {
  cert: CertificadoListItemDto;
  onChanged: () => void;
}

export function CertificateActionButton({ cert, onChanged }: Props) {
  const [busy, setBusy] = useState(false);
  const installed = cert.installed;
  const cliente = cert.cliente.nomeRazaoSocial;

  const run = async () => {
    setBusy(true);
    try {
      if (installed) {
        await guardedCommand("uninstall_cert_command", { certId: cert.id });
        toast.success("Certificado de " + cliente + " desinstalado com sucesso.");
      } else {
        await guardedCommand("install_cert_command", { certId: cert.id });
        toast.success("Certificado de " + cliente + " instalado com sucesso.");
      }
      onChanged();
    } catch (error) {
      if (!isSessionExpired(error)) {
        const prefix = installed ? "Falha ao desinstalar certificado: " : "Falha ao instalar certificado: ";
        toast.error(prefix + String(error));
      }
    } finally {
      setBusy(false);
    }
  };

  let label: string;
  if (installed) label = busy ? "Removendo..." : "Desinstalar";
  else label = busy ? "Instalando..." : "Instalar";

  return (
    <Tooltip content={installed ? "Remover deste computador" : "Baixar e instalar neste computador"}>
      <Button
        variant={installed ? "outline-destructive" : "outline-primary"}
        size="sm"
        disabled={busy}
        onClick={run}
      >
        {busy ? <IconSpinner /> : installed ? <Trash2 /> : <CloudDownload />}
        {label}
      </Button>
    </Tooltip>
  );
}
