// The real binary thins a long history at start: a page saved every hour
// for 90 days keeps the newest 20, the last day whole, one version an hour
// to seven days and one a day to sixty, and nothing else in the store moves.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { Home, openFile, startApp, waitFor, write } from "./lib.mjs";

const minute = 60_000, hour = 60 * minute, day = 24 * hour;

// "2026-12-18-12-00-00-000+0000.html" (and "-NN" before ".html"): the moment.
function timeOf(name) {
  const m = /^(\d{4})-(\d\d)-(\d\d)-(\d\d)-(\d\d)-(\d\d)-(\d{3})([+-])(\d\d)(\d\d)(?:-\d+)?\.html$/.exec(name);
  if (!m) return null;
  const utc = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], +m[7]);
  const offset = (m[8] === "+" ? 1 : -1) * (+m[9] * 60 + +m[10]) * minute;
  return utc - offset;
}

function nameOf(t) {
  const d = new Date(t);
  const p = (v, n = 2) => String(v).padStart(n, "0");
  return `${d.getUTCFullYear()}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())}-${p(d.getUTCHours())}-` +
    `${p(d.getUTCMinutes())}-${p(d.getUTCSeconds())}-${p(d.getUTCMilliseconds(), 3)}+0000.html`;
}

// The rule, written out: which of these entries stay at `now`.
function kept(names, now) {
  const entries = names.map((n) => ({ n, t: timeOf(n) })).sort((a, b) => a.t - b.t);
  const stay = new Set();
  let last = null;
  for (let i = entries.length - 1; i >= 0; i--) {
    const { n, t } = entries[i];
    const age = now - t;
    const newest20 = i >= entries.length - 20;
    const bucket = age < day ? null : age >= 60 * day ? "gone" : age < 7 * day ? `h${Math.floor(t / hour)}` : `d${Math.floor(t / day)}`;
    if (newest20 || bucket === null || (bucket !== "gone" && bucket !== last)) stay.add(n);
    if (bucket !== null && bucket !== "gone") last = bucket;
  }
  return stay;
}

test("a history of 2,000 versions is thinned at start, and nothing else in the store is touched", async () => {
  const home = new Home();
  let app;
  try {
    // One open makes the page's history; the other page's small one stays.
    write(home.file("notes/autosaved.html"), "<!doctype html><html><body>autosaved</body></html>");
    write(home.file("notes/quiet.html"), "<!doctype html><html><body>quiet</body></html>");
    app = await startApp(home);
    const store = home.file(".config/pageloom/versions");
    for (const page of ["autosaved", "quiet"]) {
      const url = await openFile(home, home.file(`notes/${page}.html`));
      assert.equal((await fetch(url)).status, 200);
    }
    await waitFor(() => fs.existsSync(store) && fs.readdirSync(store).filter((n) => !n.startsWith(".")).length === 2, "two histories");
    await app.stop();
    app = null;

    const folders = fs.readdirSync(store).filter((n) => !n.startsWith("."));
    const busy = path.join(store, folders.find((f) => f.startsWith("autosaved")));
    const quiet = path.join(store, folders.find((f) => f.startsWith("quiet")));
    // 2,000 versions a little over an hour apart, the oldest 90 days back;
    // none within ten minutes of a band's edge, where the seconds between
    // now and the start would decide.
    const now = Date.now();
    let made = 0;
    for (let i = 1; made < 1999; i++) {
      const age = i * 65 * minute + 7 * minute;
      if ([day, 7 * day, 60 * day].some((edge) => Math.abs(age - edge) < 10 * minute)) continue;
      fs.writeFileSync(path.join(busy, nameOf(now - age)), `<html>${i}</html>`);
      made++;
    }
    // Old versions of the other page: fewer than 20, so all stay.
    for (let i = 0; i < 5; i++) fs.writeFileSync(path.join(quiet, nameOf(now - (100 + i) * day)), "<html>old</html>");
    fs.writeFileSync(path.join(busy, "notes.txt"), "not a version");
    const snapshot = (dir) => Object.fromEntries(fs.readdirSync(dir).map((n) => [n, fs.readFileSync(path.join(dir, n), "utf8")]));
    const busyBefore = snapshot(busy);
    const quietBefore = snapshot(quiet);
    const versions = Object.keys(busyBefore).filter((n) => timeOf(n) !== null);
    assert.equal(versions.length, 2000);
    const want = kept(versions, now);
    assert.ok(want.size > 150 && want.size < 400, `kept ${want.size}`);

    app = await startApp(home);
    const left = () => fs.readdirSync(busy).filter((n) => timeOf(n) !== null);
    await waitFor(() => left().length === want.size, `thinning to ${want.size} versions (${left().length} now)`, 30000);
    assert.deepEqual(new Set(left()), want);
    const busyAfter = snapshot(busy);
    for (const n of Object.keys(busyBefore).filter((n) => timeOf(n) === null)) assert.equal(busyAfter[n], busyBefore[n], n);
    for (const n of want) assert.equal(busyAfter[n], busyBefore[n], n);
    assert.deepEqual(snapshot(quiet), quietBefore);
  } finally {
    await app?.stop();
    home.remove();
  }
});
