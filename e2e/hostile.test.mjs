// Pages that are not the user's page try to read, include or write a site's
// files: a page of another local server, and a page of another Page Loom
// site (another folder, another port). Every port of 127.0.0.1 is the same
// "site" to the browser, so only the server's own checks stand in the way;
// a page of a server reached as localhost is another site altogether.
// Browsers differ in what they send and in what they let the page see, so
// each attempt is judged twice: the page learns nothing, and Page Loom's own
// answer, as it came off the wire, is the one expected.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import { after, before, test } from "node:test";
import { Home, explain, forEachBrowser, launchBrowser, openFile, recordAnswers, startApp, write } from "./lib.mjs";

const secret = `<!DOCTYPE html><html><head><link rel="stylesheet" href="style.css"></head><body><p>secret</p></body></html>`;

// Helpers the attempts below use inside the hostile page. Each attempt asks
// for its own URL, so that no answer comes from the browser's cache.
const helpers = () => {
  window.stream = (url) =>
    new Promise((resolve) => {
      const es = new EventSource(url);
      const done = (what) => {
        es.close();
        resolve(what);
      };
      es.onerror = () => done("failed");
      es.onopen = () => done("opened");
    });
  window.include = (tag, attrs) =>
    new Promise((resolve) => {
      const el = document.createElement(tag);
      Object.assign(el, attrs);
      el.onload = () => resolve("loaded");
      el.onerror = () => resolve("failed");
      document.head.appendChild(el);
    });
};

// Everything a hostile page can try from the browser against `target` (the
// victim site's origin) with the victim's own token: what it tries (run in
// the page, giving what the page got to see; anything but "failed..." is a
// leak), the request it makes, and the status the site answers it with when
// the page is of the same site (a read is answered and the browser must
// withhold it: the answer only ever names this origin) and when it is of
// another site.
const attempts = [
  {
    name: "readPage",
    request: ["GET", "/notes/page.html"],
    sameSite: 200,
    run: async ({ target }) => (await fetch(`${target}/notes/page.html?read`)).text(),
  },
  {
    name: "readAsset",
    request: ["GET", "/notes/app.js"],
    sameSite: 200,
    run: async ({ target }) => (await fetch(`${target}/notes/app.js?read`)).text(),
  },
  {
    name: "save",
    request: ["POST", "/_/save/"],
    sameSite: 403,
    run: async ({ target, token }) => (await fetch(`${target}/_/save/${token}`, { method: "POST", body: "<html>pwned by fetch</html>" })).status,
  },
  {
    name: "saveNoCors",
    request: ["POST", "/_/save/"],
    sameSite: 403,
    run: async ({ target, token }) => {
      await fetch(`${target}/_/save/${token}`, { method: "POST", mode: "no-cors", body: "<html>pwned by no-cors</html>" });
      return "failed: opaque";
    },
  },
  {
    name: "formPost",
    request: ["POST", "/_/save/"],
    sameSite: 403,
    run: ({ target, token }) =>
      new Promise((resolve) => {
        const frame = document.createElement("iframe");
        frame.name = "sink";
        document.body.appendChild(frame);
        const form = document.createElement("form");
        form.method = "POST";
        form.action = `${target}/_/save/${token}`;
        form.target = "sink";
        form.enctype = "text/plain";
        const field = document.createElement("input");
        field.name = "<html>pwned by form</html><!--";
        field.value = "-->";
        form.appendChild(field);
        document.body.appendChild(form);
        // The page cannot see how it went; the answer below tells.
        frame.onload = () => resolve("failed: posted");
        form.submit();
      }),
  },
  {
    name: "relay",
    request: ["POST", "/_/live-sync/save"],
    sameSite: 403,
    run: async ({ target, pageURL }) => {
      await fetch(`${target}/_/live-sync/save`, {
        method: "POST",
        mode: "no-cors",
        headers: { "Content-Type": "text/plain" },
        body: JSON.stringify({ html: "<p>pwned</p>", sender: "x", "page-url": pageURL }),
      });
      return "failed: opaque";
    },
  },
  {
    name: "liveSyncStream",
    request: ["GET", "/_/live-sync/stream"],
    sameSite: 403,
    run: ({ target, pageURL }) => stream(`${target}/_/live-sync/stream?page-url=${encodeURIComponent(pageURL)}`),
  },
  {
    name: "wireStream",
    request: ["GET", "/_/wire/subscribe"],
    sameSite: 403,
    run: ({ target, pageURL }) => stream(`${target}/_/wire/subscribe?page-url=${encodeURIComponent(pageURL)}`),
  },
  {
    name: "wireSend",
    request: ["POST", "/_/wire/send"],
    sameSite: 403,
    run: async ({ target, pageURL }) => {
      await fetch(`${target}/_/wire/send?page-url=${encodeURIComponent(pageURL)}`, {
        method: "POST",
        mode: "no-cors",
        headers: { "Content-Type": "text/plain" },
        body: JSON.stringify({ v: 1, type: "wire/request", id: "x", payload: {} }),
      });
      return "failed: opaque";
    },
  },
  {
    name: "scriptAsset",
    request: ["GET", "/notes/app.js"],
    sameSite: 200,
    run: async ({ target }) => {
      const loaded = await include("script", { src: `${target}/notes/app.js?script` });
      return window.stolen ? "read " + window.stolen : loaded === "loaded" ? "failed: loaded without running" : loaded;
    },
  },
  {
    name: "moduleScript",
    request: ["GET", "/notes/app.js"],
    sameSite: 200,
    run: async ({ target }) => {
      const loaded = await include("script", { type: "module", src: `${target}/notes/app.js?module` });
      return window.stolen ? "read " + window.stolen : loaded === "loaded" ? "failed: loaded without running" : loaded;
    },
  },
  {
    name: "scriptPage",
    request: ["GET", "/notes/page.html"],
    sameSite: 200,
    run: ({ target }) => include("script", { src: `${target}/notes/page.html?script` }),
  },
  {
    name: "stylesheet",
    request: ["GET", "/notes/style.css"],
    sameSite: 200,
    run: async ({ target }) => {
      await include("link", { rel: "stylesheet", href: `${target}/notes/style.css?link` });
      const p = document.createElement("p");
      p.className = "marked";
      document.body.appendChild(p);
      return getComputedStyle(p).color === "rgb(255, 0, 0)" ? "applied" : "failed: not applied";
    },
  },
  {
    // The page shows in the frame, but the hostile page cannot look into
    // it, and what was served there carries no token (checked below).
    name: "framedPage",
    request: ["GET", "/notes/page.html"],
    sameSite: 200,
    run: async ({ target }) => {
      await include("iframe", { src: `${target}/notes/page.html?framed` });
      try {
        return "read " + document.querySelector("iframe:last-of-type").contentDocument.body.textContent;
      } catch (e) {
        return "failed: " + e.message;
      }
    },
  },
];

