// The selector gate and compiler on any text; a selector they admit is
// matched against a small document (and through Find, which extraction uses).
#include <cstdint>
#include <string>

#include "dataapi/extract.h"
#include "dataapi/selector.h"
#include "fuzz_support.h"

using namespace pageloom;

namespace {

// Unclosed li and td tags, misnested b and i, unquoted and valueless attributes, a template and an
// svg give selectors a tree that the HTML parser had to repair.
constexpr std::string_view kPage = R"(<!DOCTYPE html><html><head><title>t</title>
<script type="application/json" data-rules-name="main" data-rules-version="1">{title: h1}</script></head>
<body><h1 id=top class="a b">Title</h1><ul><li>one<li class=x>two<li data-id="3">three</ul>
<table><tr><td>1<td>2</table><form><input type=checkbox checked name=c><select><option selected>o</select></form>
<div cms-template><p>hidden</p></div><template><p>inner</p></template><svg><circle r=1 /></svg>
<p>text <b>bold <i>both</b> italic</i> <a href="/x" lang=en-US>link</a></p></body></html>)";

// Parsed on the first call and then shared by every later input, so matching must leave the tree
// unchanged or a result would depend on earlier inputs.
std::shared_ptr<dataapi::Document> page() {
  static const std::shared_ptr<dataapi::Document> doc = [] {
    auto d = dataapi::ParseBytes(kPage);
    if (!d.ok()) fuzz::fail("the sample page does not parse", d.error().message);
    return *d;
  }();
  return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view selector(reinterpret_cast<const char*>(data), size);
  const auto doc = page();
  auto compiled = dataapi::compileSelector(selector);
  if (compiled.ok()) {
    auto all = compiled->match(doc->Root);
    // The predicate accepts every node, since a filter here would make the result incomparable
    // with match().
    auto first = compiled->first(doc->Root, [](const dataapi::Node*) { return true; });
    if (all.ok() && first.ok()) {
      // For "li" both must give the item "one"; for "video", which matches nothing, first() must
      // give null.
      FUZZ_CHECK(all->empty() ? *first == nullptr : *first == all->front(),
                 "first() is not the first of match()", fuzz::escaped(selector));
    }
  }
  (void)dataapi::Find(doc->Root, selector, false);
  return 0;
}
