/*
 * Edits marks in an HTML page on its raw bytes, without building a tree. findHTMLTagRange locates
 * the html start tag; injectAttr, stripAttr and readAttr then work on the attribute text inside
 * that range with one of two shared RE2 patterns. findHTMLCloseTag is started behind the start tag
 * and jumps over comments and raw-text elements, so InjectBanner does not put its block inside a
 * script string. StripBanner searches for the marker strings alone and needs no tag. The two
 * patterns are the only shared state, built on first use and then only read.
 */
#include "htmlutil/markers.h"

#include <re2/re2.h>

#include <cstring>
#include <optional>

#include "util/random.h"
#include "util/sha256.h"

namespace pageloom::htmlutil {
namespace {

// Elements whose content is text to the scanner: a "</html>" in a script string does not end the
// page.
constexpr std::string_view kRawTextNames[] = {"script", "style", "textarea", "title"};
constexpr size_t kOpenLen = 5;  // "<html"

bool isSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// content[at...] starts with `word` ignoring ASCII case (word is lower case).
bool hasFoldAt(std::string_view content, size_t at, std::string_view word) {
  // The position is checked first because the sizes are unsigned: with `at` past the end the
  // subtraction would wrap and the loop would read out of bounds.
  if (at > content.size() || content.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lower(content[at + k]) != word[k]) return false;
  }
  return true;
}

// Index of `needle` (lower case, starting with '<') at or after `from`,
// ignoring ASCII case; npos if absent.
size_t findFold(std::string_view content, size_t from, std::string_view needle) {
  while (from < content.size()) {
    // Only the first byte is searched for exactly, which is enough because "<" has no case;
    // hasFoldAt compares the rest.
    const void* hit = std::memchr(content.data() + from, needle[0], content.size() - from);
    if (hit == nullptr) return std::string_view::npos;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - content.data());
    if (hasFoldAt(content, at, needle)) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

size_t nextLess(std::string_view content, size_t from) {
  if (from >= content.size()) return std::string_view::npos;
  const void* hit = std::memchr(content.data() + from, '<', content.size() - from);
  return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - content.data());
}

// A name must end here to count, so "<scriptx>" and "</scriptx>" are not taken for script tags.
bool endsName(char c) { return isSpace(c) || c == '/' || c == '>'; }

constexpr size_t kNoTag = std::string_view::npos;

// The first "<" at or after `from` that does not open a comment, skipping
// whole comments: kNoTag when there is none, nullopt when a comment never
// ends.
std::optional<size_t> nextTag(std::string_view content, size_t from) {
  size_t i = nextLess(content, from);
  // Runs again after each comment, so several in a row are skipped: in "<!--a--><!--b--><p>" `i`
  // goes from 0 to 8 to 16.
  while (i != kNoTag && content.size() - i >= 4 && content.compare(i, 4, "<!--") == 0) {
    const size_t close = content.find("-->", i + 4);
    if (close == std::string_view::npos) return std::nullopt;
    i = nextLess(content, close + 3);
  }
  return i;
}

// Past the close tag of the raw-text element (script, style, textarea,
// title) whose start tag opens at `i`: 0 when none opens there, nullopt when
// it is never closed.
std::optional<size_t> skipRawText(std::string_view content, size_t i) {
  for (std::string_view name : kRawTextNames) {
    // The byte after the name must exist and end it; for "<style>" at 0 that is index 6, the ">".
    const size_t after = i + 1 + name.size();
    if (!hasFoldAt(content, i + 1, name) || after >= content.size() || !endsName(content[after])) continue;
    const size_t gt = content.find('>', after);
    if (gt == std::string_view::npos) return std::nullopt;
    std::string closeTag = "</";
    closeTag += name;
    for (size_t search = gt + 1;;) {
      const size_t m = findFold(content, search, closeTag);
      if (m == std::string_view::npos) return std::nullopt;
      const size_t next = m + closeTag.size();
      if (next >= content.size()) return std::nullopt;
      // The result is the index just behind the close tag's "<". It is at least 1, so it cannot be
      // confused with the 0 for "no raw text", and the caller's next search does not stop at this
      // tag again.
      if (endsName(content[next])) return m + 1;
      search = m + 2;
    }
  }
  return 0;
}

// The text between "<html" and the closing ">".
std::string_view attrText(std::string_view content, const TagRange& r) {
  // Needs a found range, as the length would wrap with a default one. For "<html lang=en>" at 0
  // the end is 13 and the result is the 8 bytes " lang=en"; the leading space stays because the
  // patterns need it.
  return content.substr(r.start + kOpenLen, r.end - r.start - kOpenLen);
}

// `text` (a start tag's attributes) with every match of `pattern` removed,
// appended to `out`. A match that starts inside a quoted value (quotes
// counted as findHTMLTagRange counts them) is part of that value and stays.
void appendWithoutMatches(std::string& out, std::string_view text, const re2::RE2& pattern) {
  const re2::StringPiece whole(text.data(), text.size());
  bool inDouble = false;
  bool inSingle = false;
  size_t quoted = 0;  // text before this index has been counted for quotes
  size_t pos = 0;
  re2::StringPiece match;
  while (pos < text.size() && pattern.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const size_t at = static_cast<size_t>(match.data() - text.data());
    // Brings the quote state up to the start of the match. `quoted` only moves forward, so no byte
    // is counted twice even though `pos` jumps.
    for (; quoted < at; ++quoted) {
      if (text[quoted] == '"' && !inSingle) inDouble = !inDouble;
      if (text[quoted] == '\'' && !inDouble) inSingle = !inSingle;
    }
    if (inDouble || inSingle || match.empty()) {  // (empty cannot happen with \s+)
      // Keeps the text through the first byte of the match and searches again from the next one.
      // At least one byte is consumed, so the loop ends.
      out.append(text.substr(pos, at + 1 - pos));
      pos = at + 1;
      continue;
    }
    out.append(text.substr(pos, at - pos));
    pos = at + match.size();
    // Removed bytes are counted too, because findHTMLTagRange counted their quotes; a bare value
    // such as x"y would otherwise leave the two states apart.
    for (; quoted < pos; ++quoted) {
      if (text[quoted] == '"' && !inSingle) inDouble = !inDouble;
      if (text[quoted] == '\'' && !inDouble) inSingle = !inSingle;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
}

// One pass, so the "&" of a reference just written is not escaped again. With both quotes and ">"
// replaced, the value cannot close its attribute or the tag.
void appendEscaped(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
}

}  // namespace

long findHTMLTagStart(std::string_view content) {
  for (auto i = nextTag(content, 0); i && *i != kNoTag; i = nextTag(content, *i + 1)) {
    // Six bytes are needed because the one after the name decides: "<htmlx>" does not count, nor
    // does "<html" at the very end of the content.
    if (content.size() - *i >= 6 && hasFoldAt(content, *i + 1, "html") &&
        (isSpace(content[*i + 5]) || content[*i + 5] == '>')) {
      return static_cast<long>(*i);
    }
  }
  return -1;
}

// A quote of one kind is plain text inside the other. If a quote is still open at the end of the
// content, the range is not found, although findHTMLTagStart gives an index.
TagRange findHTMLTagRange(std::string_view content) {
  const long start = findHTMLTagStart(content);
  if (start < 0) return {};
  bool inDouble = false;
  bool inSingle = false;
  for (size_t i = static_cast<size_t>(start) + kOpenLen; i < content.size(); ++i) {
    const char c = content[i];
    if (c == '"' && !inSingle) {
      inDouble = !inDouble;
    } else if (c == '\'' && !inDouble) {
      inSingle = !inSingle;
    } else if (c == '>' && !inDouble && !inSingle) {
      return {static_cast<size_t>(start), i, true};
    }
  }
  return {};
}

// Walks from "<" to "<". An unterminated comment or raw-text element gives -1, since the rest of
// the content then belongs to it.
long findHTMLCloseTag(std::string_view content, size_t from) {
  auto i = nextTag(content, from);
  while (i && *i != kNoTag) {
    const auto raw = skipRawText(content, *i);
    if (!raw) return -1;
    if (*raw != 0) {
      i = nextTag(content, *raw);
      continue;
    }
    if (content.size() - *i >= 6 && content[*i + 1] == '/' && hasFoldAt(content, *i + 2, "html")) {
      size_t j = *i + 6;
      while (j < content.size() && isSpace(content[j])) ++j;
      // Only white space may stand before the ">": "</HTML \n>" counts, while after "</html x>"
      // the search goes on.
      if (j < content.size() && content[j] == '>') return static_cast<long>(*i);
    }
    i = nextTag(content, *i + 1);
  }
  return -1;
}

bool IsCompleteHTMLDocument(std::string_view content) {
  const TagRange r = findHTMLTagRange(content);
  return r.found && findHTMLCloseTag(content, r.end + 1) >= 0;
}

bool HasHTMLTag(std::string_view content) { return findHTMLTagRange(content).found; }

// Pages are bytes in any encoding: the patterns match bytes (Latin-1), so
// that a value in another encoding, or invalid UTF-8, is still one value.
re2::RE2::Options byteOptions() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}

// Compiled once, at the first call. The quoted forms come before \S+ so that a quoted value with
// spaces is taken whole, and the leading \s+ makes the gap before the attribute go with it.
const re2::RE2& tokenPattern() {
  static const re2::RE2 re(R"((?i)\s+pageloomtoken=("[^"]*"|'[^']*'|\S+))", byteOptions());
  return re;
}

const re2::RE2& idPattern() {
  static const re2::RE2 re(R"((?i)\s+pageloomid=("[^"]*"|'[^']*'|\S+))", byteOptions());
  return re;
}

// With the name pageloomid and the value "new", "<html pageloomid=old lang=x>" becomes "<html
// pageloomid="new" lang=x>". The new attribute is written first and the old ones are filtered
// behind it.
std::string injectAttr(std::string_view content, const re2::RE2& pattern, std::string_view name,
                       std::string_view value) {
  const TagRange r = findHTMLTagRange(content);
  if (!r.found) return std::string(content);
  std::string out;
  // An upper bound: the longest reference is 5 bytes, and the 4 covers the space, the "=" and the
  // two quotes.
  out.reserve(content.size() + name.size() + value.size() * 6 + 4);
  out.append(content.substr(0, r.start + kOpenLen));
  out += ' ';
  out.append(name);
  out += "=\"";
  appendEscaped(out, value);
  out += '"';
  // The old attributes bring their own leading white space, so no separator is written after the
  // new one.
  appendWithoutMatches(out, attrText(content, r), pattern);
  out.append(content.substr(r.end));
  return out;
}

std::string stripAttr(std::string_view content, const re2::RE2& pattern) {
  const TagRange r = findHTMLTagRange(content);
  if (!r.found) return std::string(content);
  std::string out;
  out.reserve(content.size());
  out.append(content.substr(0, r.start + kOpenLen));
  appendWithoutMatches(out, attrText(content, r), pattern);
  out.append(content.substr(r.end));
  return out;
}

std::string readAttr(std::string_view content, const re2::RE2& pattern) {
  const TagRange r = findHTMLTagRange(content);
  if (!r.found) return "";
  const std::string_view text = attrText(content, r);
  re2::StringPiece value;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, &value)) return "";
  std::string_view v(value.data(), value.size());
  // The size check keeps a lone quote character from being cut. Character references are not
  // decoded: a value written as a&amp;b is returned in that form.
  if (v.size() > 1 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// An old token attribute is replaced, so repeated calls do not pile up copies.
std::string InjectToken(std::string_view content, std::string_view token) {
  return injectAttr(content, tokenPattern(), "pageloomtoken", token);
}
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

std::string StripToken(std::string_view content) { return stripAttr(content, tokenPattern()); }
bool MayHoldToken(std::string_view content) {
  const TagRange r = findHTMLTagRange(content);
  if (!r.found) return false;
  const std::string_view text = attrText(content, r);
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), tokenPattern());
}
std::string SetPageLoomID(std::string_view content, std::string_view identity) {
  return injectAttr(content, idPattern(), "pageloomid", identity);
}
std::string StripPageLoomID(std::string_view content) { return stripAttr(content, idPattern()); }
std::string ReadPageLoomID(std::string_view content) { return readAttr(content, idPattern()); }

// The fragment is copied as it is and must hold neither marker, because StripBanner pairs the
// first end marker with the start marker nearest before it.
std::string WrapBanner(std::string_view fragment) {
  std::string out;
  out.reserve(kBannerStart.size() + fragment.size() + kBannerEnd.size());
  out.append(kBannerStart);
  out.append(fragment);
  out.append(kBannerEnd);
  return out;
}

// Does not look for an earlier block: a second call adds a second one, so strip first to replace.
std::string InjectBanner(std::string_view content, std::string_view block) {
  const TagRange r = findHTMLTagRange(content);
  if (!r.found) return std::string(content);
  const long close = findHTMLCloseTag(content, r.end + 1);
  const size_t at = close < 0 ? content.size() : static_cast<size_t>(close);
  std::string out;
  out.reserve(content.size() + block.size());
  out.append(content.substr(0, at));
  out.append(block);
  out.append(content.substr(at));
  return out;
}

// Looking at the first start marker is enough: if no end marker follows it, none follows a later
// one either.
bool HasBanner(std::string_view content) {
  const size_t start = content.find(kBannerStart);
  return start != std::string_view::npos && content.find(kBannerEnd, start + kBannerStart.size()) != std::string_view::npos;
}

std::string StripBanner(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  size_t pos = 0;
  for (;;) {
    size_t start = content.find(kBannerStart, pos);
    if (start == std::string_view::npos) break;
    const size_t end = content.find(kBannerEnd, start + kBannerStart.size());
    if (end == std::string_view::npos) break;
    // A block is the end marker and the nearest start marker before it: an
    // unterminated start marker earlier in the page is the page's own text.
    start = content.substr(0, end).rfind(kBannerStart);
    out.append(content.substr(pos, start - pos));
    pos = end + kBannerEnd.size();
  }
  out.append(content.substr(pos));
  return out;
}

util::Result<std::string> GeneratePageLoomID() {
  auto bytes = util::randomBytes(16);
  if (!bytes.ok()) return util::Error::wrap("cannot generate pageloomid", std::move(bytes).error());
  std::string& b = *bytes;
  // The high half of byte 6 becomes 4, the version: 0xAB turns into 0x4B. It is hex digit 12, the
  // first of the third group.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, the variant, so the fourth group begins with 8, 9, a or
  // b: 0xFF turns into 0xBF.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string hex = util::hexEncode(b);
  // 16 bytes give 32 digits, cut 8-4-4-4-12; the four hyphens make 36 characters.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace pageloom::htmlutil
