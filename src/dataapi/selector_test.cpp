/*
 * Checks how selector strings are refused, compiled and matched, and how a rule string is split at
 * its "@". The gate tests call compileSelector directly and need no document, so they compare
 * error codes and message text. The matching tests parse HTML, run selectors through Find and
 * compare the result as one joined string, which covers order, duplicates and filters together.
 * The fixture's markup and the table of wanted strings depend on each other, so a new element
 * there can change many rows.
 */
#include "dataapi/selector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dataapi/extract.h"

namespace pageloom::dataapi {
namespace {

using ::testing::HasSubstr;

// Offsets in the messages count from the start of the comma group, not of the whole selector. In
// "b, a[x~y]" the second group begins right after the comma, so the space is 0, "a" is 1 and "["
// is 2.
TEST(SelectorGate, Refusals) {
  struct Case {
    const char* selector;
    // Matched as a substring, so a row may give just the telling part of a long message.
    const char* reason;
  };
  const Case kCases[] = {
      {"a /* x */", "CSS comments are not supported: lattice reads /* */ as whitespace"},
      {"a@href", "the character '@' at offset 1 is not part of any selector syntax this gate models; it would reach lattice unclassified"},
      {"a\u00a0b", "the whitespace character '\\u00a0' at offset 1 ends a selector for cheerio's parser and continues an identifier for lattice, so the two engines would read a different selector"},
      {"a\vb", "the whitespace character '\\v' at offset 1"},
      {"h1::before", "pseudo-elements like ::before are not supported"},
      {"h1:before", ":before is not supported"},
      {"p:empty", ":empty is not supported: lattice ignores whitespace-only text; cheerio does not"},
      {"li:GT(1)", ":gt is not supported: lattice has no :gt"},
      {"input:selected", ":selected is not supported: lattice has no :selected; use :checked"},
      {"a:hover", ":hover is not supported: no server can observe hover state"},
      {"div:has(> p)", ":has() with a combinator argument is not supported; use a descendant selector"},
      {"a[href", "unreadable attribute clause starting at offset 1"},
      {"b, a[x~y]", "unknown attribute operator in the clause starting at offset 2; the supported operators are =, ~=, |=, ^=, $=, *= and !="},
      {"a[x#=y]", "the [attr#=…] regular-expression operator is not supported"},
      {"[class~=\"\"]", "[class~=\"\"] means different things in the two engines"},
      {"a[x=y s]", "the [attr=value s] case-sensitivity flag is not supported"},
      {"a[x=y q]", "unknown attribute flag \"q\""},
      {"a[type=\"é\"]", "case-insensitive matching on the non-ASCII value \"é\" is not supported"},
      {"a[x=\"é\" i]", "case-insensitive matching on the non-ASCII value"},
      {"li:first:last", "only one positional pseudo (:first, :last, :eq, :nth) is allowed per comma group"},
      {"li:first a", ":first is only supported at the end of a selector"},
      {"li:not(:first)", ":first is only supported at the end of a selector"},
      {"a,,b", "empty selector group"},
      {"a,", "empty selector group"},
      {"a:is(b)", ":is is not supported: lattice has no :is"},
      {"a:foo", ":foo is not supported"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.selector);
    auto s = compileSelector(c.selector);
    // An accepted selector has no error to inspect, so this stops the whole test, and later rows
    // do not run.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, Code::UnsupportedSelector);
    EXPECT_THAT(s.error().message, HasSubstr(c.reason));
    EXPECT_THAT(s.error().message, HasSubstr(std::string("unsupported selector ")));
  }
}

// Several rows are near neighbours of refused ones: a[x="é"] passes, while the same value with the
// i flag, or on the type attribute, is refused because it would need case folding.
TEST(SelectorGate, Admitted) {
  for (const char* sel : {"li:FIRST", "[data-x=\"\"]", "[data-q=\"a@b\"]", "h1 ", "  h1", "a, b", "ul > li:nth-child(2n+1)",
                          "div:has(p)", "p:not(.a, .b)", "a[href^=http]", "li:contains('x')", "*|div", "a[x=\"é\"]"}) {
    SCOPED_TRACE(sel);
    // The second compile runs just on failure, since gtest evaluates the streamed message only
    // then.
    EXPECT_TRUE(compileSelector(sel).ok()) << compileSelector(sel).error().message;
  }
  // A blank selector compiles to zero groups, whereas "a," is refused for its empty group.
  auto empty = compileSelector("   ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->groups.empty());
  // Malformed syntax has its own code and prefix, which keeps it distinct from syntax that is
  // readable but unsupported.
  auto bad = compileSelector("a > > b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, Code::SelectorError);
  EXPECT_THAT(bad.error().message, HasSubstr("invalid selector \"a > > b\": "));
}

class Matching : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. The three selects differ on purpose: with nothing
  // marked, the first counts o1 as checked, the second counts its marked p2, and the multiple one
  // counts none.
  void SetUp() override {
    auto d = ParseBytes(R"(<!DOCTYPE html><html><body>
<ul id="l"><li class="a">one <b>x</b></li><li class="b c">two</li><li>three x</li></ul>
<p>para</p><a href="http://a" type="TEXT">A1</a><b>bold</b><a href="/b">A2</a>
<form><input type="checkbox" checked><input type="radio"><input type=Checkbox checked>
<select><option>o1</option><option>o2</option></select>
<select><option>p1</option><option selected>p2</option></select>
<select multiple><option>q1</option></select></form>
<div lang="en-US"><span>s</span></div><svg><a></a></svg></body></html>)");
    ASSERT_TRUE(d.ok());
    doc = std::move(*d);
  }

  // Joins the matches with "|" in the order Find returns them. A failure becomes an "ERROR"
  // string, so a mismatch shows the reason.
  std::string texts(const char* selector) {
    auto found = Find(doc->Root, selector, false);
    if (!found.ok()) return "ERROR " + found.error().message;
    std::string out;
    for (const Node* n : *found) {
      if (!out.empty()) out += "|";
      // An element without text appears as its tag name, which is how the inputs and the svg link
      // show up in the wanted strings.
      out += trimmedText(n).empty() ? n->data : trimmedText(n);
    }
    return out;
  }

  std::shared_ptr<Document> doc;
};

TEST_F(Matching, SelectorsAndFilters) {
  struct Case {
    const char* selector;
    const char* want;
  };
  // Filters run left to right within a group: li:last:contains(two) picks "three x" first and then
  // drops it, leaving nothing. Groups are merged in document order without duplicates, so "b,
  // a:first" gives x, A1, bold. A negative :eq counts from the end, and 2px is read as 2. The !=
  // operator also accepts elements lacking the attribute, hence the svg link.
  const Case kCases[] = {
      {"li", "one x|two|three x"},
      {"li:first", "one x"},
      {"li:FIRST", "one x"},
      {"li:last", "three x"},
      {"li:eq(1)", "two"},
      {"li:nth(1)", "two"},
      {"li:eq(-1)", "three x"},
      {"li:eq(5)", ""},
      {"li:eq()", ""},
      {"li:eq(2px)", "three x"},
      {"li:contains(x)", "one x|three x"},
      {"li:contains(\"two\")", "two"},
      {"li:first:contains(x)", "one x"},
      {"li:last:contains(two)", ""},
      {"ul :first", "one x"},
      {"ul > :last", "three x"},
      {"li :first", "x"},
      {":checked", "input|input|o1|p2"},
      {"a, b", "x|A1|bold|A2|a"},
      {"a, a", "A1|A2|a"},
      {"b, a:first", "x|A1|bold"},
      {"li.b.c", "two"},
      {"#l > li + li", "two|three x"},
      {"#l li ~ li", "two|three x"},
      {"li:nth-child(2n+1)", "one x|three x"},
      {"li:nth-last-child(1)", "three x"},
      {"li:only-child", ""},
      {"span:only-child", "s"},
      {"li:not(.a)", "two|three x"},
      {"ul:has(b)", "one xtwothree x"},
      {"[type=text]", "A1"},
      {"[type=\"TEXT\" i]", "A1"},
      {"a[href^=http]", "A1"},
      {"a[href$=\"/b\"]", "A2"},
      {"a[href*=\"://\"]", "A1"},
      {"div[lang|=en]", "s"},
      {"li[class~=c]", "two"},
      {"a[href!=\"/b\"]", "A1|a"},
      {"html:root > body > p", "para"},
      {"body:root", ""},
      {"svg|a", "a"},
      {"  h1", ""},
      {"p ", "para"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(texts(c.selector), c.want);
  }
}

// The type attribute is compared without regard to case, and a non-ASCII document value is
// reported when a matched element carries it. [type=x] matches nothing and succeeds, while
// a:not([type=x]) matches the link and fails.
TEST_F(Matching, FoldedAttributeWithNonASCIIDocumentValue) {
  auto d = ParseBytes("<a type=\"t\xc3\xa9\">x</a>");
  ASSERT_TRUE(d.ok());
  auto found = Find((*d)->Root, "[type=x]", false);
  EXPECT_TRUE(found.ok());  // nothing matched, nothing to check
  found = Find((*d)->Root, "a:not([type=x])", false);
  ASSERT_FALSE(found.ok());
  EXPECT_THAT(found.error().message, HasSubstr("the document's type=\"t\xc3\xa9\" is non-ASCII and this selector compares type case-insensitively"));
}

// The last "@" outside brackets and parentheses wins: "a@b@c" gives 3. In "a:contains(@)@title"
// the one at 11 is inside the argument, so the answer is 13.
TEST(RuleSplit, AtIndex) {
  EXPECT_EQ(ruleAttrIndex("a.more@href"), 6);
  EXPECT_EQ(ruleAttrIndex("a@b@c"), 3);
  EXPECT_EQ(ruleAttrIndex("[data-x=\"a@b\"]"), -1);
  EXPECT_EQ(ruleAttrIndex("h1"), -1);
  EXPECT_EQ(ruleAttrIndex("a:contains(@)@title"), 13);
}

}  // namespace
}  // namespace pageloom::dataapi
