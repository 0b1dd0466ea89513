import { zodResolver } from "@hookform/resolvers/zod";
import { ShieldAlert } from "lucide-react";
import { useRef, type FormEvent } from "react";
import { useForm } from "react-hook-form";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import * as z from "zod/mini";
import { Button } from "../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../components/ui/card";
import { FormField } from "../components/ui/form-field";
import { invoke } from "../lib/ipc";
import { textOfAtLeast } from "../lib/validation";

// Lengths are JavaScript string lengths, i.e. UTF-16 code units; blanks count.
const passwordSchema = z.object({
  newPassword: textOfAtLeast(6, "A senha deve ter pelo menos 6 caracteres."),
  confirmPassword: textOfAtLeast(1, "Confirme sua nova senha."),
});

type PasswordValues = z.infer<typeof passwordSchema>;

export function PasswordChangeScreen() {
  const navigate = useNavigate();
  const {
    register,
    handleSubmit,
    formState: { errors, isSubmitting },
  } = useForm<PasswordValues>({
    resolver: zodResolver(passwordSchema),
    mode: "onChange",
    reValidateMode: "onChange",
    defaultValues: { newPassword: "", confirmPassword: "" },
  });
  const running = useRef(false);
  const showsMessage = Boolean(errors.newPassword || errors.confirmPassword);

  const save = handleSubmit(async ({ newPassword, confirmPassword }) => {
    if (newPassword !== confirmPassword) {
      toast.error("As senhas não coincidem.");
      return;
    }
    try {
      await invoke("change_password_command", { newPassword });
      toast.success("Senha alterada com sucesso.");
      navigate("/certificados");
    } catch (error) {
      toast.error("Erro ao alterar senha: " + String(error));
    }
  });

  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    if (running.current || showsMessage) return;
    running.current = true;
    void save().finally(() => {
      running.current = false;
    });
  };

  return (
    <div className="flex min-h-screen items-center justify-center bg-muted/20">
      <Card className="w-[480px]">
        <CardHeader className="flex flex-col items-center gap-3 text-center">
          <div className="flex size-12 items-center justify-center rounded-full bg-amber-light">
            <ShieldAlert className="size-6 text-amber-dark" />
          </div>
          <div className="flex flex-col gap-1">
            <CardTitle>Redefinição de Senha Obrigatória</CardTitle>
            <p className="text-sm text-muted-foreground">Por segurança, defina uma nova senha antes de continuar.</p>
          </div>
        </CardHeader>
        <CardContent>
          <form noValidate onSubmit={onSubmit} className="flex flex-col gap-4">
            <FormField
              id="newPassword"
              type="password"
              label="Nova Senha"
              placeholder="Mínimo 6 caracteres"
              message={errors.newPassword?.message}
              {...register("newPassword")}
            />
            <FormField
              id="confirmPassword"
              type="password"
              label="Confirmar Nova Senha"
              placeholder="Repita a nova senha"
              message={errors.confirmPassword?.message}
              {...register("confirmPassword")}
            />
            <Button type="submit" className="mt-2 w-full" disabled={isSubmitting || showsMessage}>
              {isSubmitting ? "Salvando..." : "Salvar Nova Senha"}
            </Button>
          </form>
        </CardContent>
      </Card>
    </div>
  );
}
