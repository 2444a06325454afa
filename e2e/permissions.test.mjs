import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { Home, explain, forEachBrowser, launchBrowser, openFile, screenshot, startApp, text, waitFor, write } from "./lib.mjs";

forEachBrowser((b) => {
  let browser;
  before(async () => {
    browser = await launchBrowser(b);
  });
  after(async () => {
    await browser?.close();
  });

  // A page, its app and a browser tab, torn down after `body` runs.
  async function withApp(setup, body) {
    const home = new Home();
    setup(home);
    const app = await startApp(home);
    const page = await browser.newPage();
    const consoleLines = [];
    page.on("console", (m) => consoleLines.push(m.text()));
    try {
      await body(home, app, page);
    } catch (err) {
      await explain(page, home, consoleLines)(err);
    } finally {
      await page.close();
      await app.stop();
      home.remove();
    }
  }

  const styled = `<!DOCTYPE html><html><head><link rel="stylesheet" href="/sib/style.css"></head>
  <body><p id="p">styled?</p></body></html>`;

  for (const [name, answer, applies] of [
    ["Allow Once", "0", true],
    ["Deny", "1", false],
  ]) {
    test(`${b.name}: a stylesheet in a sibling folder after ${name}`, async () => {
      await withApp(
        (home) => {
          write(home.file("site/index.html"), styled);
          write(home.file("sib/style.css"), "#p { color: rgb(255, 0, 0); }");
        },
        async (home, app, page) => {
          home.answerDialogs(answer);
          const url = await openFile(home, home.file("site/index.html"));
          await page.goto(url);
          await waitFor(() => home.log().includes("GET /sib/style.css "), "the stylesheet request");
          const color = await page.evaluate(() => getComputedStyle(document.getElementById("p")).color);
          assert.match(home.dialogs(), /is trying to read files in:/);
          // The same request again from the page: answered from the decision just made.
          const again = await page.evaluate(async () => {
            const r = await fetch("/sib/style.css");
            return { status: r.status, error: r.headers.get("X-PageLoom-Error") };
          });
          if (applies) {
            assert.equal(again.status, 200);
            assert.equal(color, "rgb(255, 0, 0)");
          } else {
            assert.match(home.log(), /GET \/sib\/style\.css 403 /);
            assert.deepEqual(again, { status: 403, error: "read-access-required" });
            assert.notEqual(color, "rgb(255, 0, 0)");
          }
        },
      );
    });
  }

  test(`${b.name}: a linked .pageloom file shows the banner and becomes editable once its folder is trusted`, async () => {
    await withApp(
      (home) => {
        write(home.file("notes/index.html"), `<!DOCTYPE html><html><body><a id="go" href="/notes/card.pageloom">card</a></body></html>`);
        write(home.file("notes/card.pageloom"), `<!DOCTYPE html><html><body><h1>Card</h1></body></html>`);
      },
      async (home, app, page) => {
        const url = await openFile(home, home.file("notes/index.html"));
        await page.goto(url);
        await Promise.all([page.waitForNavigation(), page.click("#go")]);
        await page.waitForSelector("::-p-text(Read-only view. This file was opened from a link.)");
        await screenshot(page, browser, "read-only-banner");
        assert.equal(await page.evaluate(() => document.documentElement.getAttribute("pageloomtoken")), null);

        home.answerDialogs("0"); // the trust dialog's "Trust Folder"
        await Promise.all([page.waitForNavigation(), page.click("::-p-text(Trust this folder)")]);
        const token = await waitFor(
          () => page.evaluate(() => document.documentElement.getAttribute("pageloomtoken")),
          "the editable page",
        );
        assert.match(home.dialogs(), /You reached this file from a link rather than opening it yourself\./);
        const answer = await page.evaluate(async (t) => {
          const r = await fetch(`/_/save/${t}`, { method: "POST", headers: { "Content-Type": "text/html" }, body: "<!DOCTYPE html><html><body><h1>Saved card</h1></body></html>" });
          return r.json();
        }, token);
        assert.equal(answer.ok, true);
        assert.match(fs.readFileSync(home.file("notes/card.pageloom"), "utf8"), /Saved card/);
        const config = fs.readFileSync(home.file(".config/pageloom/config.json"), "utf8");
        assert.match(config, new RegExp(`"path": "${home.file("notes")}"`));
      },
    );
  });

  test(`${b.name}: after a restart a tab of a folder without a site shows the recovery page`, async () => {
    const home = new Home();
    write(home.file("notes/page.html"), `<!DOCTYPE html><html><body>page</body></html>`);
    let app = await startApp(home);
    const page = await browser.newPage();
    try {
      const url = await openFile(home, home.file("notes/page.html"));
      await page.goto(url);
      assert.match(await text(page, "body"), /page/);
      await app.stop();
      app = await startApp(home);
      await waitFor(() => home.log().includes("Holding remembered port"), "the held port");
      const response = await page.reload();
      assert.equal(response.status(), 404);
      assert.equal(await text(page, "h1"), "Nothing is open at this address");
      await screenshot(page, browser, "recovery-page");
    } finally {
      await page.close();
      await app.stop();
      home.remove();
    }
  });
});
