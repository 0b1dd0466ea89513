import { ArrowLeft, LogOut } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import { Button } from "../components/ui/button";
import { RingSpinner } from "../components/ui/spinner";
import { guardedCommand, isSessionExpired } from "../lib/ipc";
import type { AppUserDto } from "../lib/types";

function InfoRow({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex flex-col gap-0.5 border-b border-border/50 py-3 last:border-b-0">
      <span className="text-xs text-muted-foreground">{label}</span>
      <span className="min-h-5 text-sm font-medium text-foreground">{value}</span>
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section>
      <h2 className="mb-2 px-1 text-xs font-medium tracking-wider text-muted-foreground uppercase">{title}</h2>
      {children}
    </section>
  );
}

export function SettingsScreen() {
  const navigate = useNavigate();
  const [user, setUser] = useState<AppUserDto | null>(null);

  useEffect(() => {
    guardedCommand<AppUserDto>("get_user_command").then(setUser, (error: unknown) => {
      if (!isSessionExpired(error)) toast.error("Erro ao carregar usuário: " + String(error));
    });
  }, []);

  const signOut = async () => {
    try {
      await guardedCommand("sign_out_command");
      navigate("/login", { replace: true });
    } catch (error) {
      if (!isSessionExpired(error)) toast.error("Erro ao sair: " + String(error));
    }
  };

  return (
    <div className="min-h-screen bg-muted/10 p-6">
      <header className="mb-8 flex items-center gap-3">
        <Button variant="ghost" size="icon" aria-label="Voltar" onClick={() => navigate("/certificados")}>
          <ArrowLeft className="size-4" />
        </Button>
        <h1 className="text-lg font-semibold tracking-tight">Configurações</h1>
      </header>

      <div className="flex max-w-sm flex-col gap-6">
        <Section title="Usuário">
          <div className="rounded-lg border bg-card px-4">
            {user ? (
              <>
                <InfoRow label="Nome" value={user.nome} />
                <InfoRow label="Login" value={user.login} />
                <InfoRow label="Org ID" value={user.orgId} />
                <InfoRow label="ID" value={user.id} />
              </>
            ) : (
              <div className="flex justify-center py-4">
                <RingSpinner className="size-4" />
              </div>
            )}
          </div>
        </Section>
        <Section title="Sessão">
          <Button variant="destructive" onClick={signOut}>
            <LogOut />
            Sair
          </Button>
        </Section>
      </div>
    </div>
  );
}
