// A single-file wiki that brings its own saver: TiddlyWiki's empty wiki,
// built unmodified from the pinned npm package, saves itself through Page
// Loom with its "PUT saver" and its own autosave.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { Home, explain, forEachBrowser, launchBrowser, openFile, screenshot, startApp, until, waitFor, write } from "./lib.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// The empty wiki, rendered from the package as its own build does.
function buildWiki() {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), "pageloom-wiki-"));
  const tw = path.join(here, "node_modules", "tiddlywiki");
  execFileSync(process.execPath, [
    path.join(tw, "tiddlywiki.js"), path.join(tw, "editions", "empty"),
    "--output", out, "--render", "$:/core/save/all", "empty.html", "text/plain",
  ], { stdio: "ignore" });
  const html = fs.readFileSync(path.join(out, "empty.html"), "utf8");
  fs.rmSync(out, { recursive: true, force: true });
  return html;
}
const emptyWiki = buildWiki();

// Adds a tiddler through the wiki's own editor: the new-tiddler button, its
// title and text, then "ok", which makes the wiki autosave. The buttons are
// pressed as elements: the wiki scrolls its story river as it opens, and a
// click at coordinates could land beside them.
async function addTiddler(page, title, body) {
  await page.$eval('button[aria-label="new tiddler"]', (b) => b.click());
  const titleField = "input.tc-titlebar.tc-edit-texteditor";
  await page.waitForSelector(titleField);
  await page.$eval(titleField, (el) => el.select());
  await page.type(titleField, title);
  // The text editor is a textarea in a frame of its own, or in the page.
  const framed = await page.$("iframe.tc-edit-texteditor-body");
  const editor = framed ? await framed.contentFrame() : page;
  await editor.type("textarea", body);
  await page.$eval('button[aria-label="Confirm changes to this tiddler"]', (b) => b.click());
  await until(page, (t) => window.$tw.wiki.tiddlerExists(t), title);
}

// What the saver that the wiki would use next says of Page Loom.
const putSaverOn = () => window.$tw?.saverHandler?.savers?.some((s) => s.info.name === "put" && s.serverAcceptsPuts);

forEachBrowser((b) => {
  let home, app, browser, other;
  before(async () => {
    home = new Home();
    write(home.file("notes/wiki.html"), emptyWiki);
    app = await startApp(home);
    browser = await launchBrowser(b);
    // A page of another loopback port, which tries to write the wiki.
    other = http.createServer((req, res) => res.end("<!doctype html><html><body>other</body></html>"));
    await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    other?.close();
    home?.remove();
  });

  test(`${b.name}: the wiki saves itself, an outside edit is kept, and nothing else may write`, async () => {
    const file = home.file("notes/wiki.html");
    const url = await openFile(home, file);
    const page = await browser.newPage();
    const consoleLines = [];
    page.on("console", (m) => consoleLines.push(m.text()));
    try {
      await page.setViewport({ width: 1280, height: 900 });
      await page.goto(url);
      // The wiki found a server that takes the page back: it saves there,
      // never as a download.
      await until(page, putSaverOn);

      await addTiddler(page, "Shopping list", "Milk, eggs and 'quoted' <b>words</b>");
      await waitFor(() => fs.readFileSync(file, "utf8").includes("Shopping list"), "the wiki's autosave on disk");
      const saved = fs.readFileSync(file, "utf8");
      // Checked without printing the 2.5 MB page when they fail.
      assert.ok(!saved.includes("pageloomtoken="), "the token reached the disk");
      assert.ok(/^\s*<!doctype html>/.test(saved), "the saved page is no whole document");
      await until(page, () => document.querySelector(".tc-notification")?.textContent.includes("Saved wiki"));
      await screenshot(page, browser, "wiki-saved");
      // Nothing but the page beside it (a save that is under way may have
      // its temporary file there for a moment).
      assert.deepEqual(fs.readdirSync(home.file("notes")).filter((n) => !n.startsWith(".pageloom-save-")), ["wiki.html"]);

      await page.reload();
      await until(page, () => window.$tw?.wiki?.tiddlerExists("Shopping list"));
      await until(page, putSaverOn);

      // Another program edits the file; the wiki's next save goes on, and
      // the other program's version is in the history.
      write(file, fs.readFileSync(file, "utf8").replace("<head>", "<head><!-- edited by another program -->"));
      await addTiddler(page, "Second thought", "Written after the other program.");
      await waitFor(() => fs.readFileSync(file, "utf8").includes("Second thought"), "the save after the outside edit");
      assert.ok(!fs.readFileSync(file, "utf8").includes("edited by another program"), "the outside edit is still on disk");
      const notices = () => {
        try {
          return fs.readFileSync(path.join(home.bin, "notifications"), "utf8");
        } catch {
          return "";
        }
      };
      await waitFor(() => notices().includes("notes/wiki.html was changed by another program"), "the notification");
      assert.match(notices(), /the other program's version is in its history/);
      const store = home.file(".config/pageloom/versions");
      const versions = fs.readdirSync(store, { recursive: true }).map((n) => path.join(store, n))
        .filter((p) => fs.statSync(p).isFile() && !p.endsWith("meta.json"));
      assert.ok(versions.some((p) => fs.readFileSync(p, "utf8").includes("edited by another program")), versions.join("\n"));

      // A PUT to a file that is no open page creates nothing.
      const status = await page.evaluate(async () =>
        (await fetch("/notes/new.html", { method: "PUT", headers: { "Content-Type": "text/html" }, body: "<html>x</html>" })).status);
      assert.equal(status, 405);
      assert.equal(fs.existsSync(home.file("notes/new.html")), false);

      // A page of another port of 127.0.0.1 cannot write the wiki.
      const before = fs.readFileSync(file, "utf8");
      const foreign = await browser.newPage();
      try {
        await foreign.goto(`http://127.0.0.1:${other.address().port}/`);
        const outcome = await foreign.evaluate(async (target) => {
          try {
            const r = await fetch(target, { method: "PUT", headers: { "Content-Type": "text/html" }, body: "<html>evil</html>" });
            return `answered ${r.status}`;
          } catch {
            return "blocked";
          }
        }, url);
        assert.equal(outcome, "blocked");
      } finally {
        await foreign.close();
      }
      assert.ok(fs.readFileSync(file, "utf8") === before, "the page of another port changed the wiki");
    } catch (err) {
      await explain(page, home, consoleLines)(err);
    } finally {
      await page.close();
    }
  });
});
