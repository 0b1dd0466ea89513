import { KeyRound, Settings } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import { Button } from "../components/ui/button";
import { IconSpinner } from "../components/ui/spinner";
import { guardedCommand, isSessionExpired } from "../lib/ipc";
import type { CertificadoListItemDto } from "../lib/types";
import { CertificateTable } from "./CertificateTable";

export function CertificatesScreen() {
  const navigate = useNavigate();
  const [certificados, setCertificados] = useState<CertificadoListItemDto[]>([]);
  const [loading, setLoading] = useState(true);
  // Each load starts a new table, so search and page start over after it.
  const [generation, setGeneration] = useState(0);

  const loadCertificates = useCallback(async () => {
    setLoading(true);
    setGeneration((value) => value + 1);
    try {
      const list = await guardedCommand<CertificadoListItemDto[]>("get_certificados_command");
      setCertificados(list);
    } catch (error) {
      if (!isSessionExpired(error)) toast.error("Erro ao carregar certificados: " + String(error));
    } finally {
      setLoading(false);
    }
  }, []);

  const reload = useCallback(() => {
    void loadCertificates();
  }, [loadCertificates]);

  useEffect(() => {
    void loadCertificates();
  }, [loadCertificates]);

  return (
    <div className="flex h-screen flex-col overflow-hidden bg-muted/10 p-6">
      <header className="mb-6 flex items-center gap-3">
        <div className="flex size-10 shrink-0 items-center justify-center rounded-md bg-primary/10">
          <KeyRound className="size-5 text-primary" />
        </div>
        <div className="min-w-0 flex-1">
          <h1 className="text-2xl font-semibold tracking-tight">Certificados Disponíveis</h1>
          <p className="text-sm text-muted-foreground">Selecione e instale os certificados na sua máquina local.</p>
        </div>
        <Button variant="ghost" size="icon" aria-label="Configurações" onClick={() => navigate("/configuracoes")}>
          <Settings className="size-5" />
        </Button>
      </header>

      {loading ? (
        <div className="flex flex-1 flex-col items-center justify-center gap-2">
          <IconSpinner className="size-8 text-primary" />
          <p className="text-sm text-muted-foreground">Carregando certificados...</p>
        </div>
      ) : (
        <CertificateTable key={generation} certificados={certificados} onChanged={reload} />
      )}
    </div>
  );
}
