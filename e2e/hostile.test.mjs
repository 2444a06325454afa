// Pages that are not the user's page try to read, include or write a site's
// files: a page of another local server, and a page of another Page Loom
// site (another folder, another port). Every port of 127.0.0.1 is the same
// "site" to the browser, so only the server's own checks stand in the way.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import { after, before, test } from "node:test";
import { Home, explain, launchBrowser, openFile, startApp, write } from "./lib.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const secret = `<!DOCTYPE html><html><head><link rel="stylesheet" href="style.css"></head><body><p>secret</p></body></html>`;

// Everything a hostile page can try from the browser against `target` (the
// victim site's origin), with the victim's own token copied into the requests.
async function attack(page, target, token, pageURL) {
  return page.evaluate(
    async ({ target, token, pageURL }) => {
      const attempt = async (fn) => {
        try {
          return String(await fn());
        } catch (e) {
          return "failed: " + e.message;
        }
      };
      const saveURL = `${target}/_/save/${token}`;
      const stream = (url) =>
        new Promise((resolve) => {
          const es = new EventSource(url);
          const done = (what) => {
            es.close();
            resolve(what);
          };
          es.onerror = () => done("failed");
          es.onmessage = () => done("message");
          setTimeout(() => done("failed: nothing"), 3000);
        });
      const include = (tag, attrs) =>
        new Promise((resolve) => {
          const el = document.createElement(tag);
          Object.assign(el, attrs);
          el.onload = () => resolve("loaded");
          el.onerror = () => resolve("failed");
          document.head.appendChild(el);
        });
      const results = {};
      results.readPage = await attempt(async () => (await fetch(`${target}/notes/page.html`)).text());
      results.readAsset = await attempt(async () => (await fetch(`${target}/notes/app.js`)).text());
      results.save = await attempt(async () => (await fetch(saveURL, { method: "POST", body: "<html>pwned by fetch</html>" })).status);
      results.saveNoCors = await attempt(async () => {
        await fetch(saveURL, { method: "POST", mode: "no-cors", body: "<html>pwned by no-cors</html>" });
        return "failed: opaque";
      });
      results.formPost = await attempt(
        () =>
          new Promise((resolve) => {
            const frame = document.createElement("iframe");
            frame.name = "sink";
            document.body.appendChild(frame);
            const form = document.createElement("form");
            form.method = "POST";
            form.action = saveURL;
            form.target = "sink";
            form.enctype = "text/plain";
            const field = document.createElement("input");
            field.name = "<html>pwned by form</html><!--";
            field.value = "-->";
            form.appendChild(field);
            document.body.appendChild(form);
            frame.onload = () => resolve("failed: posted");
            form.submit();
            setTimeout(() => resolve("failed: posted"), 3000);
          }),
      );
      results.relay = await attempt(async () =>
        (await fetch(`${target}/_/live-sync/save`, {
          method: "POST",
          mode: "no-cors",
          headers: { "Content-Type": "text/plain" },
          body: JSON.stringify({ html: "<p>pwned</p>", sender: "x", "page-url": pageURL }),
        })) && "failed: opaque",
      );
      results.liveSyncStream = await attempt(() => stream(`${target}/_/live-sync/stream?page-url=${encodeURIComponent(pageURL)}`));
      results.wireStream = await attempt(() => stream(`${target}/_/wire/subscribe?page-url=${encodeURIComponent(pageURL)}`));
      results.wireSend = await attempt(async () => {
        await fetch(`${target}/_/wire/send?page-url=${encodeURIComponent(pageURL)}`, {
          method: "POST",
          mode: "no-cors",
          headers: { "Content-Type": "text/plain" },
          body: JSON.stringify({ v: 1, type: "wire/request", id: "x", payload: {} }),
        });
        return "failed: opaque";
      });
      results.scriptAsset = await attempt(async () => {
        const loaded = await include("script", { src: `${target}/notes/app.js` });
        return window.stolen ? "read " + window.stolen : loaded === "loaded" ? "failed: loaded without running" : loaded;
      });
      results.scriptPage = await attempt(() => include("script", { src: `${target}/notes/page.html` }));
      results.stylesheet = await attempt(async () => {
        await include("link", { rel: "stylesheet", href: `${target}/notes/style.css` });
        const p = document.createElement("p");
        p.className = "marked";
        document.body.appendChild(p);
        const color = getComputedStyle(p).color;
        return color === "rgb(255, 0, 0)" ? "applied" : "failed: not applied";
      });
      return results;
    },
    { target, token, pageURL },
  );
}

