// The welcome page written to ~/pageloom/examples/welcome.pageloom: a small
// self-contained page that edits and saves itself.
#pragma once

#include <string_view>

namespace pageloom::app {

inline constexpr std::string_view kExamplePage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Welcome to Page Loom</title>
<style>
  :root { color-scheme: dark; }
  body { margin: 0; background: #111318; color: #e8e9ed; font: 16px/1.55 -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif; }
  main { max-width: 720px; margin: 0 auto; padding: 48px 20px 120px; }
  h1 { font-size: 34px; margin: 0 0 6px; letter-spacing: -0.02em; }
  .sub { color: #9aa0ad; margin: 0 0 32px; }
  .sub code { color: #c9cdd6; }
  .card { background: #1b1e26; border: 1px solid #2a2e39; border-radius: 14px; padding: 20px 22px; margin: 0 0 18px; }
  .card h2 { font-size: 18px; margin: 0 0 10px; }
  [contenteditable] { outline: none; border-radius: 8px; padding: 2px 4px; margin: -2px -4px; }
  [contenteditable]:focus { background: #232735; box-shadow: 0 0 0 2px #3d6df2; }
  ul { margin: 0; padding-left: 22px; }
  li { margin: 4px 0; }
  .stats { display: flex; gap: 28px; }
  .stat b { display: block; font-size: 26px; }
  .stat span { color: #9aa0ad; font-size: 13px; }
  .bar { position: fixed; left: 0; right: 0; bottom: 0; background: rgba(17,19,24,0.94); border-top: 1px solid #2a2e39; }
  .bar div { max-width: 720px; margin: 0 auto; padding: 12px 20px; display: flex; align-items: center; gap: 14px; }
  button { background: #3d6df2; color: #fff; border: 0; border-radius: 9px; padding: 9px 18px; font: inherit; font-size: 15px; font-weight: 600; cursor: pointer; }
  button:disabled { opacity: 0.6; cursor: default; }
  #status { flex: 1; color: #c9cdd6; }
  #status.ok { color: #6fd08c; }
  #status.error { color: #ff7b72; }
  kbd { color: #9aa0ad; font: 13px ui-monospace, monospace; }
</style>
</head>
<body>
<main>
  <h1>Welcome to Page Loom</h1>
  <p class="sub">This page lives in <code>~/pageloom/examples/welcome.pageloom</code> in your home folder.</p>

  <section class="card">
    <h2>A page that saves itself</h2>
    <p contenteditable="true">Click this text and change it. When you save, the page sends its own HTML back to Page Loom, which writes it into the file it came from and keeps the earlier version in Backups. Nothing you write is lost.</p>
  </section>

  <section class="card">
    <h2>Things to try</h2>
    <ul contenteditable="true">
      <li>Edit any text on this page, then press Save.</li>
      <li>Close the tab and open the file again: your edits are still here.</li>
      <li>View the page source: it is plain HTML you can keep anywhere.</li>
    </ul>
  </section>

  <section class="card">
    <h2>Your own pages</h2>
    <p contenteditable="true">Open any .html or .pageloom file in your home folder with Page Loom, from your file manager's "Open With" menu or by running <code>pageloom notes.html</code>.</p>
  </section>

  <section class="card">
    <h2>Saved so far</h2>
    <div class="stats">
      <div class="stat"><b id="count">0</b><span>saves</span></div>
      <div class="stat"><b id="last">never</b><span>last saved</span></div>
    </div>
  </section>
</main>

<div class="bar"><div>
  <button id="save" type="button">Save</button>
  <span id="status">Ready.</span>
  <kbd>Ctrl-S / Cmd-S</kbd>
</div></div>

<script>
(function () {
  var button = document.getElementById("save");
  var status = document.getElementById("status");
  function show(text, kind) { status.textContent = text; status.className = kind || ""; }
  function save() {
    var token = document.documentElement.getAttribute("pageloomtoken");
    if (!token) { show("No token: open this file through the Page Loom app, not directly in a browser.", "error"); return; }
    var count = document.getElementById("count");
    count.textContent = String((parseInt(count.textContent, 10) || 0) + 1);
    document.getElementById("last").textContent = new Date().toLocaleString();
    button.disabled = true;
    show("Saving\u2026");
    fetch("/_/save/" + token, {
      method: "POST",
      headers: { "Content-Type": "text/html" },
      body: "<!DOCTYPE html>\n" + document.documentElement.outerHTML
    }).then(function (r) {
      if (r.ok) { show("Saved to disk.", "ok"); return; }
      return r.text().then(function (t) { show("Save failed: " + r.status + " " + t, "error"); });
    }).catch(function (e) {
      show("Save error: " + e.message, "error");
    }).then(function () { button.disabled = false; });
  }
  button.addEventListener("click", save);
  document.addEventListener("keydown", function (e) {
    if ((e.ctrlKey || e.metaKey) && (e.key === "s" || e.key === "S")) { e.preventDefault(); save(); }
  });
})();
</script>
</body>
</html>
)PAGE";

}  // namespace pageloom::app
