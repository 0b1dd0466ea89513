import { act, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { screenForPath } from "../src/App";
import { guardedCommand, invoke } from "../src/lib/ipc";
import { loadWebFont, WEB_FONT_STYLESHEET } from "../src/lib/web-font";
import { currentPath, deferred, installBridge, rejection, renderAt } from "./bridge";

describe("invoke", () => {
  it("hands the shell's invoke function the command and its arguments", async () => {
    const bridge = installBridge({ install_cert_command: () => null });
    await invoke("install_cert_command", { certId: "c-1" });
    await invoke("check_auth_command").catch(() => {});
    expect(bridge.calls).toEqual([
      { cmd: "install_cert_command", args: { certId: "c-1" } },
      { cmd: "check_auth_command", args: {} },
    ]);
  });

  it.each([
    ["a command's error text", rejection("SESSION_EXPIRED"), "SESSION_EXPIRED"],
    ["a text with quotes", rejection('Falha "X" (0x80092004)'), 'Falha "X" (0x80092004)'],
    ["a text that reads as JSON", rejection('"SESSION_EXPIRED"'), '"SESSION_EXPIRED"'],
    ["a shell text", rejection("Command foo not allowed by ACL"), "Command foo not allowed by ACL"],
    ["a reason that is not an Error", "plain reason", "plain reason"],
  ])("rejects with the error's text as it stands for %s", async (_case, reason, text) => {
    installBridge({ get_user_command: () => Promise.reject(reason) });
    await expect(invoke("get_user_command")).rejects.toBe(text);
  });

  it("rejects with its own text when the page has no bridge", async () => {
    await expect(invoke("check_auth_command")).rejects.toBe("Comunicação com o aplicativo indisponível");
  });
});

describe("address table", () => {
  it.each([
    ["/", "StartScreen"],
    ["/login", "LoginScreen"],
    ["/LOGIN", "LoginScreen"],
    ["/Login/", "LoginScreen"],
    ["/log%69n", "LoginScreen"],
    ["/trocar-senha", "PasswordChangeScreen"],
    ["/certificados", "CertificatesScreen"],
    ["/configuracoes/", "SettingsScreen"],
    ["/login//", null],
    ["/login/x", null],
    ["/index.html", null],
    ["/%E0%A4%A", null],
  ])("%s shows %s", (path, name) => {
    const screenComponent = screenForPath(path);
    expect(screenComponent ? screenComponent.name : null).toBe(name);
  });

  it("a path outside the table leaves the window empty", () => {
    installBridge();
    const { container } = renderAt("/nada");
    // Only the toast area is drawn.
    expect([...container.children].map((el) => el.getAttribute("aria-label") ?? el.tagName)).toEqual([
      expect.stringMatching(/^Notificações/),
    ]);
  });
});

describe("start decision", () => {
  it.each([
    [true, "/certificados"],
    [false, "/login"],
  ])("check_auth_command answering %s replaces the address with %s", async (answer, path) => {
    installBridge({ check_auth_command: () => answer, get_certificados_command: () => [] });
    renderAt("/");
    const lengthBefore = window.history.length;
    await waitFor(() => expect(currentPath()).toBe(path));
    expect(window.history.length).toBe(lengthBefore);
  });

  it("a rejected check keeps the spinner and shows no message", async () => {
    const check = deferred();
    installBridge({ check_auth_command: () => check.promise });
    renderAt("/");
    await act(async () => check.reject(rejection("boom")));
    expect(screen.getByRole("status")).toBeInTheDocument();
    expect(currentPath()).toBe("/");
    expect(screen.queryByText("boom")).toBeNull();
  });
});

describe("guardedCommand", () => {
  it("on SESSION_EXPIRED shows one toast, replaces the address with /login and passes the rejection on", async () => {
    installBridge({ get_certificados_command: () => Promise.reject(rejection("SESSION_EXPIRED")) });
    renderAt("/certificados");
    const lengthBefore = window.history.length;
    expect(await screen.findByText("Acesso ao Halvern")).toBeInTheDocument();
    expect(currentPath()).toBe("/login");
    expect(window.history.length).toBe(lengthBefore);
    // The toast region draws on its own turn, apart from the screen.
    expect(await screen.findAllByText("Sessão expirada. Faça login novamente.")).toHaveLength(1);
    expect(screen.queryByText(/Erro ao carregar certificados/)).toBeNull();
  });

  it("passes other rejections on unchanged without navigating", async () => {
    installBridge({ uninstall_cert_command: () => Promise.reject(rejection("Request Error")) });
    renderAt("/nada");
    await expect(guardedCommand("uninstall_cert_command", { certId: "x" })).rejects.toBe("Request Error");
    expect(currentPath()).toBe("/nada");
  });
});

describe("title and update offer", () => {
  it('sets the title to "Halvern v" and the version exactly as answered', async () => {
    const bridge = installBridge({ "plugin:app|version": () => " 2.0.0-rc.1 ", check_auth_command: () => false });
    renderAt("/");
    await waitFor(() =>
      expect(bridge.callsOf("plugin:window|set_title").map((c) => c.args)).toEqual([
        { label: "main", value: "Halvern v 2.0.0-rc.1 " },
      ]),
    );
  });

  it("offers nothing when the check answers null or fails", async () => {
    for (const check of [() => null, () => Promise.reject(rejection("offline")), () => ({ available: false })]) {
      const bridge = installBridge({ "plugin:updater|check": check, check_auth_command: () => false });
      const view = renderAt("/");
      await screen.findByText("Acesso ao Halvern");
      await waitFor(() => expect(bridge.callsOf("plugin:updater|check")).toHaveLength(1));
      expect(screen.queryByText(/Atualização disponível/)).toBeNull();
      view.unmount();
      const { resetPageStepsForTests } = await import("../src/lib/page-start");
      resetPageStepsForTests();
    }
  });

  it.each([
    ["answers", () => null, "Atualização instalada! Reiniciando…"],
    ["fails", () => Promise.reject(rejection("bad signature")), "Falha ao instalar atualização."],
  ])("Instalar downloads with the record's handle; when it %s the loading toast turns", async (_c, install, final) => {
    const download = deferred();
    const bridge = installBridge({
      check_auth_command: () => false,
      "plugin:updater|check": () => ({ rid: 42, available: true, version: "1.1.0", currentVersion: "1.0.0" }),
      "plugin:updater|download_and_install": () => download.promise.then(install),
      "plugin:process|restart": () => null,
    });
    renderAt("/");
    const user = userEvent.setup();
    expect(await screen.findByText("Atualização disponível: v1.1.0")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Instalar" }));
    expect(await screen.findByText("Baixando atualização…")).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByText("Atualização disponível: v1.1.0")).toBeNull());
    expect(bridge.callsOf("plugin:updater|download_and_install").map((c) => c.args)).toEqual([{ rid: 42 }]);
    await act(async () => download.resolve(undefined));
    expect(await screen.findByText(final)).toBeInTheDocument();
  });
});

describe("web font", () => {
  it.each([
    ["loads", "load", "all"],
    ["cannot be fetched", "error", "print"],
  ])("its stylesheet applies to no medium until it loads; when it %s (%s) its media reads %s", (_case, event, media) => {
    const link = loadWebFont();
    expect([link.parentNode, link.rel, link.getAttribute("href")]).toEqual([document.head, "stylesheet", WEB_FONT_STYLESHEET]);
    expect(link.media).toBe("print");
    link.dispatchEvent(new Event(event));
    expect(link.media).toBe(media);
    link.remove();
  });
});