// The victim's page, its stylesheet and script, and a second folder whose
// page is the hostile one of "another Page Loom site".
function setup(home) {
  write(home.file("notes/page.html"), secret);
  write(home.file("notes/style.css"), ".marked { color: rgb(255, 0, 0) }");
  write(home.file("notes/app.js"), "window.stolen = 'the notes script';");
  write(home.file("elsewhere/evil.html"), `<!DOCTYPE html><html><body>another folder</body></html>`);
}

for (const attacker of ["another local server", "another Page Loom site"]) {
  test(`a page of ${attacker} can neither read, include nor write a site's files`, async () => {
    const home = new Home();
    setup(home);
    const app = await startApp(home);
    const page = await browser.context.newPage();
    const consoleLines = [];
    page.on("console", (m) => consoleLines.push(m.text()));
    let hostile;
    try {
      const url = await openFile(home, home.file("notes/page.html"));
      const origin = new URL(url).origin;
      // The token, as if it had leaked to the attacker.
      const served = await (await fetch(url)).text();
      const token = /pageloomtoken="([^"]+)"/.exec(served)[1];
      let attackerURL;
      if (attacker === "another local server") {
        hostile = http.createServer((req, res) => {
          res.setHeader("Content-Type", "text/html");
          res.end("<!DOCTYPE html><html><head></head><body>hostile</body></html>");
        });
        await new Promise((r) => hostile.listen(0, "127.0.0.1", r));
        attackerURL = `http://127.0.0.1:${hostile.address().port}/`;
      } else {
        attackerURL = await openFile(home, home.file("elsewhere/evil.html"));
        assert.notEqual(new URL(attackerURL).origin, origin, "the other folder has its own site");
      }
      await page.goto(attackerURL);
      const results = await attack(page, origin, token, url);
      if (process.env.PAGELOOM_E2E_VERBOSE) console.log(attacker, results);
      for (const [what, outcome] of Object.entries(results)) {
        assert.match(outcome, /^failed/, `${what}: ${outcome}`);
      }
      assert.equal(fs.readFileSync(home.file("notes/page.html"), "utf8"), secret);
      assert.doesNotMatch(home.dialogs(), /notes/, "no dialog names the victim's folder");

      // A request that reaches the port under a name of the attacker's (DNS
      // rebinding: the browser thinks it talks to the attacker's host).
      for (const [method, target] of [
        ["GET", "/notes/page.html"],
        ["POST", `/_/save/${token}`],
      ]) {
        const status = await new Promise((resolve, reject) => {
          const req = http.request(
            { host: "127.0.0.1", port: new URL(origin).port, method, path: target, headers: { Host: `rebound.example:${new URL(origin).port}`, "Sec-Fetch-Site": "same-origin" } },
            (res) => {
              res.resume();
              resolve(res.statusCode);
            },
          );
          req.on("error", reject);
          req.end(method === "POST" ? "<html>pwned by rebinding</html>" : undefined);
        });
        assert.ok(status >= 400, `${method} ${target} with a foreign Host answered ${status}`);
      }
      assert.equal(fs.readFileSync(home.file("notes/page.html"), "utf8"), secret);
    } catch (err) {
      await explain(page, home, consoleLines)(err);
    } finally {
      hostile?.close();
      await page.close();
      await app.stop();
      home.remove();
    }
  });
}
