// Prints parse5's tree (scripting enabled, its default) in the comparison's
// normalised form; with --bench N FILE prints the parse speed. treeOf,
// htmlOf and textOf give the tree, the serialised document and its text.
import { readFileSync } from "node:fs";
import { parse, serialize } from "parse5";

const NS = {
  "http://www.w3.org/2000/svg": "svg ",
  "http://www.w3.org/1998/Math/MathML": "math ",
  "http://www.w3.org/1999/xlink": "xlink ",
  "http://www.w3.org/XML/1998/namespace": "xml ",
  "http://www.w3.org/2000/xmlns/": "xmlns ",
};

function line(out, depth, text) {
  out.push("  ".repeat(depth) + text);
}

function dump(out, node, depth) {
  if (node.nodeName === "#text") return line(out, depth, JSON.stringify(node.value));
  if (node.nodeName === "#comment") return line(out, depth, `<!-- ${node.data} -->`);
  if (node.nodeName === "#documentType") return line(out, depth, `<!DOCTYPE ${node.name}>`);
  line(out, depth, `<${NS[node.namespaceURI] ?? ""}${node.tagName}>`);
  for (const a of node.attrs) line(out, depth + 1, `${a.namespace ? NS[a.namespace] ?? "" : ""}${a.name}=${JSON.stringify(a.value)}`);
  if (node.tagName === "template" && node.content) {
    line(out, depth + 1, "content");
    for (const c of node.content.childNodes) dump(out, c, depth + 2);
    return;
  }
  for (const c of node.childNodes ?? []) dump(out, c, depth + 1);
}

export function treeOf(html) {
  const out = [];
  for (const c of parse(html).childNodes) dump(out, c, 0);
  return out.join("\n") + "\n";
}

// The document serialised (scripting enabled, as parsed).
export function htmlOf(html) {
  return serialize(parse(html));
}

// Every text node in document order; template contents are no child nodes.
export function textOf(html) {
  const out = [];
  const walk = (node) => {
    if (node.nodeName === "#text") out.push(node.value);
    for (const c of node.childNodes ?? []) walk(c);
  };
  walk(parse(html));
  return out.join("");
}

if (process.argv[1] && process.argv[1].endsWith("dump_parse5.mjs")) {
  if (process.argv[2] === "--bench") {
    const bytes = readFileSync(process.argv[4], "utf8");
    const rounds = Number(process.argv[3]);
    parse(bytes);
    const start = process.hrtime.bigint();
    for (let i = 0; i < rounds; i++) parse(bytes);
    const secs = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(`parse5 ${((Buffer.byteLength(bytes) * rounds) / secs / 1e6).toFixed(1)} MB/s`);
  } else {
    process.stdout.write(treeOf(readFileSync(process.argv[2], "utf8")));
  }
}
