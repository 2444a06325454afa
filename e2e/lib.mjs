// Shared helpers for the end-to-end scenarios: a temporary home, fake
// desktop programs first on PATH, the real pageloom binary, and Chromium.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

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

// The real binary with the home's environment. Resolves when it is up.
export async function startApp(home, args = []) {
  const count = (text) => text.split("waiting for signal").length - 1;
  const before = count(home.log());
  const child = spawn(binary, ["--no-tray", ...args], {
    env: { ...process.env, HOME: home.dir, XDG_CONFIG_HOME: "", PAGELOOM_RELEASE_INFO_URL: "", PATH: `${home.bin}:${process.env.PATH}` },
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
    env: { ...process.env, HOME: home.dir, XDG_CONFIG_HOME: "", PAGELOOM_RELEASE_INFO_URL: "", PATH: `${home.bin}:${process.env.PATH}` },
    stdio: "ignore",
  });
  await new Promise((resolve) => child.on("exit", resolve));
  return waitFor(() => home.urls().length > before && home.urls()[home.urls().length - 1], `a URL for ${file}`);
}

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "pageloom-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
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
