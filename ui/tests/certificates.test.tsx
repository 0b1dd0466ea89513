import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import { clienteSearchValue, commonName, formatVencimento } from "../src/lib/certificados";
import { currentPath, deferred, installBridge, rejection, renderAt } from "./bridge";
import { certificado, certificados } from "./fixtures";

const footer = () => screen.getByText(/^Mostrando/);
const search = () => screen.getByPlaceholderText("Buscar por cliente, certificado...") as HTMLInputElement;
const bodyRows = () => within(screen.getByRole("table")).getAllByRole("row").slice(1);
const button = (name: string) => screen.getByRole("button", { name });

async function showList(list: ReturnType<typeof certificados>, extra = {}) {
  const bridge = installBridge({ get_certificados_command: () => list, ...extra });
  renderAt("/certificados");
  await screen.findByRole("table");
  return bridge;
}

describe("certificate list rules", () => {
  it.each([
    ["C=BR; O=X; CN=ACME LTDA:123", "ACME LTDA:123"],
    ["  CN=  Spaced  ; CN=Second", "Spaced"],
    ["O=X;CN=CN=double", "CN=double"],
    ["O=X; cn=lower", "the nome"],
    ["O=X; CN=", ""],
    ["", "the nome"],
  ])("subject %j gives the common name %j", (subject, name) => {
    expect(commonName(certificado(0, { subject, nome: "the nome" }))).toBe(name);
  });

  it("the client value leaves out a null or empty code", () => {
    expect(clienteSearchValue(certificado(0, { cliente: { nomeRazaoSocial: "Ana", codigo: "7" } }))).toBe("Ana 7");
    expect(clienteSearchValue(certificado(0, { cliente: { nomeRazaoSocial: "Ana", codigo: null } }))).toBe("Ana");
    expect(clienteSearchValue(certificado(0, { cliente: { nomeRazaoSocial: "Ana", codigo: "" } }))).toBe("Ana");
  });

  describe("expiry date in local time", () => {
    const original = process.env.TZ;
    afterEach(() => {
      process.env.TZ = original;
    });

    it.each([
      ["America/Sao_Paulo", "2025-03-10", "09/03/2025"],
      ["America/Sao_Paulo", "2025-03-10T00:30:00", "10/03/2025"],
      ["Asia/Tokyo", "2025-12-31T20:00:00Z", "01/01/2026"],
      ["UTC", "not a date", "not a date"],
    ])("in %s, %s shows %s", (zone, text, shown) => {
      process.env.TZ = zone;
      expect(formatVencimento(text)).toBe(shown);
    });
  });
});

