/*
 * Exercises rule extraction, the parsing and serialising of documents, and the document cache on
 * small pages written inline. Tests on the Extraction fixture share the markup in kPage, parsed
 * anew for each test, and mostly go through run(), which chains ParseRelaxed, Extract and Marshal
 * and compares JSON text. The other tests build their own pages, often to reach a limit or an odd
 * corner of the parser. Most checks are tables of cases, with SCOPED_TRACE naming the failing row.
 */
#include "dataapi/extract.h"

#include "dataapi/cache.h"
#include "util/sha256.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pageloom::dataapi {
namespace {

using ::testing::HasSubstr;

// Many expected values depend on the exact markup, including its spaces and the order of elements.
// The page has four li elements, but rules see two: one sits in a template and one in a
// cms-template. The last script is the one without data-rules-name, so it is the one that
// "script[]" returns.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html pageloomtoken="x"><head><title>T</title>
<script type="application/json" data-rules-name="main api" data-rules-version="1">{title: h1, items: li[]}</script>
<noscript><p>n</p></noscript></head>
<body><h1> Hello <i>world</i> </h1>
<ul><li>a</li><li> b&amp;c </li></ul>
<template id="t"><li>hidden</li></template>
<div cms-template><li>cms</li><h2>cms</h2></div>
<a class="more x" href="/next" hidden data-x="">Next</a>
<form><input id="e" value=""><input type="checkbox" checked readonly><input type="radio" name="r">
<select><option>first</option><option value="v2">second</option></select></form>
<b id="q" title='say "hi" &amp;' data-n="1">&lt;&nbsp;&gt;</b>
<!-- note --><script>if (a < b) x();</script>
</body></html>)";

class Extraction : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use doc without
  // checking it.
  void SetUp() override {
    auto d = ParseBytes(kPage);
    ASSERT_TRUE(d.ok());
    doc = std::move(*d);
  }

  // Failures become text starting with "ERROR ", whether they come from reading the rules or from
  // evaluating them. That lets one table hold good and failing rules side by side.
  std::string run(std::string_view rules) {
    auto r = ParseRelaxed(rules);
    if (!r.ok()) return "ERROR " + r.error().message;
    auto v = Extract(*doc, *r);
    if (!v.ok()) return "ERROR " + v.error().message;
    return *Marshal(*v);
  }

  std::shared_ptr<Document> doc;
};

