// Page Loom on a real desktop session, as a person uses it: the tray icon in
// the panel, its menu, the example page in the default browser, Ctrl-S,
// the per-user install and a file opened with xdg-open, Quit, and starting
// again. Run by run.sh, which sets the session up.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

const tmp = process.env.PAGELOOM_DESKTOP_TMP;
const binary = process.env.PAGELOOM_BINARY;
const artifacts = process.env.PAGELOOM_ARTIFACTS;
const source = process.env.PAGELOOM_SOURCE;
const home = process.env.HOME;
const configDir = path.join(home, ".config", "pageloom");
const example = path.join(home, "pageloom", "examples", "welcome.pageloom");

// Polls `fn` until it returns a truthy value; fails after `ms`.
async function waitFor(what, fn, ms = 30000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { encoding: "utf8", ...opts });
const read = (file) => {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return "";
  }
};
const log = () => read(path.join(configDir, "pageloom.log"));
const screenshot = (name) => run("import", ["-window", "root", path.join(artifacts, `desktop-${name}.png`)]);
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// Visible windows of an X class name, with their geometry.
function windows(classname) {
  let out = "";
  try {
    out = run("xdotool", ["search", "--onlyvisible", "--classname", classname, "getwindowgeometry", "%@"]);
  } catch {
    return []; // none
  }
  const found = [];
  for (const m of out.matchAll(/Window (\d+)\n\s+Position: (-?\d+),(-?\d+).*\n\s+Geometry: (\d+)x(\d+)/g)) {
    found.push({ id: m[1], x: +m[2], y: +m[3], w: +m[4], h: +m[5] });
  }
  return found;
}

// The items the panel's StatusNotifier watcher knows.
// Whether the panel's notification area is up (it owns the watcher's name).
function trayHostUp() {
  try {
    const out = run("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
      "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher"],
    { stdio: ["ignore", "pipe", "ignore"] });
    return out.includes("true");
  } catch {
    return false;
  }
}

function trayItems() {
  let out = "";
  try {
    out = run("gdbus", ["call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
      "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
      "RegisteredStatusNotifierItems"], { stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    return []; // the panel is not up yet
  }
  return [...out.matchAll(/'([^']+)'/g)].map((m) => m[1]);
}

// The notification area is the panel's only plugin, and Page Loom its only
// icon: its window (in the plugin's wrapper process) at the top left.
function trayIcon() {
  const area = windows("wrapper-2.0").find((w) => w.y === 0 && w.h >= 16 && w.h <= 64);
  return area && { x: area.x + Math.floor(area.w / 2), y: area.y + Math.floor(area.h / 2) };
}

// The menu the panel shows for the icon: a popup below the panel.
const menuShown = () => windows("wrapper-2.0").find((w) => w.y >= 30 && w.h > 60);

async function openMenu() {
  const icon = await waitFor("the tray icon in the panel", trayIcon);
  run("xdotool", ["mousemove", String(icon.x), String(icon.y), "click", "1"]);
  return waitFor("the tray menu", menuShown, 10000);
}

// The browser's open pages, read over its DevTools endpoint.
async function tabs() {
  const port = read(path.join(tmp, "chromium", "DevToolsActivePort")).split("\n")[0];
  if (!port) return [];
  try {
    const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    return list.filter((t) => t.type === "page");
  } catch {
    return [];
  }
}

// Evaluates `expression` in a tab and returns its value.
function evaluate(tab, expression) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(tab.webSocketDebuggerUrl);
    ws.onopen = () =>
      ws.send(JSON.stringify({ id: 1, method: "Runtime.evaluate", params: { expression, returnByValue: true } }));
    ws.onmessage = (e) => {
      const msg = JSON.parse(e.data);
      if (msg.id !== 1) return;
      ws.close();
      if (msg.result?.exceptionDetails) reject(new Error(msg.result.exceptionDetails.text));
      else resolve(msg.result?.result?.value);
    };
    ws.onerror = () => reject(new Error("cannot reach the tab"));
  });
}

function browserPid() {
  const out = run("pgrep", ["-o", "-f", "--", `--user-data-dir=${tmp}/chromium`]).trim();
  return Number(out);
}

class App {
  constructor(args = []) {
    this.out = fs.openSync(path.join(tmp, `pageloom-${Date.now()}.err`), "w");
    this.proc = spawn(binary, args, { stdio: ["ignore", "ignore", this.out] });
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve(signal ?? code)));
  }
  // The exit status, or "still running" after `ms`.
  wait(ms) {
    return Promise.race([this.exited, new Promise((r) => setTimeout(() => r("still running"), ms).unref())]);
  }
}

const elapsed = (t0) => `${((performance.now() - t0) / 1000).toFixed(2)} s`;

// The panel, its output kept beside the session's other logs.
function startPanel() {
  const out = fs.openSync(path.join(tmp, "panel.log"), "a");
  const panel = spawn("xfce4-panel", [], { stdio: ["ignore", out, out] });
  panel.exited = new Promise((resolve) => panel.on("exit", resolve));
  return panel;
}

