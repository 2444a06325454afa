import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { Home, explain, forEachBrowser, launchBrowser, openFile, screenshot, startApp, until, waitFor, write } from "./lib.mjs";

forEachBrowser((b) => {
  let home, app, browser;
  before(async () => {
    home = new Home();
    app = await startApp(home, ["--open-example"]);
    browser = await launchBrowser(b);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    home?.remove();
  });

  async function openTab(url, consoleLines) {
    const page = await browser.newPage();
    page.on("console", (m) => consoleLines.push(m.text()));
    await page.goto(url);
    return page;
  }

  test(`${b.name}: two tabs of the example page follow each other's edits and saves`, async () => {
    const url = await waitFor(() => home.urls()[0], "the example URL");
    const lines = [];
    const a = await openTab(url, lines);
    const bTab = await openTab(url, lines);
    try {
      // Typing in one tab reaches the other before anything is saved, quotes,
      // backslashes and other scripts' letters as typed (the whole page
      // travels as the browser's JSON, passed on as it came).
      const typed = ' Typed in tab A. "Quoted" \\ café “curly” 日本';
      await a.bringToFront();
      await a.click("#intro");
      await a.keyboard.press("End");
      await a.keyboard.type(typed);
      await until(a, () => document.getElementById("dirty").className === "on");
      // Closing the tab now would ask first.
      const asks = () => {
        const e = new Event("beforeunload", { cancelable: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      };
      assert.equal(await a.evaluate(asks), true);
      assert.equal(await bTab.evaluate(asks), false);
      // (A browser may keep a typed space as a no-break space.)
      const intro = () => document.getElementById("intro").textContent;
      await until(a, (typed) => document.getElementById("intro").textContent.replace(/\u00a0/g, " ").includes(typed), typed);
      const inA = await a.evaluate(intro);
      await until(bTab, (inA) => document.getElementById("intro").textContent === inA, inA);
      const file = home.file("pageloom/examples/welcome.pageloom");
      assert.doesNotMatch(fs.readFileSync(file, "utf8"), /Typed in tab A\./);

      // A save in tab A reaches tab B too, and both list the new version.
      await a.click("#save");
      await until(a, () => document.getElementById("status").textContent === "Saved to disk.");
      assert.match(fs.readFileSync(file, "utf8"), /Typed in tab A\./);
      await until(bTab, () => document.getElementById("count").textContent === "1");
      await until(a, () => document.querySelectorAll("#versions li").length >= 2);
      assert.equal(await a.evaluate(() => document.getElementById("dirty").className), "");
      await bTab.bringToFront();
      await screenshot(bTab, browser, "example-second-tab");
    } catch (err) {
      await explain(bTab, home, lines)(err);
    } finally {
      await a.close();
      await bTab.close();
    }
  });

  test(`${b.name}: an edit made on disk reaches an open tab with its notice, and a version can be restored`, async () => {
    const url = home.urls()[0];
    const lines = [];
    const page = await openTab(url, lines);
    try {
      const file = home.file("pageloom/examples/welcome.pageloom");
      const before = fs.readFileSync(file, "utf8");
      await until(page, () => document.querySelectorAll("#versions li").length >= 1);
      assert.equal(await page.evaluate(() => document.getElementById("dirty").className), "");
      const edited = before.replace(/(<p id="intro"[^>]*>)[^<]*/, "$1Changed in a text editor.");
      assert.notEqual(edited, before);
      write(file, edited);
      await page.waitForFunction(
        () => document.getElementById("status").textContent === "welcome.pageloom changed on disk outside this tab",
        { polling: 25, timeout: 5000 },
      );
      await until(page, () => document.getElementById("intro").textContent === "Changed in a text editor.");
      await screenshot(page, browser, "example-changed-on-disk");

      // Saving now tells in words that the file had changed behind the page.
      await page.click("#save");
      await until(page, () => document.getElementById("status").className === "warning" &&
        document.getElementById("status").textContent.startsWith("welcome.pageloom had been changed outside this tab."));

      // The outside content was kept as a version before it was announced;
      // restoring the first one brings the old text back to the tab.
      const versions = await page.evaluate(() => window.PageLoom.versions());
      const texts = await page.evaluate((names) => Promise.all(names.map((n) => window.PageLoom.readVersion(n))),
        versions.map((v) => v.name));
      assert.ok(texts.some((t) => t === edited), "the outside content is a version");
      await page.evaluate((name) => window.PageLoom.restore(name), versions[versions.length - 1].name);
      await until(page, () => document.getElementById("intro").textContent !== "Changed in a text editor.");
      assert.doesNotMatch(fs.readFileSync(file, "utf8"), /Changed in a text editor\./);
    } catch (err) {
      await explain(page, home, lines)(err);
    } finally {
      await page.close();
    }
  });

  test(`${b.name}: eight tabs of one file are all live and all can save`, async () => {
    const file = home.file("notes/shared.html");
    // The page keeps the event streams it opens, so the test can see when
    // the file's streams are up and which tab holds them.
    write(
      file,
      `<!DOCTYPE html><html><head><script>
window.streams = [];
window.EventSource = class extends EventSource {
  constructor(...args) { super(...args); window.streams.push(this); }
};
window.openLanes = () => window.streams
  .filter((s) => s.readyState === EventSource.OPEN && s.url.includes("/_/live-sync/stream"))
  .map((s) => new URL(s.url).searchParams.get("lane"));
</script><script src="/_/pageloom.js"></script></head><body><p id="text">start</p>
<script>
window.got = [];
PageLoom.live({ onEdit: (html) => window.got.push(html), onSaved: (html) => window.got.push(html) });
// Relays and saves are started here and their outcomes kept, so that one
// stalled behind the browser's connection limit shows as a missing outcome.
window.outcomes = {};
window.start = (key, promise) => promise.then((a) => (outcomes[key] = a), (e) => (outcomes[key] = { error: e.message }));
</script></body></html>`,
    );
    const url = await openFile(home, file);
    const lines = [];
    const tabs = [];
    // Both lanes of the file are open in one of the tabs (each lane's
    // subscription is in place once its stream has answered).
    const streamsUp = () =>
      waitFor(async () => {
        const lanes = (await Promise.all(tabs.map((t) => t.evaluate(() => openLanes())))).flat();
        return lanes.includes("live") && lanes.includes("saved");
      }, "the file's event streams to open");
    const everyTab = (list, fn, ...args) => Promise.all(list.map((t) => until(t, fn, ...args)));
    try {
      for (let i = 0; i < 8; i++) tabs.push(await openTab(url, lines));
      await streamsUp();
      for (const [i, t] of tabs.entries()) {
        await t.evaluate((i) => start(`relay ${i}`, PageLoom.relay(`<p id="text">from tab ${i}</p>`)), i);
      }
      await Promise.all(
        tabs.map((t, i) =>
          until(
            t,
            (i) => [...Array(8).keys()].filter((k) => k !== i).every((k) => window.got.some((h) => h.includes(`from tab ${k}<`))),
            i,
          ),
        ),
      );
      // Every tab can still save: the streams do not use up the connections.
      for (const [i, t] of tabs.entries()) {
        await t.evaluate((i) => start("save", PageLoom.save(`<!DOCTYPE html><html><body><p>saved by tab ${i}</p></body></html>`)), i);
      }
      await everyTab(tabs, () => outcomes.save);
      for (const t of tabs) assert.deepEqual(await t.evaluate(() => outcomes.save.ok), true);
      assert.match(fs.readFileSync(file, "utf8"), /saved by tab \d/);

      // Closing the tab that holds the streams hands them to another one.
      const holders = [];
      for (const t of tabs) if ((await t.evaluate(() => openLanes())).length > 0) holders.push(t);
      await holders[0].close();
      tabs.splice(tabs.indexOf(holders[0]), 1);
      await streamsUp();
      await tabs[0].evaluate(() => start("handover", PageLoom.relay('<p id="text">after the handover</p>')));
      await everyTab(tabs.slice(1), () => window.got.some((h) => h.includes("after the handover")));
    } catch (err) {
      await explain(tabs[tabs.length - 1], home, lines)(err);
    } finally {
      for (const t of tabs) await t.close().catch(() => {});
    }
  });
});