TEST_F(Extraction, RuleForms) {
  struct Case {
    const char* name;
    const char* rules;
    const char* want;
  };
  // Some rows pin the order in which a rule is taken apart. "a@b@c" splits at the second "@",
  // which leaves "a@b" as the selector, refused for its "@" at offset 1. In the attribute selector
  // row the inner "@" belongs to a quoted value and the final "[]" marks a list, so the rule is
  // valid and simply matches nothing. The nested list row searches li below the one ul, hence a
  // list within a list.
  const Case kCases[] = {
      {"first match trimmed", "h1", R"("Hello world")"},
      {"no match", "h3", "null"},
      {"list of texts", "li[]", R"(["a","b&c"])"},
      {"attribute of first match", "a.more@href", R"("/next")"},
      {"property of context", "@nodeType", R"("9")"},
      {"array form", R"(["li", {"t": ".", "n": "@nodeName"}])", R"([{"t":"a","n":"LI"},{"t":"b&c","n":"LI"}])"},
      {"nested lists", R"(["ul", ["li", "."]])", R"([["a","b&c"]])"},
      {"nested object", R"({"title": "h1", "meta": {"n": "@nodeType"}})", R"({"title":"Hello world","meta":{"n":"9"}})"},
      {"one null per match", R"(["li"])", "[null,null]"},
      {"empty list rule", "[]", "[]"},
      {"list without a selector", R"([42, "x"])", "[]"},
      {"non-string members", R"({"n": 5, "b": true})", R"({"n":null,"b":null})"},
      {"proto member dropped", R"({"__proto__": "h1", "a": "h1"})", R"({"a":"Hello world"})"},
      {"rules tag is not found by selectors", "script[]", R"(["if (a < b) x();"])"},
      {"template content invisible", R"(["template li"])", "[]"},
      {"cms-template hidden", "h2", "null"},
      {"noscript is raw text", "noscript@innerHTML", R"("<p>n</p>")"},
      {"split at the last @", "a@b@c", "ERROR unsupported selector \"a@b\": the character '@' at offset 1"},
      {"list rule reading an attribute", ".item@href[]",
       R"(ERROR unsupported selector ".item@href": a list rule cannot read an attribute: "sel@name[]" is not supported by either engine. Use the array form, which reads one object per match: ["sel", {"name": "@name"}])"},
      {"attribute selector list", R"("[data-x=\"a@b\"][]")", "[]"},
      {"refused selector", "p:empty", "ERROR unsupported selector \"p:empty\": :empty is not supported: lattice ignores whitespace-only text; cheerio does not"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Comparing the start allows an error row to give just the beginning of its message.
    EXPECT_THAT(run(c.rules), ::testing::StartsWith(c.want));
  }
}

TEST_F(Extraction, Properties) {
  struct Case {
    const char* rule;
    const char* want;
  };
  // The first rows separate empty from missing: value is a listed property and keeps its empty
  // string, while an empty data-x on the link becomes null. The first option has no value
  // attribute, so its text is the answer; the last has one and gives "v2". The text rows keep the
  // blanks around "Hello world", which the plain rule "h1" trims.
  const Case kCases[] = {
      {"#e@value", R"("")"},
      {"#e@data-x", "null"},
      {"a@data-x", "null"},
      {"a@hidden", R"("hidden")"},
      {"h1@hidden", "null"},
      {"[type=checkbox]@checked", R"("true")"},
      {"[type=radio]@checked", R"("false")"},
      {"[type=checkbox]@readOnly", R"("true")"},
      {"[type=radio]@value", R"("on")"},
      {"option@value", R"("first")"},
      {"option:last@value", R"("v2")"},
      {"a@className", R"("more x")"},
      {"h1@className", "null"},
      {"a@tagName", R"("A")"},
      {"a@nodeType", R"("1")"},
      {"a@nodeValue", "null"},
      {"a@childElementCount", "null"},
      {"a@offsetWidth", "null"},
      {"#q@id", R"("q")"},
      {"#q@title", R"("say \"hi\" &")"},
      {"h1@textContent", R"(" Hello world ")"},
      {"h1@innerText", R"(" Hello world ")"},
      {"h1@innerHTML", R"(" Hello <i>world</i> ")"},
      {"#q@outerHTML", R"("<b id=\"q\" title=\"say &quot;hi&quot; &amp;\" data-n=\"1\">&lt;&nbsp;&gt;</b>")"},
      {"#t@outerHTML", R"("<template id=\"t\"><li>hidden</li></template>")"},
      {"#t@innerHTML", R"("<li>hidden</li>")"},
      {"script:last@innerHTML", R"("if (a < b) x();")"},
      {"form@innerHTML",
       R"("<input id=\"e\" value=\"\"><input type=\"checkbox\" checked=\"\" readonly=\"\"><input type=\"radio\" name=\"r\">\n<select><option>first</option><option value=\"v2\">second</option></select>")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    // The rule is wrapped in quotes to form a JSON string, so rules in this table must not contain
    // double quotes themselves; that is why the type selectors are written unquoted.
    EXPECT_EQ(run(std::string("\"") + c.rule + "\""), c.want);
  }
  // The document's own serialisation: doctype, comments, raw script text.
  const std::string html = outerHTML(*doc, doc->Root);
  // The line break between the doctype and the html tag in the source does not come back in the
  // output.
  EXPECT_THAT(html, HasSubstr("<!DOCTYPE html><html pageloomtoken=\"x\"><head>"));
  EXPECT_THAT(html, HasSubstr("<!-- note --><script>if (a < b) x();</script>"));
}

// The video element carries attributes named like properties, such as dataset and paused, to show
// that these names are answered from the markup rather than computed.
TEST(Properties, EveryNameOfTheSet) {
  auto d = ParseBytes(
      R"(<video id="v" title="t" type="video/x" dataset="d" duration="3" paused="p" value="7" selected disabled class="a b" src="x.mp4"></video>)");
  ASSERT_TRUE(d.ok());
  const Node* v = (*Find((*d)->Root, "video", false))[0];
  struct Case {
    const char* name;
    const char* want;  // nullptr: null
  };
  // Together with the outerHTML check below, the rows cover the names in kProperties; src and
  // missing lie outside it and take the attribute path. classList is null although the element has
  // a class, since no attribute of that name exists.
  const Case kCases[] = {
      {"id", "v"},          {"title", "t"},        {"type", "video/x"},     {"dataset", "d"},
      {"duration", "3"},    {"paused", "p"},       {"value", "7"},          {"selected", "true"},
      {"disabled", "true"}, {"checked", "false"},  {"readOnly", "false"},   {"className", "a b"},
      {"tagName", "VIDEO"}, {"nodeName", "VIDEO"}, {"nodeType", "1"},       {"textContent", ""},
      {"innerText", ""},    {"innerHTML", ""},     {"nodeValue", nullptr},  {"childElementCount", nullptr},
      {"classList", nullptr}, {"baseURI", nullptr}, {"offsetWidth", nullptr}, {"offsetHeight", nullptr},
      {"clientWidth", nullptr}, {"clientHeight", nullptr}, {"scrollWidth", nullptr}, {"scrollHeight", nullptr},
      {"currentSrc", nullptr}, {"documentURI", nullptr}, {"contentType", nullptr},
      {"src", "x.mp4"},     {"missing", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Called directly, without rules or Marshal, so the values are compared as plain text and not
    // as JSON.
    const Value got = readPropOrAttr(**d, v, c.name);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.isNull());
    } else {
      ASSERT_TRUE(got.isString());
      EXPECT_EQ(got.str, c.want);
    }
  }
  EXPECT_EQ(readPropOrAttr(**d, v, "outerHTML").str,
            R"(<video id="v" title="t" type="video/x" dataset="d" duration="3" paused="p" value="7" selected="" disabled="" class="a b" src="x.mp4"></video>)");
  // The root is the document node, not an element, so it has no tag name. Its first child is the
  // html element the parser supplied, as this markup contains neither html tag nor doctype.
  EXPECT_EQ(readPropOrAttr(**d, (*d)->Root, "tagName").kind, Value::Kind::Null);
  EXPECT_EQ(readPropOrAttr(**d, (*d)->Root->first, "nodeType").str, "1");
}

TEST_F(Extraction, TopLevelTextIncludesRulesTag) {
  // "." reads the root's text without any element lookup, so the filter that hides rules tags from
  // selectors does not apply.
  EXPECT_THAT(run("\".\""), HasSubstr("{title: h1, items: li[]}"));
}

TEST_F(Extraction, RulesTag) {
  // "api" is the second word of the tag's name list "main api".
  auto tag = FindRulesIn(*doc, "api");
  ASSERT_TRUE(tag.ok());
  ASSERT_TRUE(tag->has_value());
  // The body is in the relaxed form, without quotes; li[] stays a string and is not read as a
  // list.
  EXPECT_EQ(*Marshal((*tag)->Rules), R"({"title":"h1","items":"li[]"})");
  // An absent tag is a success holding no value, unlike the malformed name below, which is an
  // error.
  auto none = FindRulesIn(*doc, "other");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto bad = FindRulesIn(*doc, "a b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, Code::InvalidRulesToken);
  EXPECT_EQ(bad.error().message, R"(invalid rules token "a b" (must match ^[a-zA-Z0-9_-]+$))");

  struct Case {
    const char* page;
    Code code;
    const char* message;
  };
  // The first two bodies are valid rules, so just the version can fail them: "1.0" is not "1", and
  // a missing attribute leaves the version blank in the message. The third has the right version
  // and fails in the rules reader.
  const Case kCases[] = {
      {R"(<script data-rules-name="api" data-rules-version="1.0">h1</script>)", Code::UnknownRulesVersion,
       "unknown rules version: 1.0. Library supports \"1\"."},
      {R"(<script data-rules-name="api">h1</script>)", Code::UnknownRulesVersion,
       "unknown rules version: . Library supports \"1\"."},
      {R"(<script data-rules-name="api" data-rules-version="1">{a:last}</script>)", Code::RulesParse,
       "Invalid extraction rules syntax: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.page);
    auto d = ParseBytes(c.page);
    ASSERT_TRUE(d.ok());
    auto t = FindRulesIn(**d, "api");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().code, c.code);
    // The reader's own detail may follow the fixed opening, so the message is compared by its
    // start.
    EXPECT_THAT(t.error().message, ::testing::StartsWith(c.message));
  }
}

TEST_F(Extraction, DepthLimit) {
  // Depth 20 evaluates, depth 21 fails with the path.
  std::string ok = "\"h1\"";
  // The outermost object is at depth 0, so twenty wrappers put "h1" at depth 20, the last one
  // allowed.
  for (int i = 0; i < 20; ++i) ok = "{\"k\":" + ok + "}";
  EXPECT_THAT(run(ok), HasSubstr("Hello world"));
  // Here the list itself sits at depth 20 and its item rule at 21, which gives twenty keys and the
  // match index 0 in the path. The selector has to match something: with no match the item rule is
  // not evaluated and nothing fails.
  std::string deep = "[\"ul\", \"h1\"]";
  for (int i = 0; i < 20; ++i) deep = "{\"k\":" + deep + "}";
  EXPECT_EQ(run(deep), "ERROR rule depth exceeded 20 at path: k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.0");
}

TEST(Document, DeepNestingAndOddInput) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  auto refused = ParseBytes(deep + "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "document nested deeper than 10000 elements");
  // "<div>" is five bytes, so this cuts the text to exactly 9000 open tags, under the limit of
  // 10000.
  deep.resize(9000 * 5);
  deep += "x";
  auto d = ParseBytes(deep);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(trimmedText((*d)->Root), "x");
  EXPECT_FALSE(outerHTML(**d, (*d)->Root).empty());
  // The last div in document order is the innermost one, so its text is just "x".
  auto found = Find((*d)->Root, "div:last", false);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(textContent(found->front()), "x");

  // Every one of 9000 nested divs holds the whole text below it: the copies
  // are stopped by the result budget.
  auto wide = ParseBytes(deep.substr(0, 9000 * 5) + std::string(16 << 10, 'x'));
  ASSERT_TRUE(wide.ok());
  // Each div yields 16384 bytes of text. 4096 of them make exactly 64 MiB, which still passes; the
  // next one goes over, well before the 9000 are done.
  auto all = extractScalar(**wide, (*wide)->Root, "div[]");
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message, "extraction result larger than 64 MiB");

  auto empty = ParseBytes("");
  ASSERT_TRUE(empty.ok());
  // Even empty input gets the html, head and body elements that HTML parsing supplies.
  EXPECT_EQ(outerHTML(**empty, (*empty)->Root), "<html><head></head><body></body></html>");

  // These bytes are not valid UTF-8. The check is that extraction and Marshal still succeed; the
  // resulting text is left open.
  auto odd = ParseBytes("<p title=\"\xff\">\xfe\xff<b>\x80</b>");
  ASSERT_TRUE(odd.ok());
  auto v = extractScalar(**odd, (*odd)->Root, "p");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(Marshal(*v).ok());

  auto attrs = ParseBytes("<a href=1 href=2 id=3 class=c>x</a><svg><use xlink:href=\"#i\"/></svg>");
  ASSERT_TRUE(attrs.ok());
  // Of two attributes with the same name the first is kept, and unquoted values are written back
  // with quotes.
  EXPECT_EQ(outerHTML(**attrs, (*Find((*attrs)->Root, "a", false))[0]), "<a href=\"1\" id=\"3\" class=\"c\">x</a>");
  // The self-closed use element is written with an explicit end tag, and the xlink prefix is kept.
  EXPECT_EQ(outerHTML(**attrs, (*Find((*attrs)->Root, "svg", false))[0]), "<svg><use xlink:href=\"#i\"></use></svg>");
}

// With scripting on, noscript holds raw text, as style, xmp, iframe,
// noembed and noframes do: character references and markup in it stay as
// they were written, also after an end tag inside that closes nothing, in
// the head and in the body. Escapable raw text (title, textarea) and an SVG
// style decode them, and their text is written escaped.
TEST(Document, RawTextKeepsItsCharacterReferences) {
  // The ids tell the elements apart: hn is the noscript in the head and ns the one in the body, st
  // is the HTML style and ss the SVG one.
  auto d = ParseBytes(
      "<!DOCTYPE html><html><head><noscript id=\"hn\"><link rel=stylesheet href=\"a&amp;b.css\"><p>x &amp; y</p>"
      "</noscript><title id=\"t\">t &amp; </b> u</title></head><body>"
      "<noscript id=\"ns\"><p>x &amp; y</p></noscript><style id=\"st\">a::after{content:\"&amp;\"} </p></style>"
      "<xmp id=\"x\">a &amp; <b>b</b></xmp><iframe id=\"if\">a &amp; <b>b</b></iframe>"
      "<noembed id=\"ne\">a &amp; <b>b</b></noembed><noframes id=\"nf\">a &amp; <b>b</b></noframes>"
      "<textarea id=\"ta\">a &amp; <b>b</b></textarea><svg><style id=\"ss\">a &amp; b</style></svg></body></html>");
  ASSERT_TRUE(d.ok());
  // Raw elements give the same text for a plain rule and for innerHTML. For the title the two
  // differ: the text is "t & </b> u", while innerHTML escapes it again to "t &amp; &lt;/b&gt; u".
  struct {
    const char* rule;
    const char* want;
  } cases[] = {
      {"#ns", R"("<p>x &amp; y</p>")"},
      {"#ns@innerHTML", R"("<p>x &amp; y</p>")"},
      {"#ns@outerHTML", R"("<noscript id=\"ns\"><p>x &amp; y</p></noscript>")"},
      {"#hn", R"("<link rel=stylesheet href=\"a&amp;b.css\"><p>x &amp; y</p>")"},
      {"#hn@innerHTML", R"("<link rel=stylesheet href=\"a&amp;b.css\"><p>x &amp; y</p>")"},
      {"#hn@outerHTML", R"("<noscript id=\"hn\"><link rel=stylesheet href=\"a&amp;b.css\"><p>x &amp; y</p></noscript>")"},
      {"#st", R"("a::after{content:\"&amp;\"} </p>")"},
      {"#x@outerHTML", R"("<xmp id=\"x\">a &amp; <b>b</b></xmp>")"},
      {"#if", R"("a &amp; <b>b</b>")"},
      {"#ne", R"("a &amp; <b>b</b>")"},
      {"#nf@innerHTML", R"("a &amp; <b>b</b>")"},
      {"#t", R"("t & </b> u")"},
      {"#t@innerHTML", R"("t &amp; &lt;/b&gt; u")"},
      {"#ta", R"("a & <b>b</b>")"},
      {"#ta@innerHTML", R"("a &amp; &lt;b&gt;b&lt;/b&gt;")"},
      {"#ss", R"("a & b")"},
      {"#ss@outerHTML", R"("<style id=\"ss\">a &amp; b</style>")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // The rules are bare text without quotes, which the relaxed form reads as a single string
    // rule.
    auto rules = ParseRelaxed(c.rule);
    ASSERT_TRUE(rules.ok());
    auto v = Extract(**d, *rules);
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(*Marshal(*v), c.want);
  }
}

// The parser cuts the first bytes off some texts (white space before the body,
// white space split off in the head, the newline after <pre>), and a tag it
// drops makes the next text merge into the cut one. The merge used to write
// past the cut text's memory: over the head's white space, or over the next
// text (the sanitizer build stops on that overlapping copy).
TEST(Document, TextMergedIntoACutText) {
  const std::string ws(11, '\n');
  struct {
    std::string page, selector, text;
  } cases[] = {
      {ws + "abc<td>defghijklm", "body", "abcdefghijklm"},
      {"<!DOCTYPE html>" + ws + "abc<td>defghijklm", "body", "abcdefghijklm"},
      {"<head>" + ws + "abc<td>defghijklm", "head", ws},
      {"<head>" + ws + "abc<td>defghijklm", "body", "abcdefghijklm"},
      {"<pre>\nabc<td>defghijklm</pre>", "pre", "abcdefghijklm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page + " " + c.selector);
    // The two pages starting with head are the same text looked at from both sides: the eleven
    // newlines must remain in the head, and the joined letters must be whole in the body.
    auto d = ParseBytes(c.page);
    ASSERT_TRUE(d.ok());
    auto found = Find((*d)->Root, c.selector, false);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(textContent(found->front()), c.text);
  }
}

}  // namespace
}  // namespace pageloom::dataapi

namespace pageloom::dataapi {
namespace {

// Recency is set up by the order of the Parse calls, so inserting or moving one changes which page
// is evicted.
TEST(DocumentCache, KeepsParsedDocumentsWithinItsBudget) {
  auto probe = ParseBytes("<p>one</p>");
  ASSERT_TRUE(probe.ok());
  const size_t one = (*probe)->footprint();
  // The footprint of one small page serves as the unit: two and a half units hold two pages but
  // not three.
  DocumentCache cache(one * 2 + one / 2);  // room for two such pages
  auto a = cache.Parse("<p>one</p>");
  auto again = cache.Parse("<p>one</p>");
  ASSERT_TRUE(a.ok() && again.ok());
  EXPECT_EQ(a->get(), again->get());  // not parsed twice
  ASSERT_TRUE(cache.Parse("<p>two</p>").ok());
  // Parsing a page already held also refreshes it, leaving "two" as the oldest when "six" needs
  // room.
  ASSERT_TRUE(cache.Parse("<p>one</p>").ok());  // one is now the most recent
  ASSERT_TRUE(cache.Parse("<p>six</p>").ok());  // evicts two
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_LE(cache.bytesHeld(), one * 2 + one / 2);
  EXPECT_EQ(cache.Parse("<p>one</p>")->get(), a->get());
  // Lookup is by the SHA-256 hex of the page text and does not parse, so an evicted page gives
  // null.
  EXPECT_EQ(cache.Get(util::sha256Hex("<p>two</p>")), nullptr);

  // Answers stay with their page and go with it.
  const std::string one1 = util::sha256Hex("<p>one</p>");
  cache.PutResult(one1, "t", "\"one\"");
  EXPECT_EQ(cache.GetResult(one1, "t").value_or(""), "\"one\"");
  // Answers are kept per page and per second key, so another key on the same page finds nothing.
  EXPECT_FALSE(cache.GetResult(one1, "q h1").has_value());
  cache.PutResult(util::sha256Hex("<p>gone</p>"), "t", "x");  // no such page held: not kept
  EXPECT_FALSE(cache.GetResult(util::sha256Hex("<p>gone</p>"), "t").has_value());
  // Two further pages push out "one", and its stored answer has to disappear with it.
  ASSERT_TRUE(cache.Parse("<p>ten</p>").ok());
  ASSERT_TRUE(cache.Parse("<p>eleven</p>").ok());
  EXPECT_FALSE(cache.GetResult(one1, "t").has_value());

  DocumentCache tiny(1);  // a document larger than the budget is never kept
  // Parse still returns the document when it is too large to keep; the cache just stays empty.
  ASSERT_TRUE(tiny.Parse("<p>one</p>").ok());
  EXPECT_EQ(tiny.size(), 0u);
}

}  // namespace
}  // namespace pageloom::dataapi
