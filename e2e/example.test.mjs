import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { Home, explain, forEachBrowser, launchBrowser, screenshot, startApp, text, until, waitFor, write } from "./lib.mjs";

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

  test(`${b.name}: the example page saves itself with the button and with Ctrl-S`, async () => {
    const url = await waitFor(() => home.urls()[0], "the example URL");
    const page = await browser.newPage();
    const consoleLines = [];
    page.on("console", (m) => consoleLines.push(m.text()));
    try {
      await page.goto(url);
      assert.equal(await page.title(), "Welcome to Page Loom");
      assert.equal(await text(page, "#status"), "Ready.");
      await screenshot(page, browser, "example-page");

      await page.click("section.card p[contenteditable]");
      await page.$eval("section.card p[contenteditable]", (el) => (el.textContent = "Edited in a real browser."));
      await page.click("#save");
      await until(page, () => document.getElementById("status").textContent === "Saved to disk.");

      const file = home.file("pageloom/examples/welcome.pageloom");
      const onDisk = fs.readFileSync(file, "utf8");
      assert.match(onDisk, /Edited in a real browser\./);
      assert.doesNotMatch(onDisk, /pageloomtoken=/);
      assert.match(onDisk, /<html pageloomid="[0-9a-f-]{36}"/);
      assert.match(onDisk, /<b id="count"[^>]*>1<\/b>/);
      assert.doesNotMatch(onDisk, /<b id="last"[^>]*>never<\/b>/);
      assert.doesNotMatch(onDisk, /<button[^>]*disabled/);

      await page.keyboard.down("Control");
      await page.keyboard.press("s");
      await page.keyboard.up("Control");
      await waitFor(() => /<b id="count"[^>]*>2<\/b>/.test(fs.readFileSync(file, "utf8")), "the Ctrl-S save");

      await page.reload();
      assert.match(await text(page, "section.card p"), /Edited in a real browser\./);
      assert.equal(await text(page, "#count"), "2");

      const token = await page.evaluate(() => document.documentElement.getAttribute("pageloomtoken"));
      const list = await page.evaluate(async (t) => (await fetch(`/_/versions/${t}`)).json(), token);
      assert.equal(list.ok, true);
      assert.equal(list.versions.length, 3, JSON.stringify(list)); // first-open snapshot and two saves
    } catch (err) {
      await explain(page, home, consoleLines)(err);
    } finally {
      await page.close();
    }
  });

  test(`${b.name}: a change made by another program is kept as a version and the save warns`, async () => {
    const url = home.urls()[0];
    const page = await browser.newPage();
    const consoleLines = [];
    page.on("console", (m) => consoleLines.push(m.text()));
    try {
      await page.goto(url);
      const file = home.file("pageloom/examples/welcome.pageloom");
      const other = "<!DOCTYPE html><html><body><p>Written by another program.</p></body></html>";
      write(file, other);
      const token = await page.evaluate(() => document.documentElement.getAttribute("pageloomtoken"));
      const answer = await page.evaluate(async (t) => {
        const r = await fetch(`/_/save/${t}`, {
          method: "POST",
          headers: { "Content-Type": "text/html" },
          body: "<!DOCTYPE html>\n" + document.documentElement.outerHTML,
        });
        return r.json();
      }, token);
      assert.equal(answer.ok, true);
      assert.equal(answer.msgType, "warning");
      assert.match(answer.msg, /had been changed outside this tab/);
      const list = await page.evaluate(async (t) => (await fetch(`/_/versions/${t}`)).json(), token);
      const contents = await page.evaluate(
        async (t, names) => Promise.all(names.map(async (n) => (await fetch(`/_/version/${t}/${n}`)).text())),
        token,
        list.versions.map((v) => v.name),
      );
      assert.ok(contents.includes(other), "the other program's content is a version");
    } catch (err) {
      await explain(page, home, consoleLines)(err);
    } finally {
      await page.close();
    }
  });
});
