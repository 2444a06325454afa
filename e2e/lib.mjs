// Shared helpers for the end-to-end scenarios: a temporary home, fake
// desktop programs first on PATH, the real pageloom binary, and the browsers.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe } from "node:test";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const binary = process.env.PAGELOOM_BINARY || path.join(here, "..", "build-test", "pageloom");
export const artifacts = process.env.PAGELOOM_ARTIFACTS || path.join(here, "..", "build-test", "e2e-artifacts");
fs.mkdirSync(artifacts, { recursive: true });

// Polls `fn` until it returns a truthy value; fails after `ms`.
export async function waitFor(fn, what, ms = 15000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

// A temporary home with fake xdg-open (records URLs), zenity (answers with
// the exit status and output in zenity.answer) and notify-send (records).
export class Home {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "pageloom-e2e-"));
    this.bin = path.join(this.dir, ".fake-bin");
    fs.mkdirSync(this.bin);
    const fake = (name, body) => {
      fs.writeFileSync(path.join(this.bin, name), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
    };
    fake("xdg-open", `echo "$1" >> "${this.bin}/urls"`);
    fake("notify-send", `printf '%s\\n' "$*" >> "${this.bin}/notifications"`);
    fake(
      "zenity",
      `printf '%s\\n' "$*" >> "${this.bin}/dialogs"\n` +
        `a="$(cat "${this.bin}/zenity.answer" 2>/dev/null || echo 0)"\n` +
        `set -- $a\ncode=$1; shift\n[ $# -gt 0 ] && echo "$*"\nexit $code`,
    );
    this.answerDialogs("0");
  }
  file(rel) {
    return path.join(this.dir, rel);
  }
  // "0": the first button (Allow Once / the confirm button); "1": Deny;
  // "1 Trust this folder": the extra button.
  answerDialogs(answer) {
    fs.writeFileSync(path.join(this.bin, "zenity.answer"), answer);
  }
  urls() {
    try {
      return fs.readFileSync(path.join(this.bin, "urls"), "utf8").split("\n").filter(Boolean);
    } catch {
      return [];
    }
  }
  dialogs() {
    try {
      return fs.readFileSync(path.join(this.bin, "dialogs"), "utf8");
    } catch {
      return "";
    }
  }
  log() {
    try {
      return fs.readFileSync(path.join(this.dir, ".config", "pageloom", "pageloom.log"), "utf8");
    } catch {
      return "";
    }
  }
  remove() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// The environment the binary runs in: the home, its fake programs first on
// PATH, no update check.
export function appEnv(home) {
  return { ...process.env, HOME: home.dir, XDG_CONFIG_HOME: "", PAGELOOM_RELEASE_INFO_URL: "", PATH: `${home.bin}:${process.env.PATH}` };
}

