import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";
import { Home, artifacts, explain, launchBrowser, openFile, startApp, waitFor, write } from "./lib.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A page, its app and a browser tab, torn down after `body` runs.
async function withApp(setup, body) {
  const home = new Home();
  setup(home);
  const app = await startApp(home);
  const page = await browser.context.newPage();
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
  test(`a stylesheet in a sibling folder after ${name}`, async () => {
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

test("a linked .pageloom file shows the banner and becomes editable once its folder is trusted", async () => {
  await withApp(
    (home) => {
      write(home.file("notes/index.html"), `<!DOCTYPE html><html><body><a id="go" href="/notes/card.pageloom">card</a></body></html>`);
      write(home.file("notes/card.pageloom"), `<!DOCTYPE html><html><body><h1>Card</h1></body></html>`);
    },
    async (home, app, page) => {
      const url = await openFile(home, home.file("notes/index.html"));
      await page.goto(url);
      await Promise.all([page.waitForNavigation(), page.click("#go")]);
      await page.waitForSelector("text=Read-only view. This file was opened from a link.");
      await page.screenshot({ path: path.join(artifacts, "read-only-banner.png") });
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute("pageloomtoken")), null);

      home.answerDialogs("0"); // the trust dialog's "Trust Folder"
      await Promise.all([page.waitForNavigation(), page.click("text=Trust this folder")]);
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

test("a page of another local server can neither read nor save", async () => {
  await withApp(
    (home) => {
      write(home.file("notes/page.html"), `<!DOCTYPE html><html><body>secret</body></html>`);
      write(home.file("notes/style.css"), "p{}");
    },
    async (home, app, page) => {
      const url = await openFile(home, home.file("notes/page.html"));
      const origin = new URL(url).origin;
      const hostile = http.createServer((req, res) => {
        res.setHeader("Content-Type", "text/html");
        res.end("<!DOCTYPE html><html><body>hostile</body></html>");
      });
      await new Promise((r) => hostile.listen(0, "127.0.0.1", r));
      try {
        const logBefore = home.log();
        await page.goto(`http://localhost:${hostile.address().port}/`);
        const results = await page.evaluate(async (target) => {
          const attempt = async (fn) => {
            try {
              return await fn();
            } catch (e) {
              return "failed: " + e.message;
            }
          };
          return {
            read: await attempt(async () => (await fetch(`${target}/notes/page.html`)).text()),
            save: await attempt(async () => (await fetch(`${target}/_/save/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA`, { method: "POST", body: "<html>pwned</html>" })).status),
            saveNoCors: await attempt(async () => (await fetch(`${target}/_/save/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA`, { method: "POST", mode: "no-cors", body: "<html>pwned</html>" })).type),
            stream: await attempt(() => new Promise((resolve) => {
              const es = new EventSource(`${target}/_/live-sync/stream`);
              es.onerror = () => { es.close(); resolve("failed"); };
              es.onmessage = () => { es.close(); resolve("message"); };
            })),
            asset: await attempt(async () => (await fetch(`${target}/notes/style.css`)).text()),
          };
        }, origin);
        for (const [what, outcome] of Object.entries(results)) {
          if (what === "saveNoCors") continue;
          assert.match(String(outcome), /^failed/, `${what}: ${outcome}`);
        }
        assert.equal(fs.readFileSync(home.file("notes/page.html"), "utf8"), `<!DOCTYPE html><html><body>secret</body></html>`);
        // Refused requests never reach the log.
        assert.equal(home.log(), logBefore);
      } finally {
        hostile.close();
      }
    },
  );
});

test("after a restart a tab of a folder without a site shows the recovery page", async () => {
  const home = new Home();
  write(home.file("notes/page.html"), `<!DOCTYPE html><html><body>page</body></html>`);
  let app = await startApp(home);
  const page = await browser.context.newPage();
  try {
    const url = await openFile(home, home.file("notes/page.html"));
    await page.goto(url);
    assert.match(await page.textContent("body"), /page/);
    await app.stop();
    app = await startApp(home);
    await waitFor(() => home.log().includes("Holding remembered port"), "the held port");
    const response = await page.reload();
    assert.equal(response.status(), 404);
    assert.equal(await page.textContent("h1"), "Nothing is open at this address");
    await page.screenshot({ path: path.join(artifacts, "recovery-page.png") });
  } finally {
    await page.close();
    await app.stop();
    home.remove();
  }
});
