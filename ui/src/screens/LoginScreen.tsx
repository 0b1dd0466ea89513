import { zodResolver } from "@hookform/resolvers/zod";
import { LogIn } from "lucide-react";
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
import type { AppUserDto, SignInDto } from "../lib/types";

// Values are checked as typed: a value of blanks is a value.
const signInSchema = z.object({
  orgCodigo: textOfAtLeast(1, "O código da organização é obrigatório."),
  login: textOfAtLeast(1, "O login é obrigatório."),
  password: textOfAtLeast(1, "A senha é obrigatória."),
});

export function LoginScreen() {
  const navigate = useNavigate();
  const {
    register,
    handleSubmit,
    formState: { errors, isSubmitting },
  } = useForm<SignInDto>({
    resolver: zodResolver(signInSchema),
    mode: "onChange",
    reValidateMode: "onChange",
    defaultValues: { orgCodigo: "", login: "", password: "" },
  });
  const running = useRef(false);
  const showsMessage = Boolean(errors.orgCodigo || errors.login || errors.password);

  const signIn = handleSubmit(async (values) => {
    try {
      const user = await invoke<AppUserDto>("sign_in_command", {
        dto: { orgCodigo: values.orgCodigo, login: values.login, password: values.password },
      });
      if (user?.redefinirSenhaNoLogin === true) {
        toast.info("Sua senha precisa ser redefinida.");
        navigate("/trocar-senha");
      } else {
        navigate("/certificados");
      }
    } catch (error) {
      console.error(error);
      toast.error("Erro ao autenticar. Verifique suas credenciais.");
    }
  });

  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    // Enter while a sign-in runs, or with a message showing, starts nothing.
    if (running.current || showsMessage) return;
    running.current = true;
    void signIn().finally(() => {
      running.current = false;
    });
  };

  return (
    <div className="flex min-h-screen items-center justify-center bg-muted/20">
      <Card className="w-[480px]">
        <CardHeader className="flex flex-col items-center gap-3 text-center">
          <div className="flex size-12 items-center justify-center rounded-full bg-primary/10">
            <LogIn className="size-6 text-primary" />
          </div>
          <CardTitle>Acesso ao Halvern</CardTitle>
        </CardHeader>
        <CardContent>
          <form noValidate onSubmit={onSubmit} className="flex flex-col gap-2">
            <FormField
              id="orgCodigo"
              label="Código da Organização"
              placeholder="Código"
              message={errors.orgCodigo?.message}
              {...register("orgCodigo")}
            />
            <div className="grid grid-cols-2 gap-4">
              <FormField
                id="login"
                label="Login"
                placeholder="Seu usuário"
                message={errors.login?.message}
                {...register("login")}
              />
              <FormField
                id="password"
                type="password"
                label="Senha"
                placeholder="******"
                message={errors.password?.message}
                {...register("password")}
              />
            </div>
            <Button type="submit" className="mt-2 w-full" disabled={isSubmitting || showsMessage}>
              {isSubmitting ? "Autenticando..." : "Entrar"}
            </Button>
          </form>
        </CardContent>
      </Card>
    </div>
  );
}
