// Selectors run through both engines over every corpus page. Most are
// admitted by the gate; a few refused ones are listed to show that the gate
// holds them back (they are not compared).
export const selectors = [
  // type, universal, class, id
  "p", "li", "a", "h2", "*", "body *", "span", "td", "option", "input",
  ".post", ".card", ".name", ".comment", ".btn.primary", "li.card.sold-out", "#top", "#results", "#c3", "div#thread",
  // attributes
  "[href]", "[data-id]", "a[href^=\"/20\"]", "a[href$=\".html\"]", "a[href*=\"example\"]", "[data-tags~=\"code\"]",
  "[class~=card]", "[lang|=fr]", "[data-price=\"30\"]", "[type=checkbox]", "[type=\"radio\"]", "[type=CHECKBOX]",
  "[rel=PREV]", "[method=post]", "input[value=\"\"]", "[data-sku!=\"A-1\"]", "li[data-sku!=\"A-1\"]", "[name=\"plan\" i]",
  "[title]", "a[target=_blank]", "[hidden]", "[colspan=\"2\"]", "td[class=\"name\"]",
  // combinators
  "ul > li", "ul li", "h2 + p", "h2 ~ p", "nav a", "article > h2 > a", "tr > td + td", ".comment .comment",
  ".replies > .comment", "dl > dt + dd", "dt ~ dd", "table td", "table table td", "form select option",
  // structural pseudo-classes
  "li:first-child", "li:last-child", "li:nth-child(2)", "li:nth-child(odd)", "li:nth-child(2n+1)", "tr:nth-child(even)",
  "li:nth-last-child(1)", "td:nth-of-type(2)", "p:first-of-type", "p:last-of-type", "span:only-child",
  "li:only-of-type", "h1:only-of-type", ":root", "html:root > body", "td:nth-last-of-type(1)", "li:nth-child(-n+2)",
  // :not and :has
  "li:not(.current)", "p:not(.meta)", "article:not(.draft, .featured)", "a:not([href^=\"/\"])", "div:has(p)",
  "article:has(img)", "ul:has(li.current)", "li:has(a)", "tr:has(th)", "div:not(:has(div))",
  // the filters at the end of a selector
  "li:first", "li:last", "a:first", "p:last", "li:eq(1)", "li:eq(-1)", "li:eq(10)", "td:eq(0)", "li:nth(2)",
  "p:contains(Posted)", "li:contains(\"o\")", "h3:contains('Gloves')", "li:contains(t):first", ":checked",
  "input:checked", "option:checked", "ul :first", "ul > :last", "article :first", ".card:contains(Add):last",
  // mixed
  "*:first-child", "p:nth-of-type(2n)", "body > *:last-child", "[data-price^=\"1\"]", "select[multiple] option",
  "optgroup > option:checked", "td:only-child", "#c1 .who:first", ".comment:has(.comment .comment)",
  "li:nth-last-of-type(2)", "p:contains(\"Posted\"):eq(1)", "a[href]:last", "ol ol li", "dd:nth(1)", "svg *",
  "h2 ~ p:last", "h3 + p", "circle", "foreignObject p", "mfrac > mn:last-child", "[TYPE=checkbox]", "INPUT[type]",
  "[class=Post]", "a[rel~=noopener]", "[href*=X i]", "p:not(:first-child)", "li:nth-child(n+2):last",
  "[data-tags|=travel]", "span:not(.price):not(.badge)", "label > input:checked", "ul:has(> li)",
  // several groups
  "h1, h2", "h2, h1", "a, a", "li:first, li:last", "td, th", ".name, .price",
  // refused by the gate: not compared
  "p:empty", "a:hover", "li:gt(1)", "input:disabled", "a@href", "p::before", "[class~=\"\"]",
];
