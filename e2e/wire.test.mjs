import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { Home, binary, explain, forEachBrowser, launchBrowser, openFile, screenshot, startApp, until, waitFor, write } from "./lib.mjs";

const page = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Build</title><script src="/_/pageloom.js"></script></head>
<body>
<button id="run">Build</button>
<ol id="lines"></ol>
<p id="status"></p>
<script>
  document.getElementById("run").onclick = () => {
    const lines = document.getElementById("lines");
    const status = document.getElementById("status");
    PageLoom.wire.request({ target: "all" }, (frame) => {
      if (frame.type !== "wire/status") return;
      const li = document.createElement("li");
      li.textContent = frame.text;
      lines.appendChild(li);
    }).then((end) => {
      status.textContent = end.type + (end.text ? " " + end.text : "");
    }, (err) => {
      status.textContent = "failed: " + err.message;
    });
  };
</script>
</body></html>
`;

forEachBrowser((b) => {
  let home, app, browser;
  before(async () => {
    home = new Home();
    app = await startApp(home);
    browser = await launchBrowser(b);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    home?.remove();
  });

  test(`${b.name}: a page's request runs a command through wire serve and shows its lines as they arrive`, async () => {
    const file = home.file("projects/notes.html");
    write(file, page);
    const script = home.file("projects/build.sh");
    // The command holds after its first line until the test lets it go on.
    const goOn = home.file("projects/go-on");
    write(
      script,
      `#!/bin/sh\nread -r request\necho "compiling"\nwhile [ ! -e "${goOn}" ]; do sleep 0.05; done\necho "linking"\necho "built $PAGELOOM_WIRE_ID"\n`,
    );
    fs.chmodSync(script, 0o755);
    const url = await openFile(home, file);

    const serve = spawn(binary, ["wire", "serve", "notes.html", "--", "./build.sh"], {
      cwd: path.dirname(file),
      env: { ...process.env, HOME: home.dir, XDG_CONFIG_HOME: "" },
      stdio: ["ignore", "ignore", "pipe"],
    });
    let serveErr = "";
    serve.stderr.on("data", (d) => (serveErr += d));
    const serveExit = new Promise((resolve) => serve.on("exit", (code) => resolve(code)));
    await waitFor(() => serveErr.includes("[wire] attached as handler"), "wire serve to attach");

    const lines = [];
    const tab = await browser.newPage();
    tab.on("console", (m) => lines.push(m.text()));
    try {
      await tab.goto(url);
      await tab.click("#run");
      // The first line shows while the command is still running.
      await until(tab, () => document.querySelectorAll("#lines li").length >= 1);
      assert.equal(await tab.evaluate(() => document.getElementById("status").textContent), "");
      write(goOn, "");
      await until(tab, () => document.getElementById("status").textContent !== "");
      const shown = await tab.evaluate(() => Array.from(document.querySelectorAll("#lines li"), (li) => li.textContent));
      assert.equal(shown.length, 3);
      assert.deepEqual(shown.slice(0, 2), ["compiling", "linking"]);
      assert.match(shown[2], /^built req-[0-9a-f]{24}$/);
      assert.equal(await tab.evaluate(() => document.getElementById("status").textContent), "wire/done");
      await screenshot(tab, browser, "wire-build");
    } catch (err) {
      await explain(tab, home, lines)(err);
    } finally {
      await tab.close();
      serve.kill("SIGTERM");
      assert.equal(await serveExit, 0);
    }
  });
});
