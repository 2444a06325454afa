/*
 * Compares two versions of a page and produces rows for display. MarkupLines cuts each text at
 * line breaks and before tags, editScript runs dtl over the pieces, and DiffMarkup groups the
 * result into runs: long unchanged runs are folded, and removed lines are paired with the added
 * ones behind them. pairedRows uses the same editScript again on words. Until a row copies its
 * text, the pieces are views into the caller's strings, which must stay alive during the call.
 */
#include "htmlutil/markup_diff.h"

#include <algorithm>
#include <cctype>

#include <dtl/dtl.hpp>

namespace pageloom::htmlutil {
namespace {

using Lines = std::vector<std::string_view>;

// What may follow "<" for a line to be cut there; "a < b" and "<3" stay whole.
bool tagStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!'; }

// Words, runs of white space, and every other character alone; bytes of
// other scripts' letters belong to words.
Lines wordsOf(std::string_view line) {
  // The parameter is unsigned because std::isalnum must not get a negative value. Bytes from 0x80
  // up count as word bytes, so a multi-byte UTF-8 character is not split.
  const auto kindOf = [](unsigned char c) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return 1;
    if (std::isalnum(c) != 0 || c == '_' || c >= 0x80) return 2;
    return 0;
  };
  Lines out;
  size_t i = 0;
  while (i < line.size()) {
    const int kind = kindOf(static_cast<unsigned char>(line[i]));
    size_t j = i + 1;
    // Kind 0 is not extended: "a  ==b" gives "a", "  ", "=", "=", "b".
    if (kind != 0) {
      while (j < line.size() && kindOf(static_cast<unsigned char>(line[j])) == kind) ++j;
    }
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The edit script of two sequences: each element with its kind.
template <class Seq>
std::vector<std::pair<std::string_view, dtl::edit_t>> editScript(const Seq& a, const Seq& b) {
  // Deletions come first because DiffMarkup looks for added lines only behind removed ones.
  dtl::Diff<std::string_view, Seq> diff(a, b, /*deletesFirst=*/true);
  diff.onHuge();  // long inputs are compared in memory-bounded steps
  diff.compose();
  std::vector<std::pair<std::string_view, dtl::edit_t>> out;
  for (const auto& [elem, info] : diff.getSes().getSequence()) out.emplace_back(elem, info.type);
  return out;
}

DiffRow row(DiffRow::Kind kind, std::string_view text) {
  DiffRow r;
  r.kind = kind;
  r.text = std::string(text.substr(0, kMaxRowText));
  // Counts the bytes cut off, 0 when the text fits.
  r.clipped = text.size() > kMaxRowText ? text.size() - kMaxRowText : 0;
  return r;
}

// Neighbours with the same flag are joined, so a run of changed words is one piece.
void appendPiece(std::vector<DiffRow::Piece>& pieces, bool changed, std::string_view text) {
  if (!pieces.empty() && pieces.back().changed == changed) {
    pieces.back().text += text;
  } else {
    pieces.push_back({changed, std::string(text)});
  }
}

// A removed line and the added line in its place, their changed words marked.
void pairedRows(std::string_view removed, std::string_view added, std::vector<DiffRow>& out) {
  DiffRow del = row(DiffRow::Kind::Removed, removed);
  DiffRow add = row(DiffRow::Kind::Added, added);
  // Lines at or over the limit get no pieces, only their clipped text.
  if (removed.size() < kMaxRowText && added.size() < kMaxRowText) {
    for (const auto& [word, type] : editScript(wordsOf(removed), wordsOf(added))) {
      // For "lang=en" against "lang=fr" the common "lang=" goes to both rows unmarked, "en" is
      // marked in the removed row and "fr" in the added one.
      if (type != dtl::SES_ADD) appendPiece(del.pieces, type == dtl::SES_DELETE, word);
      if (type != dtl::SES_DELETE) appendPiece(add.pieces, type == dtl::SES_ADD, word);
    }
  }
  out.push_back(std::move(del));
  out.push_back(std::move(add));
}

}  // namespace

// "<p>x</p>" gives "<p>x" and "</p>". Line breaks are dropped, so pages differing only in CRLF and
// LF compare equal. Empty text gives one empty line, and a final line break gives an empty last
// line.
std::vector<std::string_view> MarkupLines(std::string_view text) {
  Lines out;
  size_t rowStart = 0;
  while (rowStart <= text.size()) {
    size_t rowEnd = text.find_first_of("\r\n", rowStart);
    if (rowEnd == std::string_view::npos) rowEnd = text.size();
    const std::string_view rowText = text.substr(rowStart, rowEnd - rowStart);
    size_t start = 0;
    // The search starts at 1 because a "<" at 0 already begins the piece; cutting there would add
    // an empty one.
    for (size_t i = rowText.find('<', 1); i != std::string_view::npos; i = rowText.find('<', i + 1)) {
      if (i + 1 < rowText.size() && tagStart(rowText[i + 1])) {
        out.push_back(rowText.substr(start, i - start));
        start = i;
      }
    }
    out.push_back(rowText.substr(start));
    if (rowEnd == text.size()) break;
    rowStart = rowEnd + (text.compare(rowEnd, 2, "\r\n") == 0 ? 2 : 1);
  }
  return out;
}

MarkupDiff DiffMarkup(std::string_view older, std::string_view newer) {
  const auto script = editScript(MarkupLines(older), MarkupLines(newer));
  MarkupDiff out;
  size_t i = 0;
  while (i < script.size()) {
    const dtl::edit_t type = script[i].second;
    size_t end = i;
    while (end < script.size() && script[end].second == type) ++end;
    if (type == dtl::SES_COMMON) {
      // Context after the change before it and before the change after it;
      // what lies between is folded.
      const size_t head = i == 0 ? 0 : kContextLines;
      const size_t tail = end == script.size() ? 0 : kContextLines;
      const size_t n = end - i;
      // The extra 1 avoids folding a single line, as the fold row would take its place. For
      // identical pages of several lines head and tail are 0 and the result is one Folded row.
      if (n > head + tail + 1) {
        for (size_t k = i; k < i + head; ++k) out.rows.push_back(row(DiffRow::Kind::Same, script[k].first));
        DiffRow fold;
        fold.kind = DiffRow::Kind::Folded;
        fold.folded = n - head - tail;
        out.rows.push_back(std::move(fold));
        for (size_t k = end - tail; k < end; ++k) out.rows.push_back(row(DiffRow::Kind::Same, script[k].first));
      } else {
        for (size_t k = i; k < end; ++k) out.rows.push_back(row(DiffRow::Kind::Same, script[k].first));
      }
      i = end;
      continue;
    }
    // Counts runs, not lines: removed lines with the added lines behind them are one change.
    ++out.changes;
    // Removed lines followed by added ones: each pair compared word by word.
    size_t addEnd = end;
    if (type == dtl::SES_DELETE) {
      while (addEnd < script.size() && script[addEnd].second == dtl::SES_ADD) ++addEnd;
    }
    const size_t removed = type == dtl::SES_DELETE ? end - i : 0;
    const size_t added = type == dtl::SES_DELETE ? addEnd - end : end - i;
    const size_t firstAdded = type == dtl::SES_DELETE ? end : i;
    // With 3 removed lines and 1 added, one pair is compared by words and the other 2 become plain
    // Removed rows.
    const size_t paired = std::min(removed, added);
    for (size_t k = 0; k < paired; ++k) pairedRows(script[i + k].first, script[firstAdded + k].first, out.rows);
    for (size_t k = paired; k < removed; ++k) out.rows.push_back(row(DiffRow::Kind::Removed, script[i + k].first));
    for (size_t k = paired; k < added; ++k) out.rows.push_back(row(DiffRow::Kind::Added, script[firstAdded + k].first));
    // Continues behind the added lines if they were consumed with the removed ones, so they are
    // not shown twice.
    i = type == dtl::SES_DELETE ? addEnd : end;
  }
  return out;
}

}  // namespace pageloom::htmlutil