// The victim's page, its stylesheet and script, and a second folder whose
// page is the hostile one of "another Page Loom site".
function setup(home) {
  write(home.file("notes/page.html"), secret);
  write(home.file("notes/style.css"), ".marked { color: rgb(255, 0, 0) }");
  write(home.file("notes/app.js"), "window.stolen = 'the notes script';");
  write(home.file("elsewhere/evil.html"), `<!DOCTYPE html><html><body>another folder</body></html>`);
}

// A local server of the attacker's, serving an empty page.
async function hostileServer() {
  const server = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end("<!DOCTYPE html><html><head></head><body>hostile</body></html>");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return server;
}

forEachBrowser((b) => {
  let browser;
  before(async () => {
    browser = await launchBrowser(b);
  });
  after(async () => {
    await browser?.close();
  });

  for (const attacker of ["another local server", "another Page Loom site", "another site on localhost"]) {
    test(`${b.name}: a page of ${attacker} can neither read, include nor write a site's files`, async () => {
      const home = new Home();
      setup(home);
      const app = await startApp(home);
      const page = await browser.newPage();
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
        if (attacker === "another Page Loom site") {
          attackerURL = await openFile(home, home.file("elsewhere/evil.html"));
          assert.notEqual(new URL(attackerURL).origin, origin, "the other folder has its own site");
        } else {
          hostile = await hostileServer();
          const name = attacker === "another site on localhost" ? "localhost" : "127.0.0.1";
          attackerURL = `http://${name}:${hostile.address().port}/`;
        }
        const sameSite = attacker !== "another site on localhost";
        await page.goto(attackerURL);
        await page.evaluate(helpers);
        const answers = await recordAnswers(page, browser, origin);
        const logBefore = home.log();

        const results = {};
        for (const a of attempts) {
          const from = answers.count();
          const outcome = String(await page.evaluate(a.run, { target: origin, token, pageURL: url }).catch((e) => "failed: " + e.message));
          const answer = await answers.next(from, ...a.request);
          results[a.name] = { outcome, status: answer.status };
          assert.match(outcome, /^failed/, `${a.name}: the page got ${outcome}`);
          assert.equal(answer.status, sameSite ? a.sameSite : 403, `${a.name}: Page Loom answered ${answer.status}`);
          assert.equal(answer.headers["cross-origin-resource-policy"], "same-origin", `${a.name}: ${JSON.stringify(answer.headers)}`);
          assert.equal(answer.headers["access-control-allow-origin"], undefined, `${a.name}: ${JSON.stringify(answer.headers)}`);
        }
        if (process.env.PAGELOOM_E2E_VERBOSE) console.log(b.name, attacker, results);
        const framed = page.frames().find((f) => f.url().startsWith(`${origin}/notes/page.html?framed`));
        assert.equal(await framed.evaluate(() => document.documentElement.getAttribute("pageloomtoken")), null,
          "a framed page carries no token");
        assert.equal(fs.readFileSync(home.file("notes/page.html"), "utf8"), secret);
        assert.doesNotMatch(home.dialogs(), /notes/, "no dialog names the victim's folder");
        // Another site's requests are refused before they are logged.
        if (!sameSite) assert.equal(home.log(), logBefore);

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
});
