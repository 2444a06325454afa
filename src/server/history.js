// The history view of one page: its versions newest first, a preview of
// each with scripts and network off, the changes between any two versions
// or a version and the file as it is now (compared by the server), restore
// and download.
(function () {
  "use strict";
  var token = decodeURIComponent(location.pathname.split("/")[3] || "");
  var versions = [];
  var byName = {};
  var status = document.getElementById("status");
  var viewTitle = document.getElementById("view-title");
  var viewNote = document.getElementById("view-note");
  var viewBody = document.getElementById("view-body");
  var list = document.getElementById("versions");
  var base = document.getElementById("base");
  var name = document.getElementById("name").textContent;
  // Every history's bytes when the view was served; kept current with the
  // changes to this file's own history seen since.
  var storeBytes = Number(document.querySelector('meta[name="pageloom-store-bytes"]').content) || 0;
  var historyBytes = null;

  function say(text) { status.textContent = text; }
  function api(path) { return "/_/" + path + "/" + encodeURIComponent(token); }
  function versionURL(v) { return api("version") + "/" + encodeURIComponent(v); }

  function bytes(n) {
    if (n < 1024) return n + " bytes";
    var units = ["KB", "MB", "GB", "TB"];
    var v = n, i = -1;
    do { v /= 1024; i++; } while (v >= 1024 && i < units.length - 1);
    return v.toFixed(v < 10 ? 1 : 0) + " " + units[i];
  }
  var relative = typeof Intl === "object" && Intl.RelativeTimeFormat ? new Intl.RelativeTimeFormat(undefined, { numeric: "auto" }) : null;
  function ago(date) {
    var s = (date.getTime() - Date.now()) / 1000;
    var steps = [[60, "second"], [60, "minute"], [24, "hour"], [7, "day"], [4.35, "week"], [12, "month"], [Infinity, "year"]];
    for (var i = 0; i < steps.length; i++) {
      if (Math.abs(s) < steps[i][0]) return relative ? relative.format(Math.round(s), steps[i][1]) : date.toLocaleString();
      s /= steps[i][0];
    }
    return date.toLocaleString();
  }
  // The moment to the second, and to the millisecond for versions that
  // share their second with another.
  var perSecond = {};
  // Made once: a formatter made for every call would take most of the time
  // of listing hundreds of versions.
  var toSecond = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "numeric", day: "numeric",
    hour: "numeric", minute: "2-digit", second: "2-digit" });
  var toMillisecond = toSecond;
  try {
    toMillisecond = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "numeric", day: "numeric",
      hour: "numeric", minute: "2-digit", second: "2-digit", fractionalSecondDigits: 3 });
  } catch (e) { /* a browser without fractional seconds: to the second */ }
  function label(v) {
    var d = new Date(v.time);
    return (perSecond[Math.floor(d / 1000)] > 1 ? toMillisecond : toSecond).format(d);
  }

  // Why a version exists, where Page Loom knows it.
  var reasons = {
    "save": "Saved",
    "outside-edit": "Changed on disk by another program",
    "replaced-outside-edit": "Another program's change, kept before a save wrote over it",
    "before-first-save": "The file before its first save here",
    "before-restore": "Kept before a restore",
    "first-open": "First opened",
    "handler-attached": "When a program attached to the page"
  };

  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function errorText(body, code) {
    try { return JSON.parse(body).error || ("error " + code); } catch (e) { return body.trim() || ("error " + code); }
  }

  function load(selectName) {
    return fetch(api("versions"), { cache: "no-store" }).then(function (r) {
      return r.text().then(function (t) {
        if (!r.ok) throw new Error(errorText(t, r.status));
        return JSON.parse(t);
      });
    }).then(function (answer) {
      versions = answer.versions || [];
      byName = {};
      perSecond = {};
      versions.forEach(function (v) {
        byName[v.name] = v;
        var s = Math.floor(new Date(v.time) / 1000);
        perSecond[s] = (perSecond[s] || 0) + 1;
      });
      render(selectName);
    }).catch(function (err) { say("Could not list the versions: " + err.message); });
  }

  function render(selectName) {
    var total = versions.reduce(function (s, v) { return s + v.size; }, 0);
    if (historyBytes !== null) storeBytes += total - historyBytes;
    historyBytes = total;
    document.getElementById("summary").textContent = versions.length + (versions.length === 1 ? " version, " : " versions, ") +
      bytes(total) + " in this file's history; " + bytes(storeBytes) + " in all histories.";
    list.textContent = "";
    var chosen = base.value;
    base.length = 1;
    versions.forEach(function (v, i) {
      base.appendChild(el("option", { value: v.name }, label(v)));
      var li = el("li", { "data-name": v.name });
      if (v.name === selectName) li.className = "current";
      var when = el("div", { class: "when" }, ago(new Date(v.time)));
      var exact = el("time", { datetime: v.time, class: "muted" }, label(v) + " · " + bytes(v.size) + (i === 0 ? " · newest" : ""));
      var why = el("div", { class: "muted why" }, reasons[v.reason] || "");
      var actions = el("div", { class: "actions" });
      var preview = el("button", { type: "button", "data-action": "preview" }, "Preview");
      var compare = el("button", { type: "button", "data-action": "compare" }, "Compare");
      var restore = el("button", { type: "button", "data-action": "restore" }, "Restore");
      var download = el("a", { class: "button", role: "button", href: versionURL(v.name),
        download: name.replace(/(\.[^.]*)?$/, "") + "-" + v.name.replace(/\.html$/, "") + (name.match(/\.[^.]*$/) || [".html"])[0] }, "Download");
      [preview, compare, restore, download].forEach(function (b) { b.title = b.textContent + " the version of " + label(v); actions.appendChild(b); });
      li.appendChild(when);
      li.appendChild(exact);
      if (reasons[v.reason]) li.appendChild(why);
      li.appendChild(actions);
      list.appendChild(li);
    });
    base.value = byName[chosen] ? chosen : "";
    if (versions.length === 0) list.appendChild(el("li", {}, "No versions yet: one is kept when the page is first opened and at every save."));
  }

  function mark(li) {
    Array.prototype.forEach.call(list.children, function (c) { c.classList.toggle("current", c === li); });
  }

  function showPreview(v) {
    viewTitle.textContent = "Preview of the version of " + label(byName[v]);
    viewNote.textContent = "Shown with its scripts and network access turned off.";
    viewBody.textContent = "";
    var frame = el("iframe", { id: "preview", sandbox: "", title: "Preview of the version of " + label(byName[v]),
      src: api("preview") + "/" + encodeURIComponent(v), referrerpolicy: "no-referrer" });
    frame.addEventListener("load", function () { frame.setAttribute("data-loaded", "yes"); });
    viewBody.appendChild(frame);
  }

  function lineEl(kind, text, clipped) {
    var e = el("div", { class: kind }, (kind === "add" ? "+ " : kind === "del" ? "- " : "  ") + text);
    if (clipped) e.appendChild(el("span", { class: "fold" }, "… (" + clipped + " more characters)"));
    return e;
  }

  // The server's rows: unchanged, removed and added lines (the changed words
  // of a replaced line marked), folds of unchanged runs.
  function rowEl(row) {
    if (row.k === "fold") return el("div", { class: "fold" }, "⋯ " + row.n + " unchanged lines");
    if (!row.p) return lineEl(row.k, row.t, row.c);
    var e = el("div", { class: row.k }, row.k === "add" ? "+ " : "- ");
    row.p.forEach(function (piece) {
      e.appendChild(piece[0] ? el(row.k === "add" ? "ins" : "del", {}, piece[1]) : document.createTextNode(piece[1]));
    });
    return e;
  }

  function showDiff(v) {
    var against = base.value;
    var older = byName[v], other = against ? byName[against] : null;
    // The older of the two on the left, as "removed".
    var left = v, right = against;
    if (other && new Date(other.time) < new Date(older.time)) { left = against; right = v; }
    var leftLabel = "the version of " + label(byName[left]);
    var rightLabel = right ? "the version of " + label(byName[right]) : "the file as it is now";
    viewTitle.textContent = "Changes from " + leftLabel + " to " + rightLabel;
    viewNote.textContent = "The markup is split into lines at its tags before it is compared.";
    viewBody.textContent = "Comparing…";
    var started = performance.now();
    var url = api("diff") + "?from=" + encodeURIComponent(left) + (right ? "&to=" + encodeURIComponent(right) : "");
    return fetch(url, { cache: "no-store" }).then(function (r) {
      return r.text().then(function (t) {
        if (!r.ok) throw new Error(errorText(t, r.status));
        return JSON.parse(t);
      });
    }).then(function (d) {
      var box = el("div", { id: "diff", role: "region", "aria-label": "Changes", tabindex: "0" });
      if (d.changes === 0) box.appendChild(el("div", { class: "fold" }, "No changes: the two are the same."));
      d.rows.forEach(function (row) { box.appendChild(rowEl(row)); });
      box.setAttribute("data-ms", String(Math.round(performance.now() - started)));
      viewBody.textContent = "";
      viewBody.appendChild(box);
    }).catch(function (err) { viewBody.textContent = "Could not compare: " + err.message; });
  }

  var dialog = document.getElementById("confirm-restore");
  var pending = null;
  function askRestore(v) {
    pending = v;
    document.getElementById("confirm-title").textContent = "Restore " + name + " to the version of " + label(byName[v]) + "?";
    dialog.showModal();
    document.getElementById("confirm-cancel").focus();
  }
  document.getElementById("confirm-cancel").addEventListener("click", function () { pending = null; dialog.close(); });
  document.getElementById("confirm-ok").addEventListener("click", function () {
    var v = pending;
    pending = null;
    dialog.close();
    if (!v) return;
    say("Restoring…");
    fetch(api("restore") + "/" + encodeURIComponent(v), { method: "POST" }).then(function (r) {
      return r.text().then(function (t) {
        if (!r.ok) throw new Error(errorText(t, r.status));
        return JSON.parse(t);
      });
    }).then(function (answer) {
      say(name + " was restored to the version of " + label(byName[v]) + ". What it held before is the newest version.");
      return load();
    }).catch(function (err) { say("Not restored: " + err.message); });
  });

  list.addEventListener("click", function (e) {
    var button = e.target.closest("button[data-action]");
    if (!button) return;
    var li = button.closest("li");
    var v = li.getAttribute("data-name");
    mark(li);
    var action = button.getAttribute("data-action");
    if (action === "preview") showPreview(v);
    else if (action === "compare") showDiff(v);
    else if (action === "restore") askRestore(v);
  });

  window.PageLoomHistory = { reload: load };
  load();
})();
