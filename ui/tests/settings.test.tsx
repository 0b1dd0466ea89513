import { act, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { currentPath, deferred, installBridge, rejection, renderAt } from "./bridge";

const ana = { id: "u-1", ativo: true, nome: "Ana Souza", login: "ana", orgId: "", redefinirSenhaNoLogin: false };

describe("settings screen", () => {
  it("shows the spinner until the user arrives, then the four rows in order", async () => {
    const user = deferred();
    installBridge({ get_user_command: () => user.promise });
    renderAt("/configuracoes");
    expect(screen.getByRole("status")).toBeInTheDocument();
    expect(screen.getByText("Usuário")).toHaveClass("uppercase");
    await act(async () => user.resolve(ana));
    expect(screen.queryByRole("status")).toBeNull();
    const labels = ["Nome", "Login", "Org ID", "ID"].map((label) => screen.getByText(label));
    expect(labels.map((label) => label.nextElementSibling?.textContent)).toEqual(["Ana Souza", "ana", "", "u-1"]);
  });

  it("a failed load toasts its text and keeps the spinner; sign-out still works", async () => {
    const bridge = installBridge({
      get_user_command: () => Promise.reject(rejection("Request Error")),
      sign_out_command: () => null,
    });
    renderAt("/configuracoes");
    expect(await screen.findByText("Erro ao carregar usuário: Request Error")).toBeInTheDocument();
    expect(screen.getByRole("status")).toBeInTheDocument();
    await userEvent.setup().click(screen.getByRole("button", { name: "Sair" }));
    await waitFor(() => expect(currentPath()).toBe("/login"));
    expect(bridge.callsOf("get_user_command")).toHaveLength(1);
  });

  it("sign-out replaces the address with /login", async () => {
    installBridge({ get_user_command: () => ana, sign_out_command: () => null });
    renderAt("/configuracoes");
    const lengthBefore = window.history.length;
    await userEvent.setup().click(screen.getByRole("button", { name: "Sair" }));
    expect(await screen.findByText("Acesso ao Halvern")).toBeInTheDocument();
    expect(window.history.length).toBe(lengthBefore);
  });

  it("two quick presses send two calls; a rejection toasts and the screen stays", async () => {
    const bridge = installBridge({
      get_user_command: () => ana,
      sign_out_command: () => Promise.reject(rejection("Request Error")),
    });
    renderAt("/configuracoes");
    const u = userEvent.setup();
    const sair = screen.getByRole("button", { name: "Sair" });
    await u.click(sair);
    await u.click(sair);
    await waitFor(() => expect(screen.getAllByText("Erro ao sair: Request Error")).toHaveLength(2));
    expect(bridge.callsOf("sign_out_command")).toHaveLength(2);
    expect(currentPath()).toBe("/configuracoes");
  });

  it("the back button pushes /certificados", async () => {
    installBridge({ get_user_command: () => ana, get_certificados_command: () => [] });
    renderAt("/configuracoes");
    const lengthBefore = window.history.length;
    await userEvent.setup().click(screen.getByRole("button", { name: "Voltar" }));
    expect(await screen.findByText("Certificados Disponíveis")).toBeInTheDocument();
    expect(window.history.length).toBe(lengthBefore + 1);
  });
});
