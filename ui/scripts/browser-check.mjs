// Loads the built page in Chromium with a stand-in for the shell's bridge,
// checks the main screens and saves screenshots at the window's size.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { certificateRows } from "./browser-fixtures.mjs";

const uiDir = fileURLToPath(new URL("..", import.meta.url));
const dist = join(uiDir, "dist");
const outDir = process.argv[2] ?? join(uiDir, "..", "build", "ui-screenshots");
const browserPath = process.env.HALVERN_CHROMIUM ?? "/usr/bin/chromium";

if (!existsSync(join(dist, "index.html"))) {
  console.error(`no build in ${dist}: build the target halvern_ui first`);
  process.exit(1);
}
mkdirSync(outDir, { recursive: true });

const contentTypes = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

// Serves dist/ as the shell does: any path that names no file gets the page.
function serve() {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://x").pathname);
    let file = normalize(join(dist, path));
    if (!file.startsWith(dist) || !existsSync(file) || path.endsWith("/")) file = join(dist, "index.html");
    const type = contentTypes[extname(path)] ?? "text/html";
    response.writeHead(200, { "Content-Type": type, "Access-Control-Allow-Origin": "*" });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Runs in the page before its script: the shell's invoke function, answering
// from a fixed scenario and rejecting with an Error that carries the plain text.
function installBridge(scenario) {
  window.__calls = [];
  const answers = {
    "plugin:app|version": "1.0.0",
    "plugin:window|set_title": null,
    "plugin:updater|check": null,
    ...scenario,
  };
  window.__HALVERN_INVOKE__ = async (cmd, args) => {
    window.__calls.push({ cmd, args });
    if (!(cmd in answers)) throw new Error(`Command ${cmd} not found`);
    return answers[cmd];
  };
  new MutationObserver((_records, observer) => {
    const root = document.getElementById("root");
    if (root && root.childElementCount > 0) {
      window.__firstRender = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

const failures = [];
function check(condition, message) {
  if (!condition) failures.push(message);
}

const server = await serve();
const origin = `http://127.0.0.1:${server.address().port}`;
const profile = mkdtempSync(join(tmpdir(), "halvern-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: browserPath,
  headless: true,
  viewport: { width: 1000, height: 550 },
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});

// Nothing leaves the machine. On the first page the web font's requests are
// held unanswered, as on a network that silently drops them, until the check
// answers them with a stand-in face (a serif, to tell it from the fallback);
// later pages, and every other outside request, fail as offline.
const fontHosts = new Set(["fonts.googleapis.com", "fonts.gstatic.com"]);
const standInFontUrl = "https://fonts.gstatic.com/halvern-check/stand-in.ttf";
const standInFont = readFileSync("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf");
const heldFontRequests = [];
let fontHostMode = "hold"; // then "answer", then "offline"

function answerFontRequest(route) {
  const url = new URL(route.request().url());
  const headers = { "Access-Control-Allow-Origin": "*" };
  if (url.href === standInFontUrl) return route.fulfill({ status: 200, headers, contentType: "font/ttf", body: standInFont });
  const css = `@font-face { font-family: "Space Grotesk"; font-weight: 300 700; font-display: swap; src: url(${standInFontUrl}) format("truetype"); }`;
  return route.fulfill({ status: 200, headers, contentType: "text/css", body: css });
}

await context.route(
  (url) => !url.href.startsWith(origin),
  (route) => {
    const toFontHost = fontHosts.has(new URL(route.request().url()).hostname);
    if (!toFontHost || fontHostMode === "offline") return route.abort("internetdisconnected");
    if (fontHostMode === "answer") return answerFontRequest(route);
    heldFontRequests.push(route);
  },
);

async function releaseFontRequests() {
  fontHostMode = "answer";
  await Promise.all(heldFontRequests.splice(0).map(answerFontRequest));
}

async function openPage(path, scenario) {
  const page = await context.newPage();
  await page.addInitScript(installBridge, scenario);
  // Not "load": a font request that is never answered holds the load event, not the page.
  await page.goto(origin + path, { waitUntil: "domcontentloaded" });
  return page;
}

try {
  async function renderTiming(page) {
  return page.evaluate(() => ({
    firstRender: window.__firstRender,
    paint: performance.getEntriesByName("first-contentful-paint")[0]?.startTime,
  }));
}

// Later page loads, as when the window's page is loaded again in a running browser.
async function repeatedRenderTimes(count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const page = await openPage("/login", {});
    await page.getByText("Acesso ao Halvern").waitFor();
    times.push((await renderTiming(page)).firstRender);
    await page.close();
  }
  return times.sort((a, b) => a - b);
}

// Login, through the start decision.
  {
    const page = await openPage("/", { check_auth_command: false });
    await page.getByText("Acesso ao Halvern").waitFor();
    const first = await renderTiming(page);
    console.log(
      `first render (new browser): ${first.firstRender.toFixed(1)} ms after navigation start; ` +
        `first contentful paint ${first.paint?.toFixed(1)} ms`,
    );
    check(new URL(page.url()).pathname === "/login", `start decision led to ${page.url()}`);
    const title = await page.evaluate(() => window.__calls.find((c) => c.cmd === "plugin:window|set_title")?.args);
    check(title?.label === "main" && title?.value === "Halvern v1.0.0", `title call ${JSON.stringify(title)}`);
    const font = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    check(font.startsWith('"Space Grotesk"') && font.endsWith("sans-serif"), `body font ${font}`);
    // The screen above was drawn while the font's stylesheet was still unanswered.
    check(heldFontRequests.length > 0, "the page asked the font host for nothing");
    const webFontShown = () => page.evaluate(() => document.fonts.check('16px "Space Grotesk"') && [...document.fonts].some((face) => face.family.includes("Space Grotesk")));
    check(!(await webFontShown()), "the web font shows although its host has not answered");
    await page.screenshot({ path: join(outDir, "login.png") });
    await releaseFontRequests();
    await page.waitForFunction(() => [...document.fonts].some((face) => face.family.includes("Space Grotesk") && face.status === "loaded"));
    check(await webFontShown(), "the web font does not show once its host has answered");
    await page.screenshot({ path: join(outDir, "login-web-font.png") });
    fontHostMode = "offline";
    await page.getByRole("button", { name: "Entrar" }).click();
    await page.getByText("A senha é obrigatória.").waitFor();
    await page.screenshot({ path: join(outDir, "login-messages.png") });
    await page.close();
  }

  {
    const times = await repeatedRenderTimes(5);
    console.log(
      `first render over 5 more loads: median ${times[2].toFixed(1)} ms, ` +
        `range ${times[0].toFixed(1)}-${times[4].toFixed(1)} ms (target 300 ms)`,
    );
  }

  // Certificates: 23 rows, second page, a tooltip open.
  {
    const page = await openPage("/", { check_auth_command: true, get_certificados_command: certificateRows(23) });
    await page.getByRole("table").waitFor();
    await page.getByRole("button", { name: "Próxima" }).click();
    await page.getByText("Mostrando 10 de 23 resultados.").waitFor();
    await page.getByText("Certificado A1 12").hover();
    await page.getByRole("tooltip").waitFor();
    const tooltip = await page.getByRole("tooltip").textContent();
    check(tooltip?.includes("CN: EMPRESA 12 LTDA") && tooltip?.includes("Arquivo: cert-12.pfx"), `tooltip ${tooltip}`);
    const widths = await page.evaluate(() =>
      [...document.querySelectorAll("thead th")].map((th) => Math.round(th.getBoundingClientRect().width)),
    );
    check(JSON.stringify(widths) === "[280,240,120,150]", `column widths ${JSON.stringify(widths)}`);
    const scroll = await page.evaluate(() => document.scrollingElement.scrollHeight);
    check(scroll <= 550, `the certificates screen scrolls outside the table (${scroll}px)`);
    await page.screenshot({ path: join(outDir, "certificates.png") });
    // Moved as a hand moves, in steps: a single jump from one trigger to the next keeps the first open.
    const box = await page.getByRole("button", { name: "Instalar" }).first().boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 20 });
    await page.getByRole("tooltip").filter({ hasText: "Baixar e instalar neste computador" }).waitFor({ state: "attached" });
    await page.screenshot({ path: join(outDir, "certificates-action-tooltip.png") });
    await page.close();
  }

  // Settings.
  {
    const page = await openPage("/configuracoes", {
      get_user_command: { id: "5f0c1d2e", ativo: true, nome: "Ana Souza", login: "ana.souza", orgId: "org-17", redefinirSenhaNoLogin: false },
    });
    await page.getByText("ana.souza").waitFor();
    await page.screenshot({ path: join(outDir, "settings.png") });
    await page.close();
  }

  // Forced password change.
  {
    const page = await openPage("/trocar-senha", {});
    await page.getByText("Redefinição de Senha Obrigatória").waitFor();
    await page.screenshot({ path: join(outDir, "password-change.png") });
    await page.close();
  }
} finally {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}

console.log(`screenshots in ${outDir}`);
if (failures.length) {
  for (const failure of failures) console.error("FAILED: " + failure);
  process.exit(1);
}
console.log("browser check passed");
