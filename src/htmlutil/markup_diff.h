// What changed between two versions of a page, as a person reads it: the
// markup split into lines at its tags (so a page written as a few very long
// lines compares line by line), removed and added lines with the changed
// words marked inside them, and long unchanged runs folded. The comparison
// is dtl's (Debian's libdtl-dev).
//
// Pure functions of the two texts; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pageloom::htmlutil {

// The markup's lines: its own line breaks, and a break before every tag
// ("<" followed by a letter, "/" or "!") that does not begin a line.
std::vector<std::string_view> MarkupLines(std::string_view text);

struct DiffRow {
  enum class Kind { Same, Removed, Added, Folded };
  Kind kind = Kind::Same;
  // The line, cut after kMaxRowText characters (see `clipped`).
  std::string text;
  size_t clipped = 0;  // characters left out at the end
  // A removed or added line paired with its counterpart: the line in pieces,
  // each marked when it is a changed word. Empty otherwise.
  struct Piece {
    bool changed = false;
    std::string text;
  };
  std::vector<Piece> pieces;
  size_t folded = 0;  // Folded: how many unchanged lines
};

struct MarkupDiff {
  std::vector<DiffRow> rows;
  size_t changes = 0;  // runs of removed or added lines
};

// Lines longer than this are shown cut, and compared word by word only
// when both sides are shorter.
inline constexpr size_t kMaxRowText = 4000;
// Unchanged lines shown around a change; longer runs are folded.
inline constexpr size_t kContextLines = 3;

MarkupDiff DiffMarkup(std::string_view older, std::string_view newer);

}  // namespace pageloom::htmlutil
