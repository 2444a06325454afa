// The data API benchmark's reference: the same extraction written with
// cheerio, as a user would write it.
//   node cheerio_extract.mjs pages DIR N   writes DIR/page-0.html .. page-(N-1).html (1 MB each, distinct bytes)
//   node cheerio_extract.mjs run FILE N     extracts N times; prints the result, then the median milliseconds
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import * as cheerio from "cheerio";
import { recordsPage } from "../../tools/corpus/generate.mjs";

function extract(html) {
  const $ = cheerio.load(html);
  const text = (sel, ctx) => {
    const el = (ctx ? ctx.find(sel) : $(sel)).first();
    return el.length ? el.text().trim() : null;
  };
  return {
    title: text("h1"),
    updated: text("#updated"),
    count: text(".summary .count"),
    records: $(".record")
      .toArray()
      .map((el) => {
        const r = $(el);
        const link = r.find("a.more").first();
        return {
          name: text(".name", r),
          sku: r.attr("data-sku") || null,
          price: text(".price", r),
          stock: text(".stock", r),
          link: link.length ? link.attr("href") || null : null,
          tags: r.find(".tag").toArray().map((t) => $(t).text().trim()),
        };
      }),
  };
}

const [mode, target, count] = process.argv.slice(2);
if (mode === "pages") {
  const page = recordsPage(1 << 20);
  for (let i = 0; i < Number(count); i++) writeFileSync(join(target, `page-${i}.html`), page + `<!-- copy ${i} -->\n`);
} else if (mode === "run") {
  const times = [];
  let result;
  for (let i = 0; i < Number(count); i++) {
    const start = process.hrtime.bigint();
    result = extract(readFileSync(target, "utf8"));
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(JSON.stringify(result));
  console.log(times[Math.floor(times.length / 2)].toFixed(3));
} else {
  console.error("usage: cheerio_extract.mjs pages DIR N | run FILE N");
  process.exit(2);
}
