// A page's history view: its versions listed, a preview that runs no script
// and loads nothing, the diff of two versions, restore, all by keyboard; and
// `pageloom --history FILE`, which opens it.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { Home, appEnv, binary, explain, forEachBrowser, launchBrowser, openFile, screenshot, startApp, until, waitFor, write } from "./lib.mjs";

// Each version of the page differs in one word of one line; its script
// would tell the page around it that it ran, and its image would be a
// request to the server.
const versionOf = (word) =>
  "<!doctype html>\n<html><head><title>Plans</title></head><body>\n" +
  "<h1>Plans</h1>\n<p>Buy bread and milk.</p>\n" +
  `<p>Meet Ana on ${word} at noon.</p>\n<p>Call the plumber.</p>\n` +
  '<img src="/notes/beacon.png" alt="">\n' +
  "<script>document.documentElement.setAttribute('data-ran', 'yes'); try { parent.postMessage('script ran', '*'); } catch (e) {}</script>\n" +
  "</body></html>\n";

forEachBrowser((b) => {
  let home, app, browser;
  before(async () => {
    home = new Home();
    write(home.file("notes/plans.html"), versionOf("Monday"));
    app = await startApp(home);
    browser = await launchBrowser(b);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    home?.remove();
  });

  test(`${b.name}: the history view lists, previews, compares and restores, by keyboard`, async () => {
    const file = home.file("notes/plans.html");
    const url = await openFile(home, file);
    const page = await browser.newPage();
    const consoleLines = [];
    page.on("console", (m) => consoleLines.push(m.text()));
    try {
      await page.setViewport({ width: 1280, height: 860 });
      // Two saves after the first open: Monday, Tuesday, Wednesday.
      await page.goto(url);
      const token = await page.evaluate(() => document.documentElement.getAttribute("pageloomtoken"));
      for (const word of ["Tuesday", "Wednesday"]) {
        const status = await page.evaluate(async (t, body) =>
          (await fetch(`/_/save/${t}`, { method: "POST", headers: { "Content-Type": "text/html" }, body })).status, token, versionOf(word));
        assert.equal(status, 200);
      }

      // pageloom --history FILE opens the view of the running Page Loom.
      const before = home.urls().length;
      const child = spawn(binary, ["--history", file], { env: appEnv(home), stdio: "ignore" });
      assert.equal(await new Promise((resolve) => child.on("exit", resolve)), 0);
      const historyURL = await waitFor(() => home.urls().length > before && home.urls().at(-1), "the history URL");
      assert.equal(historyURL, new URL(url).origin + "/_/history/" + token);
      assert.doesNotMatch(home.log(), new RegExp(token));

      // The page itself loaded its image; the previews must not.
      const beacons = () => home.log().split("beacon.png").length;
      await waitFor(() => home.log().includes("GET /notes/beacon.png"), "the page's own image request in the log");
      const beaconsBefore = beacons();
      await page.goto(historyURL);
      await page.evaluate(() => window.addEventListener("message", (e) => { window.previewSaid = String(e.data); }));
      await until(page, () => document.querySelectorAll('ul[aria-label="Versions"] > li[data-name]').length === 3);
      const names = await page.$$eval('ul[aria-label="Versions"] > li', (lis) => lis.map((li) => li.getAttribute("data-name")));
      assert.match(await page.$eval("#summary", (e) => e.textContent), /^3 versions, .* in this file's history; .* in all histories\.$/);
      for (const label of ["Preview", "Compare", "Restore", "Download"]) {
        assert.equal(await page.$$eval('ul[aria-label="Versions"] > li', (lis, l) =>
          lis.filter((li) => [...li.querySelectorAll("button, a")].some((c) => c.textContent === l)).length, label), 3, label);
      }
      await screenshot(page, browser, "history-light");

      // Preview of the oldest, by keyboard: its script does not run and its
      // image is not fetched.
      await page.focus(`li[data-name="${names[2]}"] button[data-action="preview"]`);
      await page.keyboard.press("Enter");
      await until(page, () => document.querySelector("iframe#preview")?.getAttribute("data-loaded") === "yes");
      assert.equal(await page.$eval("iframe#preview", (f) => f.getAttribute("sandbox")), "");
      assert.equal(await page.evaluate(() => window.previewSaid ?? "nothing"), "nothing");
      await screenshot(page, browser, "history-preview");

      // The newest against the oldest: the changed line, the changed word marked.
      await page.select("#base", names[2]);
      await page.focus(`li[data-name="${names[0]}"] button[data-action="compare"]`);
      await page.keyboard.press("Enter");
      await until(page, () => document.querySelector("#diff"));
      const diff = await page.$eval("#diff", (d) => ({
        del: [...d.querySelectorAll(".del")].map((e) => e.textContent),
        add: [...d.querySelectorAll(".add")].map((e) => e.textContent),
        ins: [...d.querySelectorAll("ins")].map((e) => e.textContent),
        removed: [...d.querySelectorAll("del")].map((e) => e.textContent),
      }));
      assert.deepEqual(diff.del, ["- <p>Meet Ana on Monday at noon."]);
      assert.deepEqual(diff.add, ["+ <p>Meet Ana on Wednesday at noon."]);
      assert.deepEqual(diff.ins, ["Wednesday"]);
      assert.deepEqual(diff.removed, ["Monday"]);
      assert.match(await page.$eval("#view-note", (e) => e.textContent), /split into lines at its tags/);
      await screenshot(page, browser, "history-diff");

      // Another program writes the file; restoring the oldest by keyboard
      // asks first, then keeps that content as a new version and writes the
      // oldest back.
      write(file, versionOf("Friday"));
      await page.focus(`li[data-name="${names[2]}"] button[data-action="restore"]`);
      await page.keyboard.press("Enter");
      await until(page, () => document.getElementById("confirm-restore").open);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Restore");
      await page.keyboard.press("Enter");
      await until(page, () => /was restored/.test(document.getElementById("status").textContent));
      await until(page, () => document.querySelectorAll('ul[aria-label="Versions"] > li[data-name]').length === 4);
      assert.equal(fs.readFileSync(file, "utf8"), versionOf("Monday"));
      // Each version says why it exists.
      assert.deepEqual(await page.$$eval('ul[aria-label="Versions"] > li .why', (w) => w.map((e) => e.textContent)),
        ["Kept before a restore", "Saved", "Saved", "First opened"]);
      const newest = await page.$eval('ul[aria-label="Versions"] > li', (li) => li.getAttribute("data-name"));
      assert.equal(await page.evaluate(async (t, n) => (await fetch(`/_/version/${t}/${encodeURIComponent(n)}`)).text(), token, newest),
        versionOf("Friday"));

      try {
        await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "dark" }]);
        await screenshot(page, browser, "history-dark");
      } catch {
        // Not every browser's driver emulates the colour scheme.
      }
      assert.equal(beacons(), beaconsBefore);
    } catch (err) {
      await explain(page, home, consoleLines)(err);
    } finally {
      await page.close();
    }
  });
});
