// Compares the HTML5 trees of our parser (MyHTML plus our thin layer) and of
// gumbo with parse5's, on the corpus, the hard cases and a page of several
// MB, then measures parse speed on a 1 MB page.
//   node parser_compare/compare.mjs BUILD_DIR      (BUILD_DIR/tools holds dump_ours, dump_gumbo)
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { recordsPage } from "../corpus/generate.mjs";
import { treeOf } from "./dump_parse5.mjs";

const build = process.argv[2] ?? "build";
const here = new URL(".", import.meta.url).pathname;
const corpus = join(here, "../corpus");
const tmp = mkdtempSync(join(tmpdir(), "parser-compare-"));

const parsers = [["ours", join(build, "tools/dump_ours")], ["gumbo", join(build, "tools/dump_gumbo")]].filter(([, bin]) =>
  existsSync(bin),
);

const big = join(tmp, "several-mb.html");
writeFileSync(big, recordsPage(4 << 20));
const onePage = join(tmp, "one-mb.html");
writeFileSync(onePage, recordsPage(1 << 20));

const files = [
  ...readdirSync(corpus).filter((f) => f.endsWith(".html")).map((f) => join(corpus, f)),
  ...readdirSync(join(corpus, "hard")).map((f) => join(corpus, "hard", f)),
  big,
];

const agree = Object.fromEntries(parsers.map(([name]) => [name, 0]));
for (const file of files) {
  const want = treeOf(readFileSync(file, "utf8"));
  const row = [file.replace(corpus + "/", "").replace(tmp + "/", "")];
  for (const [name, bin] of parsers) {
    const got = execFileSync(bin, [file], { maxBuffer: 1 << 28 }).toString();
    if (got === want) {
      agree[name]++;
      row.push(`${name}: same`);
    } else {
      const a = want.split("\n"), b = got.split("\n");
      let i = 0;
      while (i < a.length && a[i] === b[i]) i++;
      row.push(`${name}: differs at line ${i + 1}: parse5 ${JSON.stringify(a[i])} vs ${JSON.stringify(b[i])}`);
    }
  }
  console.log(row.join("\n    "));
}
console.log(`\nTree agreement with parse5 over ${files.length} documents:`);
for (const [name] of parsers) console.log(`  ${name}: ${agree[name]}/${files.length}`);

console.log("\nParse speed on a 1 MB page:");
for (const [, bin] of parsers) process.stdout.write("  " + execFileSync(bin, ["--bench", "30", onePage]).toString());
process.stdout.write("  " + execFileSync(process.execPath, [join(here, "dump_parse5.mjs"), "--bench", "30", onePage]).toString());
rmSync(tmp, { recursive: true, force: true });
