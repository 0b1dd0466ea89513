import { act, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { currentPath, deferred, installBridge, rejection, renderAt } from "./bridge";

const user = () => userEvent.setup();
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const submitButton = () => screen.getByRole("button", { name: /Entrar|Autenticando/ });
const messages = ["O código da organização é obrigatório.", "O login é obrigatório.", "A senha é obrigatória."];

async function fill(u: ReturnType<typeof user>, org: string, login: string, password: string) {
  await u.type(field("Código da Organização"), org);
  await u.type(field("Login"), login);
  await u.type(field("Senha"), password);
}

describe("login screen", () => {
  it("submitting the empty form calls nothing, shows all three messages and disables the button until every field has a value", async () => {
    const bridge = installBridge();
    renderAt("/login");
    const u = user();
    expect(submitButton()).toBeEnabled();
    await u.click(submitButton());
    for (const text of messages) expect(await screen.findByText(text)).toBeInTheDocument();
    expect(submitButton()).toBeDisabled();
    expect(bridge.callsOf("sign_in_command")).toHaveLength(0);
    await u.type(field("Código da Organização"), "o");
    await u.type(field("Login"), "l");
    expect(submitButton()).toBeDisabled();
    await u.type(field("Senha"), "p");
    // Each change is validated on a later turn; wait for its outcome.
    await waitFor(() => expect(submitButton()).toBeEnabled());
  });

  it("typing and deleting a character shows that field's message at once; leaving a field shows none", async () => {
    installBridge();
    renderAt("/login");
    const u = user();
    await u.click(field("Código da Organização"));
    await u.tab();
    expect(screen.queryByText(messages[0])).toBeNull();
    await u.type(field("Login"), "x{Backspace}");
    expect(await screen.findByText(messages[1])).toBeInTheDocument();
    expect(screen.queryByText(messages[0])).toBeNull();
    expect(submitButton()).toBeDisabled();
  });

  it("sends blanks as typed and goes on to the certificates", async () => {
    const bridge = installBridge({
      sign_in_command: () => ({ id: "1", ativo: true, nome: "N", login: " ", orgId: "o", redefinirSenhaNoLogin: false }),
      get_certificados_command: () => [],
    });
    renderAt("/login");
    const u = user();
    await fill(u, "  ", " ", "   ");
    await u.click(submitButton());
    await waitFor(() => expect(currentPath()).toBe("/certificados"));
    expect(bridge.callsOf("sign_in_command").map((c) => c.args)).toEqual([
      { dto: { orgCodigo: "  ", login: " ", password: "   " } },
    ]);
  });

  it("Enter while a sign-in runs starts nothing and the button reads Autenticando...", async () => {
    const answer = deferred();
    const bridge = installBridge({ sign_in_command: () => answer.promise, get_certificados_command: () => [] });
    renderAt("/login");
    const u = user();
    await fill(u, "org", "ana", "pw");
    await u.keyboard("{Enter}");
    expect(await screen.findByRole("button", { name: "Autenticando..." })).toBeDisabled();
    await u.keyboard("{Enter}");
    await u.keyboard("{Enter}");
    expect(bridge.callsOf("sign_in_command")).toHaveLength(1);
    await act(async () => answer.resolve({ redefinirSenhaNoLogin: false }));
    await waitFor(() => expect(currentPath()).toBe("/certificados"));
  });

  it("a forced password change shows the info toast and pushes /trocar-senha; going back gives an empty login form", async () => {
    installBridge({ sign_in_command: () => ({ redefinirSenhaNoLogin: true }) });
    renderAt("/login");
    const lengthBefore = window.history.length;
    const u = user();
    await fill(u, "org", "ana", "pw");
    await u.click(submitButton());
    expect(await screen.findByText("Sua senha precisa ser redefinida.")).toBeInTheDocument();
    expect(await screen.findByText("Redefinição de Senha Obrigatória")).toBeInTheDocument();
    expect(currentPath()).toBe("/trocar-senha");
    expect(window.history.length).toBe(lengthBefore + 1);
    await act(async () => {
      window.history.back();
      await new Promise((resolve) => window.addEventListener("popstate", resolve, { once: true }));
    });
    expect(await screen.findByText("Acesso ao Halvern")).toBeInTheDocument();
    expect(field("Login").value).toBe("");
  });

  it("a rejection logs it, shows the one fixed toast, keeps the values and re-enables the button", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    installBridge({ sign_in_command: () => Promise.reject(rejection("Request Error")) });
    renderAt("/login");
    const u = user();
    await fill(u, "org", "ana", "pw");
    await u.click(submitButton());
    expect(await screen.findByText("Erro ao autenticar. Verifique suas credenciais.")).toBeInTheDocument();
    expect(screen.queryByText(/Request Error/)).toBeNull();
    expect(consoleError).toHaveBeenCalledWith("Request Error");
    expect([field("Código da Organização").value, field("Login").value, field("Senha").value]).toEqual([
      "org",
      "ana",
      "pw",
    ]);
    await waitFor(() => expect(submitButton()).toHaveTextContent("Entrar"));
    expect(submitButton()).toBeEnabled();
    expect(currentPath()).toBe("/login");
  });
});
