// Selector parity with cheerio: every selector of the table that the gate
// admits is run over every corpus page through our engine (parity_dump) and
// through cheerio, and the matched elements are compared one for one by their
// outerHTML. Exits non-zero on a disagreement that is not listed below.
//   node cheerio_parity/parity.mjs PARITY_DUMP
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import * as cheerio from "cheerio";
import { selectors } from "./selectors.mjs";

// Where cheerio and our engine disagree on purpose, with the reason. Each
// entry names the selector and the page.
const templateContent =
  "cheerio keeps a template's content as ordinary children of the template, so its selectors match inside " +
  "(and :root also matches the content's top element); our document detaches template content, which no " +
  "selector or text rule sees (it is still written back by innerHTML and outerHTML)";
const knownDisagreements = ["*", "*:first-child", "td:only-child", "td", "[data-sku!=\"A-1\"]", ":root", "td:nth-last-of-type(1)", "td:eq(0)", "td, th"].map(
  (selector) => ({ page: "messy.html", selector, reason: templateContent }),
);

const dump = process.argv[2];
if (!dump) {
  console.error("usage: node parity.mjs PATH/TO/parity_dump");
  process.exit(2);
}
const here = new URL(".", import.meta.url).pathname;
const corpus = join(here, "../corpus");
const pages = readdirSync(corpus).filter((f) => f.endsWith(".html")).map((f) => join(corpus, f));
const tmp = mkdtempSync(join(tmpdir(), "cheerio-parity-"));
const list = join(tmp, "selectors.txt");
writeFileSync(list, selectors.join("\n") + "\n");
const ours = JSON.parse(execFileSync(dump, [list, ...pages], { maxBuffer: 1 << 28 }).toString());
rmSync(tmp, { recursive: true, force: true });

let compared = 0, refused = 0, failures = 0, expected = 0;
const admitted = new Set();
for (const page of pages) {
  const $ = cheerio.load(readFileSync(page, "utf8"));
  for (const sel of selectors) {
    const mine = ours[page][sel];
    if (mine.error) {
      if (mine.error.startsWith("unsupported selector")) {
        refused++;
        continue;
      }
      throw new Error(`${sel}: our matcher could not parse an admitted selector: ${mine.error}`);
    }
    admitted.add(sel);
    let theirs;
    try {
      theirs = $(sel).toArray().map((el) => $.html(el));
    } catch (e) {
      theirs = { error: String(e.message ?? e) };
    }
    compared++;
    const same = Array.isArray(theirs) && theirs.length === mine.ok.length && theirs.every((h, i) => h === mine.ok[i]);
    if (same) continue;
    const name = page.replace(corpus + "/", "");
    const known = knownDisagreements.find((k) => k.selector === sel && k.page === name);
    if (known) {
      expected++;
      continue;
    }
    failures++;
    console.log(`DIFFERENT ${name} ${JSON.stringify(sel)}`);
    if (!Array.isArray(theirs)) {
      console.log(`  cheerio: ${theirs.error}`);
    } else {
      console.log(`  ours (${mine.ok.length}): ${JSON.stringify(mine.ok).slice(0, 400)}`);
      console.log(`  cheerio (${theirs.length}): ${JSON.stringify(theirs).slice(0, 400)}`);
    }
  }
}
console.log(
  `cheerio parity: ${admitted.size} admitted selectors of ${selectors.length} over ${pages.length} pages, ` +
    `${compared} comparisons, ${failures} unexpected differences, ${expected} known, ${refused / pages.length} refused selectors`,
);
process.exit(failures === 0 ? 0 : 1);
