/*
 * Checks the line splitting and the diff through tables of named cases. The split is compared
 * directly with the expected lines. Diff rows are first rendered by one helper into short marked
 * strings, so that an expected result reads like the diff itself, and the number of changes is
 * checked beside them.
 */
#include "htmlutil/markup_diff.h"

#include <gtest/gtest.h>

namespace pageloom::htmlutil {
namespace {

using Kind = DiffRow::Kind;

TEST(MarkupDiff, LinesBreakAtTags) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string_view> want;
  };
  // A break at the very end of the input leaves a last empty line, as "c\n" does here, while "<3"
  // begins no tag because a digit follows the bracket.
  const Case cases[] = {
      {"tags", "<a><b>x</b>", {"<a>", "<b>x", "</b>"}},
      {"own breaks", "x<a>\n<b>", {"x", "<a>", "<b>"}},
      {"every break", "a\r\nb\rc\n", {"a", "b", "c", ""}},
      {"no tag", "1 < 2 <3", {"1 < 2 <3"}},
      {"comment and doctype", "<!doctype html><!-- c --><p>", {"<!doctype html>", "<!-- c -->", "<p>"}},
      {"empty", "", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarkupLines(c.in), c.want);
  }
}

// The rows as text: "  same", "- removed", "+ added" with changed words in
// [brackets], "~ N" for a fold.
std::vector<std::string> shown(const MarkupDiff& d) {
  std::vector<std::string> out;
  for (const auto& r : d.rows) {
    if (r.kind == Kind::Folded) {
      out.push_back("~ " + std::to_string(r.folded));
      continue;
    }
    std::string line = r.kind == Kind::Same ? "  " : r.kind == Kind::Removed ? "- " : "+ ";
    if (r.pieces.empty()) {
      line += r.text;
    } else {
      // When there are pieces they stand in for the row's text, so the brackets show exactly which
      // words were marked.
      for (const auto& p : r.pieces) line += p.changed ? "[" + p.text + "]" : p.text;
    }
    if (r.clipped > 0) line += "…" + std::to_string(r.clipped);
    out.push_back(line);
  }
  return out;
}

TEST(MarkupDiff, ChangesWithTheirWordsAndFoldedRuns) {
  std::string before = "<html><body>", after = "<html><body>";
  // Both sides start with 22 equal lines: two opening tags and ten pairs of "<p>line N" and
  // "</p>". Three stay visible as context, so the fold says 19; the ten later pairs and two
  // closing tags give 19 again.
  for (int i = 0; i < 10; ++i) before += "<p>line " + std::to_string(i) + "</p>";
  after = before;
  before += "<p>Meet Ana on Monday at noon.</p>";
  after += "<p>Meet Ana on Wednesday at noon.</p><p>Bring bread.</p>";
  for (int i = 10; i < 20; ++i) {
    before += "<p>line " + std::to_string(i) + "</p>";
    after += "<p>line " + std::to_string(i) + "</p>";
  }
  const std::string tail = "</body></html>";
  before += tail;
  after += tail;
  struct Case {
    const char* name;
    std::string older, newer;
    size_t changes;
    std::vector<std::string> rows;
  };
  // The line has 4013 characters, 3 for the tag and 4010 for the filling, so 13 are left out, and
  // 14 once "y" is added.
  const std::string longLine = "<p>" + std::string(kMaxRowText + 10, 'x');
  const Case cases[] = {
      {"the same", "<p>a</p>\n<p>b</p>", "<p>a</p>\n<p>b</p>", 0, {"~ 4"}},
      {"one word, one line added, a page on one line", before, after, 2,
       {"~ 19", "  </p>", "  <p>line 9", "  </p>", "- <p>Meet Ana on [Monday] at noon.",
        "+ <p>Meet Ana on [Wednesday] at noon.", "  </p>", "+ <p>Bring bread.", "+ </p>", "  <p>line 10", "  </p>",
        "  <p>line 11", "~ 19"}},
      {"only removed", "<a>\n<b>\n<c>", "<a>\n<c>", 1, {"  <a>", "- <b>", "  <c>"}},
      {"other scripts' words", "<p>Привет мир", "<p>Привет Ana", 1, {"- <p>Привет [мир]", "+ <p>Привет [Ana]"}},
      {"a long line is cut and not split in words", longLine, longLine + "y", 1,
       {"- " + longLine.substr(0, kMaxRowText) + "…13", "+ " + longLine.substr(0, kMaxRowText) + "…14"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MarkupDiff d = DiffMarkup(c.older, c.newer);
    EXPECT_EQ(d.changes, c.changes);
    EXPECT_EQ(shown(d), c.rows);
  }
}

}  // namespace
}  // namespace pageloom::htmlutil
