import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { Home, artifacts, explain, launchBrowser, startApp, waitFor, write } from "./lib.mjs";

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

test("the example page saves itself with the button and with Ctrl-S", async () => {
  const url = await waitFor(() => home.urls()[0], "the example URL");
  const page = await browser.context.newPage();
  const consoleLines = [];
  page.on("console", (m) => consoleLines.push(m.text()));
  try {
    await page.goto(url);
    assert.equal(await page.title(), "Welcome to Page Loom");
    assert.equal(await page.textContent("#status"), "Ready.");
    await page.screenshot({ path: path.join(artifacts, "example-page.png") });

    const editable = page.locator("section.card p[contenteditable]").first();
    await editable.click();
    await editable.evaluate((el) => (el.textContent = "Edited in a real browser."));
    await page.click("#save");
    await page.waitForFunction(() => document.getElementById("status").textContent === "Saved to disk.");

    const file = home.file("pageloom/examples/welcome.pageloom");
    const onDisk = fs.readFileSync(file, "utf8");
    assert.match(onDisk, /Edited in a real browser\./);
    assert.doesNotMatch(onDisk, /pageloomtoken=/);
    assert.match(onDisk, /<html pageloomid="[0-9a-f-]{36}"/);
    assert.match(onDisk, /<b id="count"[^>]*>1<\/b>/);
    assert.doesNotMatch(onDisk, /<b id="last"[^>]*>never<\/b>/);
    assert.doesNotMatch(onDisk, /<button[^>]*disabled/);

    await page.keyboard.press("Control+s");
    await waitFor(() => /<b id="count"[^>]*>2<\/b>/.test(fs.readFileSync(file, "utf8")), "the Ctrl-S save");

    await page.reload();
    assert.match(await page.textContent("section.card p"), /Edited in a real browser\./);
    assert.equal(await page.textContent("#count"), "2");

    const token = await page.evaluate(() => document.documentElement.getAttribute("pageloomtoken"));
    const list = await page.evaluate(async (t) => (await fetch(`/_/versions/${t}`)).json(), token);
    assert.equal(list.ok, true);
    assert.equal(list.versions.length, 3, JSON.stringify(list)); // first-open snapshot and two saves
  } catch (err) {
    await explain(page, home, consoleLines)(err);
  }
});

test("a change made by another program is kept as a version and the save warns", async () => {
  const url = home.urls()[0];
  const page = await browser.context.newPage();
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
      async ({ t, names }) => Promise.all(names.map(async (n) => (await fetch(`/_/version/${t}/${n}`)).text())),
      { t: token, names: list.versions.map((v) => v.name) },
    );
    assert.ok(contents.includes(other), "the other program's content is a version");
  } catch (err) {
    await explain(page, home, consoleLines)(err);
  }
});
