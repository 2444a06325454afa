// Page Loom's script for pages: saving, versions and live sync between tabs.
// Every site serves it at /_/pageloom.js; load it with
//   <script src="/_/pageloom.js"></script>
// and use the global PageLoom (see the README for the whole interface).
//
// Tabs of one file in one browser share one connection per lane: the tab
// that holds a Web Lock keeps the event streams open and passes every frame
// to the others over a BroadcastChannel; when it closes, another tab takes
// the lock and resumes from the last event id any of them saw. Browsers
// allow only six connections per site, so one stream per tab would stall
// the seventh tab and every save behind it.
(function () {
  "use strict";
  if (window.PageLoom) return;

  var root = document.documentElement;
  var pageURL = location.href.split("#")[0];

  function randomID() {
    var bytes = new Uint8Array(12);
    crypto.getRandomValues(bytes);
    return Array.prototype.map.call(bytes, function (b) { return ("0" + b.toString(16)).slice(-2); }).join("");
  }
  var sender = "tab-" + randomID();

  function token() {
    return root.getAttribute("pageloomtoken") || "";
  }
  function needToken() {
    var t = token();
    if (!t) throw new Error("No token: open this file through the Page Loom app, not directly in a browser.");
    return t;
  }

  // The answer's JSON; a failed request rejects with the server's message.
  function json(response) {
    return response.text().then(function (text) {
      var body = null;
      try { body = JSON.parse(text); } catch (e) { /* not JSON */ }
      if (!response.ok) {
        var err = new Error((body && body.error) || text.trim() || response.statusText);
        err.status = response.status;
        throw err;
      }
      return body;
    });
  }

  // The document as it is saved: a doctype, the root element, and elements
  // marked data-pageloom-transient (lists filled in by script) left empty.
  function documentHTML() {
    var transient = root.querySelectorAll("[data-pageloom-transient]");
    if (transient.length === 0) return "<!DOCTYPE html>\n" + root.outerHTML;
    var copy = root.cloneNode(true);
    Array.prototype.forEach.call(copy.querySelectorAll("[data-pageloom-transient]"), function (el) {
      el.textContent = "";
    });
    return "<!DOCTYPE html>\n" + copy.outerHTML;
  }

  function withoutToken(html) {
    return html.replace(/(<html\b[^>]*?)\s+pageloomtoken="[^"]*"/i, "$1");
  }

  var lastSaved = null;

  function save(html) {
    return Promise.resolve().then(function () {
      var t = needToken();
      var body = html === undefined ? documentHTML() : String(html);
      return fetch("/_/save/" + encodeURIComponent(t), {
        method: "POST",
        headers: { "Content-Type": "text/html" },
        body: body
      }).then(json).then(function (answer) {
        lastSaved = withoutToken(body);
        return answer;
      });
    });
  }

  function versions() {
    return Promise.resolve().then(function () {
      return fetch("/_/versions/" + encodeURIComponent(needToken())).then(json).then(function (a) { return a.versions; });
    });
  }

  function readVersion(name) {
    return Promise.resolve().then(function () {
      var url = "/_/version/" + encodeURIComponent(needToken()) + "/" + encodeURIComponent(name);
      return fetch(url).then(function (r) {
        if (!r.ok) return json(r);
        return r.text();
      });
    });
  }

  function restore(name) {
    return Promise.resolve().then(function () {
      var url = "/_/restore/" + encodeURIComponent(needToken()) + "/" + encodeURIComponent(name);
      return fetch(url, { method: "POST" }).then(json);
    });
  }

  function read() {
    return Promise.resolve().then(function () {
      return fetch("/_/read/" + encodeURIComponent(needToken())).then(function (r) {
        if (!r.ok) return json(r);
        return r.text();
      });
    });
  }

  // Sends unsaved HTML to the file's other tabs; nothing is written to disk.
  function relay(html, identityMap) {
    var body = { html: html === undefined ? documentHTML() : String(html), sender: sender };
    if (identityMap) body.identityMap = identityMap;
    return fetch("/_/live-sync/save", {
      method: "POST",
      headers: { "Content-Type": "application/json", "Page-URL": pageURL },
      body: JSON.stringify(body)
    }).then(json);
  }

  // One set of event streams per file and browser, shared by its tabs.
  function sharedStream(lanes, deliver) {
    var name = "pageloom-live " + pageURL + " " + lanes.join(",");
    var last = {};
    var sources = [];
    var closed = false;
    var release = null;
    var channel = typeof BroadcastChannel === "function" ? new BroadcastChannel(name) : null;

    function handle(msg) {
      if (msg.id) last[msg.lane] = Math.max(last[msg.lane] || 0, Number(msg.id));
      deliver(msg);
    }
    function publish(msg) {
      if (channel) channel.postMessage(msg);
      handle(msg);
    }
    if (channel) channel.onmessage = function (e) { handle(e.data); };

    function lead() {
      if (closed) return;
      var resumeID = randomID();
      lanes.forEach(function (lane) {
        var url = "/_/live-sync/stream?page-url=" + encodeURIComponent(pageURL) + "&lane=" + lane +
          "&resume-id=" + resumeID + (last[lane] ? "&lastEventId=" + last[lane] : "");
        var es = new EventSource(url);
        es.addEventListener("cursor", function (e) {
          var data = {};
          try { data = JSON.parse(e.data); } catch (err) { return; }
          publish({ lane: lane, kind: "cursor", id: e.lastEventId, data: data });
        });
        es.onmessage = function (e) {
          var data;
          try { data = JSON.parse(e.data); } catch (err) { return; }
          publish({ lane: lane, kind: "frame", id: e.lastEventId, data: data });
        };
        sources.push(es);
      });
    }

    if (channel && navigator.locks && navigator.locks.request) {
      navigator.locks.request(name, function () {
        if (closed) return undefined;
        lead();
        // Held until this tab goes away or stops listening.
        return new Promise(function (resolve) { release = resolve; });
      });
    } else {
      lead();
    }

    return function close() {
      closed = true;
      sources.forEach(function (es) { es.close(); });
      if (channel) channel.close();
      if (release) release();
    };
  }

  // Live sync: calls the handlers that are given.
  //   onEdit(html, frame)    another tab's unsaved HTML (live lane)
  //   onSaved(html, frame)   HTML that reached the disk: a save, a restore or
  //                          another program's change; frame.own is true for
  //                          this tab's own last save
  //   onNotice(msg, frame)   a warning, such as "notes.html changed on disk
  //                          outside this tab"
  //   onResync()             frames were lost; onSaved follows with the
  //                          file's current content
  // Returns a function that stops listening.
  function live(handlers) {
    var h = handlers || {};
    var lanes = [];
    if (h.onEdit || h.onNotice) lanes.push("live");
    if (h.onSaved || h.onResync) lanes.push("saved");
    if (lanes.length === 0) return function () {};
    var resyncing = false;
    function resync() {
      if (resyncing) return;
      resyncing = true;
      if (h.onResync) h.onResync();
      read().then(function (html) {
        if (h.onSaved) h.onSaved(html, { resync: true, own: false });
      }).catch(function () { /* the next frame or reconnect tries again */ }).then(function () { resyncing = false; });
    }
    return sharedStream(lanes, function (msg) {
      var d = msg.data || {};
      if (msg.kind === "cursor") {
        if (d.resync) resync();
        return;
      }
      if (msg.lane === "saved") {
        if (h.onSaved && typeof d.html === "string") {
          d.own = lastSaved !== null && d.html === lastSaved;
          h.onSaved(d.html, d);
        }
        return;
      }
      if (d.type === "notification") {
        if (h.onNotice) h.onNotice(d.msg, d);
        return;
      }
      if (h.onEdit && typeof d.html === "string" && d.sender !== sender) h.onEdit(d.html, d);
    });
  }

  // Wire: requests to a local program started with
  //   pageloom wire serve FILE -- COMMAND
  // The tab keeps one stream of its file's wire frames open from its first
  // request on; the browser reconnects it with its last event id, and the
  // server replays the outcomes that were missed meanwhile.
  var wireStream = null;
  var wireOpen = null;
  var wirePending = {};  // request id -> {resolve, onStatus}

  function wireConnect() {
    if (wireOpen) return wireOpen;
    wireOpen = new Promise(function (resolve, reject) {
      var es = new EventSource("/_/wire/subscribe?page-url=" + encodeURIComponent(pageURL));
      wireStream = es;
      var opened = false;
      es.onopen = function () {
        opened = true;
        resolve();
      };
      es.onerror = function () {
        if (opened || es.readyState !== EventSource.CLOSED) return;
        wireOpen = null;
        wireStream = null;
        reject(new Error("The wire stream of this page could not be opened."));
      };
      es.onmessage = function (e) {
        var frame;
        try { frame = JSON.parse(e.data); } catch (err) { return; }
        var p = wirePending[frame.id];
        if (!p || frame.from === "page") return;
        if (frame.type === "wire/done" || frame.type === "wire/error") {
          delete wirePending[frame.id];
          p.resolve(frame);
        } else if (p.onStatus) {
          p.onStatus(frame);
        }
      };
    });
    return wireOpen;
  }

  function wirePost(frame) {
    return fetch("/_/wire/send", {
      method: "POST",
      headers: { "Content-Type": "application/json", "Page-URL": pageURL },
      body: JSON.stringify(frame)
    }).then(json);
  }

  // Sends a "wire/request" with `payload` to the file's handler. Every frame
  // the handler sends about it before the end ("wire/ack", "wire/status"
  // with the command's output line in frame.text) goes to onStatus(frame).
  // Resolves with the final frame: "wire/done", or "wire/error" with the
  // reason in frame.text. Rejects when no handler is attached or the
  // request is refused. The request id is in `promise.id`.
  function wireRequest(payload, onStatus) {
    var id = "req-" + randomID();
    var settle;
    var promise = new Promise(function (resolve, reject) {
      settle = { resolve: resolve, reject: reject };
    });
    promise.id = id;
    wireConnect().then(function () {
      wirePending[id] = { resolve: settle.resolve, onStatus: onStatus };
      var frame = { type: "wire/request", id: id };
      if (payload !== undefined) frame.payload = payload;
      return wirePost(frame).then(function (answer) {
        if (!answer || answer.delivered === 0) {
          throw new Error("No program is handling requests for this page: start one with pageloom wire serve.");
        }
      });
    }).catch(function (err) {
      delete wirePending[id];
      settle.reject(err);
    });
    return promise;
  }

  // Asks the handler to stop the request `id`; it then ends in "wire/error"
  // with the text "cancelled".
  function wireCancel(id) {
    return wirePost({ type: "wire/cancel", id: id });
  }

  // Opens this page's history view (its versions, previews and changes) in
  // a new tab, and returns its address.
  function history() {
    var url = "/_/history/" + encodeURIComponent(needToken());
    window.open(url, "_blank", "noopener");
    return url;
  }

  window.PageLoom = {
    sender: sender,
    token: token,
    documentHTML: documentHTML,
    save: save,
    read: read,
    versions: versions,
    readVersion: readVersion,
    restore: restore,
    history: history,
    relay: relay,
    live: live,
    wire: { request: wireRequest, cancel: wireCancel }
  };
})();
