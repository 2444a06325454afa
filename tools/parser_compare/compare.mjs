// Compares our parser (MyHTML plus our thin layer) and gumbo with parse5 on
// the corpus, the hard cases and a page of several MB: the tree, the
// document's text and (ours only: gumbo has no serialiser) the document
// serialised as the data API's innerHTML and outerHTML write it. Then
// measures parse speed on a 1 MB page. Exits non-zero when ours disagrees.
//   node parser_compare/compare.mjs BUILD_DIR      (BUILD_DIR/tools holds dump_ours, dump_gumbo)
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { recordsPage } from "../corpus/generate.mjs";
import { htmlOf, textOf, treeOf } from "./dump_parse5.mjs";

const build = process.argv[2] ?? "build";
const here = new URL(".", import.meta.url).pathname;
const corpus = join(here, "../corpus");
const tmp = mkdtempSync(join(tmpdir(), "parser-compare-"));

// What is compared: parse5's answer, and the flag that asks a dump for it.
const aspects = {
  tree: { want: treeOf, flag: [] },
  text: { want: textOf, flag: ["--text"] },
  serialisation: { want: htmlOf, flag: ["--html"] },
};
const parsers = [
  { name: "ours", bin: join(build, "tools/dump_ours"), aspects: ["tree", "text", "serialisation"] },
  { name: "gumbo", bin: join(build, "tools/dump_gumbo"), aspects: ["tree", "text"] },
].filter(({ bin }) => existsSync(bin));

const big = join(tmp, "several-mb.html");
writeFileSync(big, recordsPage(4 << 20));
const onePage = join(tmp, "one-mb.html");
writeFileSync(onePage, recordsPage(1 << 20));

const files = [
  ...readdirSync(corpus).filter((f) => f.endsWith(".html")).map((f) => join(corpus, f)),
  ...readdirSync(join(corpus, "hard")).map((f) => join(corpus, "hard", f)),
  big,
];

// Where two answers part: the first differing line of a tree, the first
// differing character (with some context) of a text or serialisation.
function difference(aspect, want, got) {
  if (aspect === "tree") {
    const a = want.split("\n"), b = got.split("\n");
    let i = 0;
    while (i < a.length && a[i] === b[i]) i++;
    return `line ${i + 1}: parse5 ${JSON.stringify(a[i])} vs ${JSON.stringify(b[i])}`;
  }
  let i = 0;
  while (i < want.length && want[i] === got[i]) i++;
  const from = Math.max(0, i - 20);
  return `character ${i}: parse5 ${JSON.stringify(want.slice(from, i + 40))} vs ${JSON.stringify(got.slice(from, i + 40))}`;
}

const agree = Object.fromEntries(parsers.map(({ name, aspects: own }) => [name, Object.fromEntries(own.map((a) => [a, 0]))]));
for (const file of files) {
  const html = readFileSync(file, "utf8");
  const row = [file.replace(corpus + "/", "").replace(tmp + "/", "")];
  for (const { name, bin, aspects: own } of parsers) {
    const differs = [];
    for (const aspect of own) {
      const want = aspects[aspect].want(html);
      const got = execFileSync(bin, [...aspects[aspect].flag, file], { maxBuffer: 1 << 28 }).toString();
      if (got === want) {
        agree[name][aspect]++;
      } else {
        differs.push(`${aspect} differs at ${difference(aspect, want, got)}`);
      }
    }
    row.push(`${name}: ${differs.length === 0 ? "same" : differs.join("\n      ")}`);
  }
  console.log(row.join("\n    "));
}
console.log(`\nAgreement with parse5 over ${files.length} documents:`);
for (const { name, aspects: own } of parsers) {
  console.log(`  ${name}: ${own.map((a) => `${a} ${agree[name][a]}/${files.length}`).join(", ")}`);
}
if (parsers.some(({ name, aspects: own }) => name === "ours" && own.some((a) => agree[name][a] !== files.length))) {
  process.exitCode = 1;
}

console.log("\nParse speed on a 1 MB page:");
for (const { bin } of parsers) process.stdout.write("  " + execFileSync(bin, ["--bench", "30", onePage]).toString());
process.stdout.write("  " + execFileSync(process.execPath, [join(here, "dump_parse5.mjs"), "--bench", "30", onePage]).toString());
rmSync(tmp, { recursive: true, force: true });
