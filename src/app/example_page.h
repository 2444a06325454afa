// The welcome page written to ~/pageloom/examples/welcome.pageloom: a small
// page that edits and saves itself, follows its other tabs and the file on
// disk, and lists its versions. It loads nothing but Page Loom's own page
// script from the site that serves it.
#pragma once

#include <string_view>

namespace pageloom::app {

// Holds one complete HTML document as a raw string, so the closing delimiter, )PAGE and a quote,
// must not occur inside the page. Typing sets dirty and, once input pauses for 150 ms, calls
// relay. Incoming copies go through apply, which replaces elements that have both data-live and an
// id, except the focused one. A save raises the counter and takes the HTML before disabling the
// button. After loading, only a successful save clears dirty, and while it is set, content saved
// elsewhere is not applied. Without a token the script wires the save action to an error message
// and stops.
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
  #status.warning { color: #f2c14e; }
  #dirty { color: #f2c14e; font-size: 13px; visibility: hidden; }
  #dirty.on { visibility: visible; }
  #versions { list-style: none; padding: 0; }
  #versions li { display: flex; align-items: center; gap: 12px; padding: 6px 0; border-top: 1px solid #2a2e39; }
  #versions li:first-child { border-top: 0; }
  #versions time { flex: 1; }
  #versions small { color: #9aa0ad; }
  #versions button, #history { padding: 4px 12px; font-size: 13px; background: #2a2e39; }
  #history { margin-left: 8px; vertical-align: middle; }
  kbd { color: #9aa0ad; font: 13px ui-monospace, monospace; }
</style>
</head>
<body>
<main>
  <h1>Welcome to Page Loom</h1>
  <p class="sub">This page lives in <code>~/pageloom/examples/welcome.pageloom</code> in your home folder.</p>

  <section class="card">
    <h2>A page that saves itself</h2>
    <p id="intro" data-live contenteditable="true">Click this text and change it. When you save, the page sends its own HTML back to Page Loom, which writes it into the file it came from and keeps the earlier version in Backups. Nothing you write is lost.</p>
  </section>

  <section class="card">
    <h2>Things to try</h2>
    <ul id="todo" data-live contenteditable="true">
      <li>Edit any text on this page, then press Save.</li>
      <li>Close the tab and open the file again: your edits are still here.</li>
      <li>View the page source: it is plain HTML you can keep anywhere.</li>
      <li>Open this page in a second tab and type in one: the other follows. Change the file in a text editor: the page shows the new text and says so.</li>
    </ul>
  </section>

  <section class="card">
    <h2>Your own pages</h2>
    <p id="own" data-live contenteditable="true">Open any .html or .pageloom file in your home folder with Page Loom, from your file manager's "Open With" menu or by running <code>pageloom notes.html</code>.</p>
  </section>

  <section class="card">
    <h2>Saved so far</h2>
    <div class="stats">
      <div class="stat"><b id="count" data-live>0</b><span>saves</span></div>
      <div class="stat"><b id="last" data-live>never</b><span>last saved</span></div>
    </div>
  </section>

  <section class="card">
    <h2>Versions <button id="history" type="button">History</button></h2>
    <p class="sub">Every save keeps the previous content. Restore any of them; the other tabs follow. History shows each version and what changed.</p>
    <ul id="versions" data-pageloom-transient></ul>
  </section>
</main>

<div class="bar"><div>
  <button id="save" type="button">Save</button>
  <span id="status">Ready.</span>
  <span id="dirty">Unsaved changes</span>
  <kbd>Ctrl-S / Cmd-S</kbd>
</div></div>

<script src="/_/pageloom.js"></script>
<script>
(function () {
  var button = document.getElementById("save");
  var status = document.getElementById("status");
  var dirtyMark = document.getElementById("dirty");
  var loom = window.PageLoom;
  var dirty = false;   // this tab has edits that are not on disk
  function show(text, kind) { status.textContent = text; status.className = kind || ""; }
  function setDirty(on) { dirty = on; dirtyMark.className = on ? "on" : ""; }
  // What the last save wrote of the bar is not this tab's state.
  show("Ready.");
  setDirty(false);
  button.disabled = false;
  function onSaveKey(fn) {
    button.addEventListener("click", fn);
    document.addEventListener("keydown", function (e) {
      if ((e.ctrlKey || e.metaKey) && (e.key === "s" || e.key === "S")) { e.preventDefault(); fn(); }
    });
  }
  if (!loom || !loom.token()) {
    onSaveKey(function () {
      show("No token: open this file through the Page Loom app, not directly in a browser.", "error");
    });
    return;
  }

  // The editable parts of another copy of this page replace ours, except
  // the one the user is typing in.
  function apply(html) {
    var other = new DOMParser().parseFromString(html, "text/html");
    Array.prototype.forEach.call(other.querySelectorAll("[data-live][id]"), function (src) {
      var el = document.getElementById(src.id);
      if (el && el !== document.activeElement && el.innerHTML !== src.innerHTML) el.innerHTML = src.innerHTML;
    });
  }

  document.getElementById("history").addEventListener("click", function () { loom.history(); });

  function listVersions() {
    loom.versions().then(function (list) {
      var ul = document.getElementById("versions");
      ul.textContent = "";
      list.forEach(function (v) {
        var li = document.createElement("li");
        var when = document.createElement("time");
        when.dateTime = v.time;
        when.textContent = new Date(v.time).toLocaleString();
        var size = document.createElement("small");
        size.textContent = (v.size / 1024).toFixed(1) + " KB";
        var restore = document.createElement("button");
        restore.type = "button";
        restore.textContent = "Restore";
        restore.addEventListener("click", function () {
          if (dirty && !confirm("Restoring replaces your unsaved changes in this tab. Restore anyway?")) return;
          show("Restoring\u2026");
          loom.restore(v.name).then(function (a) { show(a.msg + ".", "ok"); listVersions(); })
            .catch(function (e) { show("Restore failed: " + e.message, "error"); });
        });
        li.append(when, size, restore);
        ul.append(li);
      });
    }).catch(function (e) { show("Could not list versions: " + e.message, "error"); });
  }

  function save() {
    var count = document.getElementById("count");
    count.textContent = String((parseInt(count.textContent, 10) || 0) + 1);
    document.getElementById("last").textContent = new Date().toLocaleString();
    // Taken before the button is disabled, so the file keeps a working button.
    var html = loom.documentHTML();
    button.disabled = true;
    show("Saving\u2026");
    loom.save(html).then(function (a) {
      setDirty(false);
      if (a.msgType === "warning") show(a.msg, "warning"); else show("Saved to disk.", "ok");
      listVersions();
    }).catch(function (e) {
      show(e.status ? "Save failed: " + e.status + " " + e.message : "Save error: " + e.message, "error");
    }).then(function () { button.disabled = false; });
  }

  var relayTimer = null;
  document.addEventListener("input", function () {
    setDirty(true);
    clearTimeout(relayTimer);
    relayTimer = setTimeout(function () { loom.relay().catch(function () {}); }, 150);
  });
  loom.live({
    onEdit: function (html) { apply(html); },
    onSaved: function (html, frame) {
      if (frame.own) return;
      if (dirty) return;  // keep this tab's own edits; the disk content is kept as a version
      apply(html);
    },
    onNotice: function (msg, frame) {
      var d = frame.data || {};
      if (d.kind === "external-change" && dirty) msg += ". Your unsaved changes here are kept; the file's new content is in Versions.";
      show(msg, "warning");
      listVersions();
    }
  });
  window.addEventListener("beforeunload", function (e) {
    if (!dirty) return;
    e.preventDefault();
    e.returnValue = "";
  });
  onSaveKey(save);
  listVersions();
})();
</script>
</body>
</html>
)PAGE";

}  // namespace pageloom::app