test("desktop: tray, example page, Ctrl-S, install, xdg-open, Quit and start again", async (t) => {
  // Logged in: Page Loom starts before the panel is up, as a login that
  // starts both at once may have it.
  assert.ok(!trayHostUp(), "no panel yet");
  const app = new App();
  t.after(() => app.proc.kill("SIGKILL"));
  await waitFor("Page Loom without a tray host yet", () => log().includes("No tray host yet: "));
  let t0 = performance.now();
  let panel = startPanel();
  t.after(() => panel.kill());
  await waitFor("the panel's notification area", trayHostUp);
  console.log(`panel start to tray host: ${elapsed(t0)}`);

  // The icon registers with the panel's own watcher once it is there, and
  // shows in the panel.
  await waitFor("the item registered with the panel", () => trayItems().some((i) => i.includes("pageloom")));
  await waitFor("the tray icon in the panel", trayIcon);
  console.log(`panel start to icon shown: ${elapsed(t0)}`);
  screenshot("panel");

  // The panel restarts: the icon comes back in the new one.
  run("xfce4-panel", ["--quit"]);
  await panel.exited;
  await waitFor("the tray host gone", () => !trayHostUp());
  await waitFor("Page Loom noticing", () => log().includes("Tray host gone: "));
  panel = startPanel();
  await waitFor("the item registered with the restarted panel", () => trayItems().some((i) => i.includes("pageloom")));
  await waitFor("the tray icon in the restarted panel", trayIcon);
  assert.equal(log().split("Tray icon shown: a tray host is there").length - 1, 2);
  assert.doesNotMatch(log(), /System tray unavailable/);
  screenshot("panel-restarted");

  // The menu's first item opens the example page in the browser.
  await openMenu();
  screenshot("menu");
  t0 = performance.now();
  run("xdotool", ["key", "Down", "Return"]);
  const page = await waitFor("the example page in the browser", async () =>
    (await tabs()).find((p) => p.title === "Welcome to Page Loom" && p.url.endsWith("/pageloom/examples/welcome.pageloom")),
  60000);
  console.log(`menu click to page shown: ${elapsed(t0)}`);
  await waitFor("the page's script", () => evaluate(page, "document.readyState === 'complete' && !!window.PageLoom"));
  const browser = browserPid();

  // An edit typed into the page and saved with Ctrl-S reaches the file.
  run("xdotool", ["search", "--sync", "--onlyvisible", "--name", "Welcome to Page Loom", "windowactivate", "--sync"]);
  await evaluate(page, `(() => {
    const p = document.getElementById("intro");
    p.focus();
    const r = document.createRange();
    r.selectNodeContents(p);
    r.collapse(false);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  })()`);
  run("xdotool", ["type", "--delay", "20", " Typed on the desktop."]);
  run("xdotool", ["key", "ctrl+s"]);
  await waitFor("the edit in the file", () => read(example).includes("Typed on the desktop."));
  assert.equal(await waitFor("the page's answer", () =>
    evaluate(page, "document.getElementById('status').textContent === 'Saved to disk.' && 'saved'")), "saved");
  screenshot("page-saved");

  // Installed for this user, a .pageloom file opened with xdg-open reaches
  // the running instance, which opens its page in the browser.
  run("bash", [path.join(source, "scripts", "install.sh")], { env: { ...process.env, PAGELOOM_BUILD_DIR: path.dirname(binary) } });
  const notes = path.join(home, "notes", "notes.pageloom");
  fs.mkdirSync(path.dirname(notes), { recursive: true });
  fs.writeFileSync(notes, "<!DOCTYPE html><html><head><title>My notes</title></head><body><p>notes</p></body></html>");
  assert.equal(run("xdg-mime", ["query", "filetype", notes]).trim(), "application/x-pageloom");
  t0 = performance.now();
  run("xdg-open", [notes], { stdio: ["ignore", "pipe", "pipe"] });
  const notesTab = await waitFor("the notes page in the browser", async () =>
    (await tabs()).find((p) => p.title === "My notes"), 60000);
  console.log(`xdg-open to page shown: ${elapsed(t0)}`);
  assert.match(log(), /Received file from another instance: .*\/notes\/notes\.pageloom\n/);
  screenshot("handoff");

  // Quit from the menu ends the process; the browser stays open.
  await openMenu();
  t0 = performance.now();
  run("xdotool", ["key", "Up", "Return"]);
  assert.equal(await app.wait(10000), 0, "Quit ends the process with status 0");
  console.log(`Quit to exit: ${elapsed(t0)}`);
  assert.ok(alive(browser), "the browser stays open");
  assert.ok(!fs.existsSync(path.join(configDir, "lock")), "the lock is released");
  screenshot("after-quit");

  // Starting again works at once: the lock is free, the notes folder gets
  // its port back, and the page opens again.
  const again = new App([notes]);
  t.after(() => again.proc.kill("SIGKILL"));
  await waitFor("the item registered again", () => trayItems().some((i) => i.includes("pageloom")));
  const port = new URL(notesTab.url).port;
  await waitFor("the notes page opened again", async () =>
    (await tabs()).filter((p) => p.title === "My notes" && new URL(p.url).port === port).length === 2, 60000);
  await openMenu();
  run("xdotool", ["key", "Up", "Return"]);
  assert.equal(await again.wait(10000), 0);
  assert.ok(alive(browser));
});
