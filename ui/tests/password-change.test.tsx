import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { currentPath, installBridge, rejection, renderAt } from "./bridge";

const newPassword = () => screen.getByLabelText("Nova Senha") as HTMLInputElement;
const confirmPassword = () => screen.getByLabelText("Confirmar Nova Senha") as HTMLInputElement;
const saveButton = () => screen.getByRole("button", { name: /Salvar Nova Senha|Salvando/ });
const tooShort = "A senha deve ter pelo menos 6 caracteres.";

describe("password change screen", () => {
  it("counts UTF-16 units: 5 characters fail, 6 pass, and one astral character counts as two", async () => {
    installBridge();
    renderAt("/trocar-senha");
    const u = userEvent.setup();
    // Each change is validated on a later turn: wait for the message to come or go.
    await u.type(newPassword(), "abcde");
    expect(await screen.findByText(tooShort)).toBeInTheDocument();
    expect(saveButton()).toBeDisabled();
    await u.type(newPassword(), "f");
    await waitFor(() => expect(screen.queryByText(tooShort)).toBeNull());
    await u.clear(newPassword());
    expect(await screen.findByText(tooShort)).toBeInTheDocument();
    await u.type(newPassword(), "😀😀ab");
    await waitFor(() => expect(screen.queryByText(tooShort)).toBeNull());
  });

  it("the untouched form shows both messages and calls nothing", async () => {
    const bridge = installBridge();
    renderAt("/trocar-senha");
    await userEvent.setup().click(saveButton());
    expect(await screen.findByText(tooShort)).toBeInTheDocument();
    expect(screen.getByText("Confirme sua nova senha.")).toBeInTheDocument();
    expect(bridge.callsOf("change_password_command")).toHaveLength(0);
  });

  it("different values give the mismatch toast, call nothing and leave the form as it was", async () => {
    const bridge = installBridge();
    renderAt("/trocar-senha");
    const u = userEvent.setup();
    await u.type(newPassword(), "secret1");
    await u.type(confirmPassword(), "Secret1");
    await u.click(saveButton());
    expect(await screen.findByText("As senhas não coincidem.")).toBeInTheDocument();
    expect(bridge.callsOf("change_password_command")).toHaveLength(0);
    expect([newPassword().value, confirmPassword().value]).toEqual(["secret1", "Secret1"]);
    await waitFor(() => expect(saveButton()).toBeEnabled());
  });

  it("six blanks are sent as typed; success toasts and pushes /certificados", async () => {
    const bridge = installBridge({ change_password_command: () => null, get_certificados_command: () => [] });
    renderAt("/trocar-senha");
    const lengthBefore = window.history.length;
    const u = userEvent.setup();
    await u.type(newPassword(), "      ");
    await u.type(confirmPassword(), "      ");
    await u.click(saveButton());
    expect(await screen.findByText("Senha alterada com sucesso.")).toBeInTheDocument();
    await waitFor(() => expect(currentPath()).toBe("/certificados"));
    expect(window.history.length).toBe(lengthBefore + 1);
    expect(bridge.callsOf("change_password_command").map((c) => c.args)).toEqual([{ newPassword: "      " }]);
  });

  it.each(["Request Error", "SESSION_EXPIRED"])(
    "a rejection %s shows it after the prefix and the screen stays",
    async (text) => {
      installBridge({ change_password_command: () => Promise.reject(rejection(text)) });
      renderAt("/trocar-senha");
      const u = userEvent.setup();
      await u.type(newPassword(), "secret1");
      await u.type(confirmPassword(), "secret1");
      await u.click(saveButton());
      expect(await screen.findByText("Erro ao alterar senha: " + text)).toBeInTheDocument();
      expect(screen.queryByText("Sessão expirada. Faça login novamente.")).toBeNull();
      expect(currentPath()).toBe("/trocar-senha");
      expect(newPassword().value).toBe("secret1");
    },
  );
});
