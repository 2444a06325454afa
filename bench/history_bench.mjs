// The history view on the real application, in Debian's Chromium:
//  - the view of a page with 500 versions, from navigation until all 500
//    are listed;
//  - the diff of two versions of TiddlyWiki's empty wiki (2.5 MB) that
//    differ in one tiddler, from the click on Compare until it is shown
//    (compared by the server, the changes sent and drawn), against
//    `git diff --no-index --word-diff` of the same two files, in rounds
//    that take turns.
//
// usage: node bench/history_bench.mjs PAGELOOM_BINARY [TMPDIR]
// (puppeteer-core and tiddlywiki come from e2e/node_modules: npm ci there)
import { execFileSync, spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, "..", "e2e", "node_modules");
const { default: puppeteer } = await import(path.join(modules, "puppeteer-core", "lib", "esm", "puppeteer", "puppeteer-core.js"));

const binary = path.resolve(process.argv[2] || "build-bench/pageloom");
const base = process.argv[3] || os.tmpdir();
const home = fs.mkdtempSync(path.join(base, "pageloom-history-bench-"));
const bin = path.join(home, ".fake-bin");
fs.mkdirSync(bin);
fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\necho "$1" >> "${bin}/urls"\n`, { mode: 0o755 });
fs.writeFileSync(path.join(bin, "notify-send"), "#!/bin/sh\n", { mode: 0o755 });
const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: "", PAGELOOM_RELEASE_INFO_URL: "", PATH: `${bin}:${process.env.PATH}` };
const urls = () => (fs.existsSync(path.join(bin, "urls")) ? fs.readFileSync(path.join(bin, "urls"), "utf8").split("\n").filter(Boolean) : []);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(fn, what) {
  for (const until = Date.now() + 60000; Date.now() < until; await sleep(20)) {
    const v = fn();
    if (v) return v;
  }
  throw new Error("timed out waiting for " + what);
}
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

// The wiki, and the same wiki with one tiddler of its own changed.
const twDir = fs.mkdtempSync(path.join(base, "pageloom-tw-"));
execFileSync(process.execPath, [path.join(modules, "tiddlywiki", "tiddlywiki.js"), path.join(modules, "tiddlywiki", "editions", "empty"),
  "--output", twDir, "--render", "$:/core/save/all", "empty.html", "text/plain"], { stdio: "ignore" });
const empty = fs.readFileSync(path.join(twDir, "empty.html"), "utf8");
const store = 'type="application/json">[\n';
const at = empty.indexOf(store) + store.length;
const withNote = (day) => empty.slice(0, at) +
  `{"created":"20261218120000000","text":"Meet Ana on ${day} at noon, then call the plumber.","title":"Plans","modified":"20261218120000000"},\n` +
  empty.slice(at);
const versionA = withNote("Monday"), versionB = withNote("Wednesday");
fs.writeFileSync(path.join(twDir, "a.html"), versionA);
fs.writeFileSync(path.join(twDir, "b.html"), versionB);

fs.mkdirSync(path.join(home, "notes"));
fs.writeFileSync(path.join(home, "notes", "wiki.html"), versionA);
fs.writeFileSync(path.join(home, "notes", "busy.html"), "<!doctype html><html><body><p>0</p></body></html>\n");
const app = spawn(binary, ["--no-tray"], { env, stdio: "ignore" });
const open = async (file) => {
  const before = urls().length;
  spawnSync(binary, [file], { env, stdio: "ignore" });
  return waitFor(() => urls().length > before && urls().at(-1), "the URL of " + file);
};
await waitFor(() => fs.existsSync(path.join(home, ".config", "pageloom", "sock")), "Page Loom to start");

// A request as the page's own fetch() sends it.
function request(url, method, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const req = http.request({ host: u.hostname, port: u.port, path: u.pathname, method,
      headers: { "Sec-Fetch-Site": "same-origin", "Content-Type": "text/html", ...headers } }, (res) => {
      let data = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (data += d));
      res.on("end", () => resolve({ status: res.statusCode, body: data }));
    });
    req.on("error", reject);
    req.end(body);
  });
}
const tokenOf = async (url) => /pageloomtoken="([^"]+)"/.exec((await request(url, "GET")).body)[1];

const busyURL = await open(path.join(home, "notes", "busy.html"));
const busyToken = await tokenOf(busyURL);
for (let i = 1; i < 500; i++) {
  const r = await request(`${new URL(busyURL).origin}/_/save/${busyToken}`, "POST", `<!doctype html><html><body><p>${i}</p></body></html>\n`);
  if (r.status !== 200) throw new Error("save failed: " + r.body);
}
const wikiURL = await open(path.join(home, "notes", "wiki.html"));
const wikiToken = await tokenOf(wikiURL);
const saved = await request(`${new URL(wikiURL).origin}/_/save/${wikiToken}`, "POST", versionB);
if (saved.status !== 200) throw new Error("save failed: " + saved.body);

const browser = await puppeteer.launch({ browser: "chrome", executablePath: "/usr/bin/chromium", headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-component-update", "--disable-sync"] });
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const listTimes = [];
  for (let round = 0; round < 5; round++) {
    const started = Date.now();
    await page.goto(`${new URL(busyURL).origin}/_/history/${busyToken}`);
    await page.waitForFunction(() => document.querySelectorAll("#versions > li[data-name]").length === 500, { polling: 5, timeout: 60000 });
    listTimes.push(Date.now() - started);
  }
  console.log(`history view of a page with 500 versions: listed in ${median(listTimes)} ms (median of 5; ${listTimes.join(", ")})`);

  await page.goto(`${new URL(wikiURL).origin}/_/history/${wikiToken}`);
  await page.waitForFunction(() => document.querySelectorAll("#versions > li[data-name]").length === 2, { polling: 5 });
  const [newest, oldest] = await page.$$eval("#versions > li", (lis) => lis.map((li) => li.getAttribute("data-name")));
  await page.select("#base", oldest);
  const view = [], git = [];
  for (let round = -1; round < 9; round++) {
    await page.evaluate(() => document.getElementById("view-body").replaceChildren());
    const started = Date.now();
    await page.click(`li[data-name="${newest}"] button[data-action="compare"]`);
    await page.waitForFunction(() => document.querySelector("#diff"), { polling: 2, timeout: 60000 });
    const v = Date.now() - started;
    const t0 = process.hrtime.bigint();
    const g = spawnSync("git", ["diff", "--no-index", "--word-diff", path.join(twDir, "a.html"), path.join(twDir, "b.html")], { maxBuffer: 1 << 26 });
    const gms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (g.status !== 1) throw new Error("git diff: " + g.stderr);
    if (round < 0) continue;
    view.push(v);
    git.push(gms);
  }
  const shown = await page.$eval("#diff", (d) => [...d.querySelectorAll("ins, del")].map((e) => e.textContent).join(" / "));
  const ratios = view.map((v, i) => v / git[i]);
  const ratio = median(ratios);
  console.log(`diff of two versions of a ${(versionA.length / 1e6).toFixed(1)} MB wiki (one tiddler changed: ${shown}), 9 rounds taking turns`);
  console.log(`  history view (compare, send, draw) ${median(view).toFixed(1)} ms   git diff --no-index --word-diff ${median(git).toFixed(1)} ms` +
    `   ratio ${ratio.toFixed(2)}x (rounds ${Math.min(...ratios).toFixed(2)}x to ${Math.max(...ratios).toFixed(2)}x)   goal <= 2.0x ${ratio <= 2 ? "(met)" : "(NOT met)"}`);
} finally {
  await browser.close();
  app.kill("SIGTERM");
  await new Promise((r) => app.on("exit", r));
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(twDir, { recursive: true, force: true });
}