// The real binary with the home's environment. Resolves when it is up.
export async function startApp(home, args = []) {
  const count = (text) => text.split("waiting for signal").length - 1;
  const before = count(home.log());
  const child = spawn(binary, ["--no-tray", ...args], {
    env: appEnv(home),
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  await waitFor(() => count(home.log()) > before, "Page Loom to start");
  return {
    child,
    stderr: () => stderr,
    async stop() {
      child.kill("SIGTERM");
      return exited;
    },
  };
}

// Hands a file to the running app the way a second start does.
export async function openFile(home, file) {
  const before = home.urls().length;
  const child = spawn(binary, [file], {
    env: appEnv(home),
    stdio: "ignore",
  });
  await new Promise((resolve) => child.on("exit", resolve));
  return waitFor(() => home.urls().length > before && home.urls()[home.urls().length - 1], `a URL for ${file}`);
}

// The browsers every scenario runs in, Debian's own builds: Chromium over the
// DevTools protocol, Firefox ESR over WebDriver BiDi. PAGELOOM_E2E_BROWSERS
// (a comma-separated list of names) picks some of them.
const allBrowsers = [
  {
    name: "chromium",
    launch: {
      browser: "chrome",
      executablePath: "/usr/bin/chromium",
      args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-component-update", "--disable-sync"],
    },
  },
  {
    name: "firefox",
    launch: { browser: "firefox", executablePath: "/usr/bin/firefox-esr" },
  },
];
const wanted = (process.env.PAGELOOM_E2E_BROWSERS || "").split(",").filter(Boolean);
for (const name of wanted) {
  if (!allBrowsers.some((b) => b.name === name)) throw new Error(`PAGELOOM_E2E_BROWSERS: no browser named ${name}`);
}
export const browsers = allBrowsers.filter((b) => wanted.length === 0 || wanted.includes(b.name));

// Runs `body` once per browser, in a suite of its own (so before and after
// hooks inside it belong to that browser). Name the browser in each test.
export function forEachBrowser(body) {
  for (const b of browsers) describe(b.name, () => body(b));
}

// A headless browser with a fresh profile, removed again on close.
export async function launchBrowser(b) {
  const browser = await puppeteer.launch({ headless: true, ...b.launch });
  return {
    name: b.name,
    browser,
    newPage: () => browser.newPage(),
    close: () => browser.close(),
  };
}

// Page Loom's own answers to the page's requests to `origin` (status and
// headers as they came off the wire), also those the browser then withholds
// from the page for want of CORS or Cross-Origin-Resource-Policy. Firefox
// reports every answer in its ordinary response events; Chromium reports
// the withheld ones only in the DevTools protocol's raw response details.
export async function recordAnswers(page, browser, origin) {
  const answers = [];
  const add = (method, url, status, headers) => {
    if (!url.startsWith(origin + "/")) return;
    const lower = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
    answers.push({ method, path: url.slice(origin.length), status, headers: lower });
  };
  if (browser.name === "chromium") {
    const cdp = await page.createCDPSession();
    const sent = new Map();
    const raw = new Map();
    const join = (id) => {
      if (sent.has(id) && raw.has(id)) add(sent.get(id).method, sent.get(id).url, raw.get(id).statusCode, raw.get(id).headers);
    };
    // The two events of one request come in either order.
    cdp.on("Network.requestWillBeSent", (e) => {
      sent.set(e.requestId, e.request);
      join(e.requestId);
    });
    cdp.on("Network.responseReceivedExtraInfo", (e) => {
      raw.set(e.requestId, e);
      join(e.requestId);
    });
    await cdp.send("Network.enable");
  } else {
    page.on("response", (r) => add(r.request().method(), r.url(), r.status(), r.headers()));
  }
  return {
    count: () => answers.length,
    // The first answer after the first `from` ones to `method` on a path
    // that starts with `prefix`.
    next: (from, method, prefix) =>
      waitFor(
        () => answers.slice(from).find((a) => a.method === method && a.path.startsWith(prefix)),
        `Page Loom's answer to ${method} ${prefix}`,
      ),
  };
}

// The screenshot of `what` in this browser, in the artifacts folder.
export function screenshot(page, browser, what) {
  return page.screenshot({ path: path.join(artifacts, `${what}-${browser.name}.png`) });
}

// Waits until `fn(...args)` is truthy in the page. Polls on a timer rather
// than on animation frames: a tab in the background draws no frames.
export function until(page, fn, ...args) {
  return page.waitForFunction(fn, { polling: 25, timeout: 15000 }, ...args);
}

// The text of the first element that `selector` matches.
export function text(page, selector) {
  return page.$eval(selector, (el) => el.textContent);
}

// On failure: what the page showed and the end of the log.
export function explain(page, home, consoleLines) {
  return async (err) => {
    let status = "";
    try {
      status = await page.evaluate(() => document.getElementById("status")?.textContent || document.title);
    } catch {}
    const logTail = home.log().split("\n").slice(-25).join("\n");
    err.message += `\n--- page status: ${status}\n--- console:\n${consoleLines.join("\n")}\n--- log tail:\n${logTail}`;
    throw err;
  };
}