describe("certificates screen", () => {
  it("shows the loading view, then the rows in the answer's order", async () => {
    const answer = deferred<unknown>();
    installBridge({ get_certificados_command: () => answer.promise });
    renderAt("/certificados");
    expect(screen.getByText("Carregando certificados...")).toBeInTheDocument();
    await act(async () => answer.resolve(certificados(3)));
    expect(bodyRows().map((row) => within(row).getAllByRole("cell")[0].textContent)).toEqual([
      "Empresa 01 Comércio e Serviços LtdaCód: C01",
      "Empresa 02 Comércio e Serviços LtdaCód: C02",
      "Empresa 03 Comércio e Serviços LtdaCód: C03",
    ]);
  });

  it("an empty answer shows the empty-table text, 0 of 0 and both paging buttons disabled", async () => {
    await showList([]);
    expect(screen.getByText("Nenhum certificado encontrado para a sua busca.")).toBeInTheDocument();
    expect(footer()).toHaveTextContent("Mostrando 0 de 0 resultados.");
    expect(button("Anterior")).toBeDisabled();
    expect(button("Próxima")).toBeDisabled();
  });

  it("10 rows make one page", async () => {
    await showList(certificados(10));
    expect(bodyRows()).toHaveLength(10);
    expect(footer()).toHaveTextContent("Mostrando 10 de 10 resultados.");
    expect(button("Próxima")).toBeDisabled();
  });

  it("23 rows page as 10, 10 and 3", async () => {
    await showList(certificados(23));
    const u = userEvent.setup();
    expect(button("Anterior")).toBeDisabled();
    expect(footer()).toHaveTextContent("Mostrando 10 de 23 resultados.");
    await u.click(button("Próxima"));
    expect(footer()).toHaveTextContent("Mostrando 10 de 23 resultados.");
    expect(screen.getByText("Empresa 11 Comércio e Serviços Ltda")).toBeInTheDocument();
    await u.click(button("Próxima"));
    expect(footer()).toHaveTextContent("Mostrando 3 de 23 resultados.");
    expect(button("Próxima")).toBeDisabled();
    expect(button("Anterior")).toBeEnabled();
  });

  it.each([
    ["upper case finds lower-case letters", "CERTIFICADO A1 07", 1],
    ["a trailing blank only matches a blank at that place", "Empresa 01 ", 1],
    ["a trailing blank after the name only finds rows whose code follows it", "Ltda ", 18],
    ["the client's code is searched", "c02", 1],
    ["the received vencimento text is searched", "2027-03-15", 3],
    ["the date as shown is not", "15/03/2027", 0],
    ["accents are not folded", "comercio", 0],
  ])("search: %s", async (_case, text, count) => {
    await showList(certificados(23));
    const u = userEvent.setup();
    await u.click(search());
    await u.paste(text);
    expect(footer()).toHaveTextContent(new RegExp(`de ${count} resultados\\.$`));
  });

  it("a change of the search text returns to the first page", async () => {
    await showList(certificados(23));
    const u = userEvent.setup();
    await u.click(button("Próxima"));
    await u.click(button("Próxima"));
    await u.type(search(), "e");
    expect(button("Anterior")).toBeDisabled();
    expect(footer()).toHaveTextContent("Mostrando 10 de 23 resultados.");
  });

  it("a row without a code shows no Cód line and the date as dd/mm/yyyy", async () => {
    process.env.TZ = "America/Sao_Paulo";
    await showList([certificado(3, { vencimento: "2026-07-01" })]);
    const cells = within(bodyRows()[0]).getAllByRole("cell");
    expect(cells[0]).toHaveTextContent(/^Empresa 04 Comércio e Serviços Ltda$/);
    expect(cells[2]).toHaveTextContent("30/06/2026");
    delete process.env.TZ;
  });

  it("an install on the second page with a search reloads the list: search empty, first page, row now installed", async () => {
    const list = certificados(23);
    let installedNow = false;
    const bridge = await showList(list, {
      get_certificados_command: () =>
        installedNow ? list.map((c) => (c.id === "cert-14" ? { ...c, installed: true } : c)) : list,
      install_cert_command: () => {
        installedNow = true;
        return null;
      },
    });
    const u = userEvent.setup();
    // 18 rows carry a code after the name: the second page holds 8 of them.
    await u.type(search(), "ltda c");
    await u.click(button("Próxima"));
    expect(footer()).toHaveTextContent("Mostrando 8 de 18 resultados.");
    expect(button("Próxima")).toBeDisabled();
    const row = screen.getByText("Empresa 14 Comércio e Serviços Ltda").closest("tr")!;
    await u.click(within(row).getByRole("button", { name: "Instalar" }));
    expect(await screen.findByText("Certificado de Empresa 14 Comércio e Serviços Ltda instalado com sucesso.")).toBeInTheDocument();
    expect(bridge.callsOf("get_certificados_command")).toHaveLength(2);
    // The table of the searched list stays until the reload's loading view replaces it.
    await waitFor(() => expect(footer()).toHaveTextContent("Mostrando 10 de 23 resultados."));
    expect(search().value).toBe("");
    expect(button("Anterior")).toBeDisabled();
    expect(bridge.callsOf("install_cert_command").map((c) => c.args)).toEqual([{ certId: "cert-14" }]);
    await u.click(button("Próxima"));
    const reloaded = screen.getByText("Empresa 14 Comércio e Serviços Ltda").closest("tr")!;
    expect(within(reloaded).getByRole("button", { name: "Desinstalar" })).toBeEnabled();
  });

  it("a running install disables only its own row; a failure toasts and gives the button back", async () => {
    const install = deferred();
    const bridge = await showList(certificados(3), { install_cert_command: () => install.promise });
    const u = userEvent.setup();
    const [first, , third] = bodyRows();
    await u.click(within(first).getByRole("button", { name: "Instalar" }));
    expect(within(first).getByRole("button", { name: "Instalando..." })).toBeDisabled();
    expect(within(third).getByRole("button", { name: "Instalar" })).toBeEnabled();
    await act(async () => install.reject(rejection("Falha ao importar PFX (0x80092002)")));
    expect(
      await screen.findByText("Falha ao instalar certificado: Falha ao importar PFX (0x80092002)"),
    ).toBeInTheDocument();
    expect(within(first).getByRole("button", { name: "Instalar" })).toBeEnabled();
    expect(bridge.callsOf("get_certificados_command")).toHaveLength(1);
  });

  it.each([
    ["Instalar", "Baixar e instalar neste computador"],
    ["Desinstalar", "Remover deste computador"],
  ])("the %s button's tooltip reads %j", async (name, text) => {
    await showList(certificados(2));
    await userEvent.setup().hover(button(name));
    expect(await screen.findByRole("tooltip")).toHaveTextContent(text);
  });

  it("uninstall sends the row's id and a failure uses its own prefix", async () => {
    const bridge = await showList(certificados(3), {
      uninstall_cert_command: () => Promise.reject(rejection("Database Error")),
    });
    await userEvent.setup().click(button("Desinstalar"));
    expect(await screen.findByText("Falha ao desinstalar certificado: Database Error")).toBeInTheDocument();
    expect(bridge.callsOf("uninstall_cert_command").map((c) => c.args)).toEqual([{ certId: "cert-02" }]);
  });

  it("a failed load toasts its text and leaves the empty table on the first load", async () => {
    installBridge({ get_certificados_command: () => Promise.reject(rejection("Request Error")) });
    renderAt("/certificados");
    expect(await screen.findByText("Erro ao carregar certificados: Request Error")).toBeInTheDocument();
    expect(await screen.findByText("Nenhum certificado encontrado para a sua busca.")).toBeInTheDocument();
  });

  it("an install that meets SESSION_EXPIRED gives only the guarded toast and the login screen", async () => {
    await showList(certificados(3), { install_cert_command: () => Promise.reject(rejection("SESSION_EXPIRED")) });
    await userEvent.setup().click(within(bodyRows()[0]).getByRole("button", { name: "Instalar" }));
    expect(await screen.findByText("Acesso ao Halvern")).toBeInTheDocument();
    expect(currentPath()).toBe("/login");
    expect(await screen.findAllByText("Sessão expirada. Faça login novamente.")).toHaveLength(1);
    expect(screen.queryByText(/Falha ao instalar/)).toBeNull();
  });

  it("the gear button pushes /configuracoes", async () => {
    await showList([], { get_user_command: () => new Promise(() => {}) });
    const lengthBefore = window.history.length;
    await userEvent.setup().click(button("Configurações"));
    expect(currentPath()).toBe("/configuracoes");
    expect(window.history.length).toBe(lengthBefore + 1);
  });
});
