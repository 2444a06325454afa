// Deterministic large pages for the comparisons and the benchmark: a list of
// records with a few fields each plus a few scalar fields, about `bytes` long.
export function recordsPage(bytes) {
  const head = `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Inventory</title>
<script type="application/json" data-rules-name="api" data-rules-version="1">{title: h1, updated: "#updated", count: ".summary .count", records: [".record", {name: ".name", sku: "@data-sku", price: ".price", stock: ".stock", link: "a.more@href", tags: ".tag[]"}]}</script>
</head><body><header><h1>Inventory &amp; prices</h1><p id="updated">2024-05-01</p></header><main><ul class="records">\n`;
  const tail = `</ul></main><footer><p class="summary">Total: <span class="count">COUNT</span> items</p></footer></body></html>\n`;
  const parts = [head];
  let size = head.length + tail.length;
  let i = 0;
  while (size < bytes) {
    const rec = `<li class="record${i % 7 === 0 ? " featured" : ""}" data-sku="SKU-${i}"><h3 class="name">Item ${i} <small>v${i % 5}</small></h3>` +
      `<p class="desc">A <em>useful</em> thing &mdash; number ${i}, good for ${["gardens", "kitchens", "sheds", "roofs"][i % 4]}.</p>` +
      `<span class="price">${(i * 1.37 % 500).toFixed(2)}</span> <span class="stock">${i % 13}</span>` +
      `<span class="tag">t${i % 3}</span><span class="tag">g${i % 11}</span><a class="more" href="/items/${i}">More</a></li>\n`;
    parts.push(rec);
    size += rec.length;
    i++;
  }
  parts.push(tail.replace("COUNT", String(i)));
  return parts.join("");
}
