/*
 * Checks the page marker functions with tables of small pages, one row per rule, and compares
 * whole output strings so that a change to bytes outside the marker shows up too. The tests go
 * from the tag scanner to the attribute edits and the banner blocks built on it, and end with the
 * generated identity. They share no state and can run in any order.
 */
#include "htmlutil/markers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pageloom::htmlutil {
namespace {

TEST(Markers, FindsTheStartTag) {
  // `start` and `end` are separate because a start tag can be seen without its range being known:
  // in the "no closing >" row the open quote swallows the ">", so the start is 0 and the end is
  // -1.
  struct Case {
    const char* name;
    std::string in;
    long start;
    long end;  // -1: range not found
  };
  // Indexes count bytes from 0. In the first row the doctype takes 15, so the tag opens at 15, and
  // its 14 bytes put the ">" at 28. The "five bytes only" row fails because the byte after the
  // name is missing.
  const Case cases[] = {
      {"plain", "<!DOCTYPE html><html lang=en><body></body></html>", 15, 28},
      {"upper case", "<HTML LANG=\"en\">x</HTML>", 0, 15},
      {"htmlx is not html", "<htmlx><html>", 7, 12},
      {"html-foo is not html", "<html-foo></html-foo>", -1, -1},
      {"inside a leading comment", "<!-- <html a> --><html b>", 17, 24},
      {"unterminated comment", "<!-- <html a>", -1, -1},
      {"quoted >", "<html data-x=\"a>b\" data-y='c>d'>rest", 0, 31},
      {"newline after name", "<html\n>", 0, 6},
      {"five bytes only", "<html", -1, -1},
      {"no closing >", "<html lang=\"en>", 0, -1},
      {"none", "<p>hello</p>", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findHTMLTagStart(c.in), c.start);
    const TagRange r = findHTMLTagRange(c.in);
    EXPECT_EQ(r.found, c.end >= 0);
    // A range that was not found holds zeros, which would not equal the -1 in the table.
    if (r.found) {
      EXPECT_EQ(static_cast<long>(r.start), c.start);
      EXPECT_EQ(static_cast<long>(r.end), c.end);
    }
    EXPECT_EQ(HasHTMLTag(c.in), c.end >= 0);
  }
}

TEST(Markers, CompleteDocumentNeedsARealEndTag) {
  struct Case {
    const char* name;
    std::string in;
    bool want;
  };
  // The raw-text rows put "</html>" where it is only text. In "script end tag prefix" the
  // "</scriptx>" does not close the script, so the "</html>" behind it is still script text, and
  // no other follows the real "</script>". In "scripts attribute-less" the element is not a script
  // at all, so the end tag counts.
  const Case cases[] = {
      {"complete", "<html><body></body></html>", true},
      {"upper case, space", "<HTML></HTML \n>", true},
      {"no end tag", "<html><body>", false},
      {"no start tag", "<body></body></html>", false},
      {"in a comment", "<html><!-- </html> -->", false},
      {"in a script string", "<html><script>var s = \"</html>\";</script>", false},
      {"after a script string", "<html><script>var s = \"</html>\";</script></html>", true},
      {"in style", "<html><style></html></style>", false},
      {"in textarea", "<html><TEXTAREA rows=2></html></textarea>", false},
      {"in title", "<html><title></html></title>", false},
      {"script end tag prefix", "<html><script></scriptx></html></script>", false},
      {"scripts attribute-less", "<html><scriptx></html>", true},
      {"unterminated script", "<html><script>x</html>", false},
      {"garbage before >", "<html></html x>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCompleteHTMLDocument(c.in), c.want);
  }
}

TEST(Markers, InjectAndStripToken) {
  struct Case {
    const char* name;
    std::string in;
    std::string injected;
    std::string stripped;
  };
  // Each row gives the page, the page after InjectToken with "T", and the page after StripToken.
  // Removed attributes take the white space before them along, hence "<html>" with no gap. The
  // rows with token text inside a quoted value must keep that value, while in "after a quoted
  // value" the single quote inside double quotes must not hide the real attribute.
  const Case cases[] = {
      {"fresh", "<!doctype html>\n<html lang=\"en\">\n<p>x</p></html>",
       "<!doctype html>\n<html pageloomtoken=\"T\" lang=\"en\">\n<p>x</p></html>",
       "<!doctype html>\n<html lang=\"en\">\n<p>x</p></html>"},
      {"duplicates in any case and quoting",
       "<HTML PageLoomToken='a' lang=en pageloomtoken=\"b\"\tPAGELOOMTOKEN=c>z</HTML>",
       "<HTML pageloomtoken=\"T\" lang=en>z</HTML>", "<HTML lang=en>z</HTML>"},
      {"no html tag", "<p>just a fragment</p>", "<p>just a fragment</p>", "<p>just a fragment</p>"},
      {"bare value last", "<html pageloomtoken=abc>", "<html pageloomtoken=\"T\">", "<html>"},
      {"identity kept", "<html pageloomid=\"x\" pageloomtoken=\"old\">",
       "<html pageloomtoken=\"T\" pageloomid=\"x\">", "<html pageloomid=\"x\">"},
      {"inside another attribute's value", "<html data-x=\" pageloomtoken=abc\" title=' pageloomtoken=d'>",
       "<html pageloomtoken=\"T\" data-x=\" pageloomtoken=abc\" title=' pageloomtoken=d'>",
       "<html data-x=\" pageloomtoken=abc\" title=' pageloomtoken=d'>"},
      {"after a quoted value", "<html data-x=\"'\" pageloomtoken=a>", "<html pageloomtoken=\"T\" data-x=\"'\">",
       "<html data-x=\"'\">"},
      {"value not UTF-8", "<html pageloomtoken=\"caf\xe9 \x87\" lang=fr>", "<html pageloomtoken=\"T\" lang=fr>",
       "<html lang=fr>"},
      {"only ASCII case folds", "<html pageloomto\xe2\x84\xaa" "en=x>", "<html pageloomtoken=\"T\" pageloomto\xe2\x84\xaa" "en=x>",
       "<html pageloomto\xe2\x84\xaa" "en=x>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InjectToken(c.in, "T"), c.injected);
    EXPECT_EQ(StripToken(c.in), c.stripped);
    // Stripping an injected page gives the same as stripping the original, not the original
    // itself, since old tokens go as well.
    EXPECT_EQ(StripToken(InjectToken(c.in, "T")), c.stripped);
    // Checked in one direction only: MayHoldToken may also be true when stripping changes nothing,
    // as with token text inside a value.
    if (c.stripped != c.in) {
      EXPECT_TRUE(MayHoldToken(c.in));
    }
    // The second half lets through the page without an html tag, which InjectToken returns
    // unchanged.
    EXPECT_TRUE(MayHoldToken(InjectToken(c.in, "T")) || c.injected == c.in);
  }
  // Token text in the body does not count, because only the start tag is searched.
  EXPECT_FALSE(MayHoldToken("<!doctype html><html lang=en><p>pageloomtoken=x</p></html>"));
  // Holds each of the five escaped characters once.
  EXPECT_EQ(InjectToken("<html>", "a&'<>\""), "<html pageloomtoken=\"a&amp;&#39;&lt;&gt;&#34;\">");
}

TEST(Markers, ReadIdentity) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Quotes are not part of the result, a bare value ends before the tag's ">", and the first of
  // two attributes wins. An identity on another element is not read.
  const Case cases[] = {
      {"double quoted", "<html pageloomid=\"abc\">", "abc"},
      {"single quoted", "<html lang=en pageloomid='abc'>", "abc"},
      {"bare, last in tag", "<html pageloomid=abc>", "abc"},
      {"upper case name", "<html PAGELOOMID=\"X\">", "X"},
      {"first of two", "<html pageloomid=a pageloomid=b>", "a"},
      {"only in body", "<html><p pageloomid=\"x\"></p>", ""},
      {"absent", "<html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadPageLoomID(c.in), c.want);
  }
  EXPECT_EQ(SetPageLoomID("<html pageloomid=old lang=x>", "new"), "<html pageloomid=\"new\" lang=x>");
  EXPECT_EQ(StripPageLoomID("<html pageloomid=old lang=x>"), "<html lang=x>");
}

TEST(Markers, Banners) {
  const std::string block = WrapBanner("<div>b</div>");
  EXPECT_EQ(block, "<!--pageloom-banner--><div>b</div><!--/pageloom-banner-->");
  EXPECT_EQ(InjectBanner("<html><body>x</body></html>\n", block),
            "<html><body>x</body>" + block + "</html>\n");
  // Without an end tag the block goes to the very end.
  EXPECT_EQ(InjectBanner("<html><body>x", block), "<html><body>x" + block);
  // The "</html>" in the script string is passed over and the block lands before the real one.
  EXPECT_EQ(InjectBanner("<html><script>'</html>'</script></html>", block),
            "<html><script>'</html>'</script>" + block + "</html>");
  EXPECT_EQ(InjectBanner("no tag", block), "no tag");

  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In "unterminated then complete" the end marker belongs to the second start marker, so the
  // first one and the "b" after it stay.
  const Case cases[] = {
      {"one", "a" + block + "b", "ab"},
      {"two", "a" + block + "b" + block + "c", "abc"},
      {"unterminated stays", "a<!--pageloom-banner-->b", "a<!--pageloom-banner-->b"},
      {"complete then unterminated", "a" + block + "b<!--pageloom-banner-->c",
       "ab<!--pageloom-banner-->c"},
      {"end marker alone", "a<!--/pageloom-banner-->b", "a<!--/pageloom-banner-->b"},
      {"unterminated then complete", "a<!--pageloom-banner-->b" + block + "c", "a<!--pageloom-banner-->bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripBanner(c.in), c.want);
    // HasBanner must agree with StripBanner: true exactly when stripping changes the page.
    EXPECT_EQ(HasBanner(c.in), c.want != c.in);
  }
}

TEST(Markers, GeneratedIdentityIsAVersion4UUID) {
  auto id = GeneratePageLoomID();
  ASSERT_TRUE(id.ok());
  // The whole string must match, so the length is checked as well. The fixed 4 and the [89ab] are
  // the bits set by GeneratePageLoomID.
  EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // With 122 random bits two equal identities are not a practical concern, so this does not make
  // the test flaky.
  EXPECT_NE(*id, *GeneratePageLoomID());
}

}  // namespace
}  // namespace pageloom::htmlutil
