import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { Home, artifacts, explain, launchBrowser, openFile, startApp, waitFor, write } from "./lib.mjs";

let home, app, browser;
before(async () => {
  home = new Home();
  app = await startApp(home, ["--open-example"]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
  home?.remove();
});

async function openTab(url, consoleLines) {
  const page = await browser.context.newPage();
  page.on("console", (m) => consoleLines.push(m.text()));
  await page.goto(url);
  return page;
}

test("two tabs of the example page follow each other's edits and saves", async () => {
  const url = await waitFor(() => home.urls()[0], "the example URL");
  const lines = [];
  const a = await openTab(url, lines);
  const b = await openTab(url, lines);
  try {
    // Typing in one tab reaches the other before anything is saved.
    await a.click("#intro");
    await a.keyboard.press("End");
    await a.keyboard.type(" Typed in tab A.");
    await a.waitForFunction(() => document.getElementById("dirty").className === "on");
    // Closing the tab now would ask first.
    const asks = () => {
      const e = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    assert.equal(await a.evaluate(asks), true);
    assert.equal(await b.evaluate(asks), false);
    await b.waitForFunction(() => document.getElementById("intro").textContent.includes("Typed in tab A."));
    const file = home.file("pageloom/examples/welcome.pageloom");
    assert.doesNotMatch(fs.readFileSync(file, "utf8"), /Typed in tab A\./);

    // A save in tab A reaches tab B too, and both list the new version.
    await a.click("#save");
    await a.waitForFunction(() => document.getElementById("status").textContent === "Saved to disk.");
    assert.match(fs.readFileSync(file, "utf8"), /Typed in tab A\./);
    await b.waitForFunction(() => document.getElementById("count").textContent === "1");
    await a.waitForFunction(() => document.querySelectorAll("#versions li").length >= 2);
    assert.equal(await a.evaluate(() => document.getElementById("dirty").className), "");
    await b.screenshot({ path: path.join(artifacts, "example-second-tab.png") });
  } catch (err) {
    await explain(b, home, lines)(err);
  } finally {
    await a.close();
    await b.close();
  }
});

test("an edit made on disk reaches an open tab with its notice, and a version can be restored", async () => {
  const url = home.urls()[0];
  const lines = [];
  const page = await openTab(url, lines);
  try {
    const file = home.file("pageloom/examples/welcome.pageloom");
    const before = fs.readFileSync(file, "utf8");
    await page.waitForFunction(() => document.querySelectorAll("#versions li").length >= 1);
    assert.equal(await page.evaluate(() => document.getElementById("dirty").className), "");
    const edited = before.replace(/(<p id="intro"[^>]*>)[^<]*/, "$1Changed in a text editor.");
    assert.notEqual(edited, before);
    write(file, edited);
    await page.waitForFunction(
      () => document.getElementById("status").textContent === "welcome.pageloom changed on disk outside this tab",
      null,
      { timeout: 5000 },
    );
    await page.waitForFunction(() => document.getElementById("intro").textContent === "Changed in a text editor.");
    await page.screenshot({ path: path.join(artifacts, "example-changed-on-disk.png") });

    // Saving now tells in words that the file had changed behind the page.
    await page.click("#save");
    await page.waitForFunction(() => document.getElementById("status").className === "warning" &&
      document.getElementById("status").textContent.startsWith("welcome.pageloom had been changed outside this tab."));

    // The outside content was kept as a version before it was announced;
    // restoring the first one brings the old text back to the tab.
    const versions = await page.evaluate(() => window.PageLoom.versions());
    const texts = await page.evaluate((names) => Promise.all(names.map((n) => window.PageLoom.readVersion(n))),
      versions.map((v) => v.name));
    assert.ok(texts.some((t) => t === edited), "the outside content is a version");
    await page.evaluate((name) => window.PageLoom.restore(name), versions[versions.length - 1].name);
    await page.waitForFunction(() => document.getElementById("intro").textContent !== "Changed in a text editor.");
    assert.doesNotMatch(fs.readFileSync(file, "utf8"), /Changed in a text editor\./);
  } catch (err) {
    await explain(page, home, lines)(err);
  } finally {
    await page.close();
  }
});

test("eight tabs of one file are all live and all can save", async () => {
  const file = home.file("notes/shared.html");
  write(
    file,
    `<!DOCTYPE html><html><head><script src="/_/pageloom.js"></script></head><body><p id="text">start</p>
<script>
window.got = [];
PageLoom.live({ onEdit: (html) => window.got.push(html), onSaved: (html) => window.got.push(html) });
</script></body></html>`,
  );
  const url = await openFile(home, file);
  const lines = [];
  const tabs = [];
  try {
    for (let i = 0; i < 8; i++) tabs.push(await openTab(url, lines));
    // Wait until the stream is up (its cursor reached every tab) before relaying.
    await new Promise((r) => setTimeout(r, 500));
    for (let i = 0; i < tabs.length; i++) {
      await tabs[i].evaluate((i) => PageLoom.relay(`<p id="text">from tab ${i}</p>`), i);
    }
    for (const [i, t] of tabs.entries()) {
      await t.waitForFunction(
        (i) => [...Array(8).keys()].filter((k) => k !== i).every((k) => window.got.some((h) => h.includes(`from tab ${k}<`))),
        i,
        { timeout: 10000 },
      );
    }
    // Every tab can still save: the streams do not use up the connections.
    const answers = await Promise.all(
      tabs.map((t, i) =>
        t.evaluate((i) => PageLoom.save(`<!DOCTYPE html><html><body><p>saved by tab ${i}</p></body></html>`), i),
      ),
    );
    for (const a of answers) assert.equal(a.ok, true);
    assert.match(fs.readFileSync(file, "utf8"), /saved by tab \d/);
    // Closing the tab that holds the stream hands it to another one.
    await tabs[0].close();
    tabs.shift();
    await new Promise((r) => setTimeout(r, 300));
    await tabs[0].evaluate(() => PageLoom.relay('<p id="text">after the handover</p>'));
    for (const t of tabs.slice(1)) {
      await t.waitForFunction(() => window.got.some((h) => h.includes("after the handover")), null, { timeout: 10000 });
    }
  } catch (err) {
    await explain(tabs[tabs.length - 1], home, lines)(err);
  } finally {
    for (const t of tabs) await t.close().catch(() => {});
  }
});
