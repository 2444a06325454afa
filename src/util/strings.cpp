/*
 * Quotes, trims, compares and lower-cases UTF-8 text. Quoting and case handling walk the text one
 * decoded character at a time and treat a byte that doesn't decode separately, so that it is
 * neither lost nor confused with a real character. Both quoting functions share one escaper, and
 * toLower and equalFold share one character mapping, so they agree on case.
 */
#include "util/strings.h"

#include "util/utf8.h"

namespace pageloom::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters Go does not treat as printable beyond the control ranges: format
// characters, spaces other than U+0020, line and paragraph separators,
// private use and non-characters.
bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000) {
    return false;
  }
  if (r == 0xAD || r == 0x61C || r == 0x180E) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F)) {
    return false;
  }
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// Tries the named escapes first, then the quote in use, then printable characters; what is left is
// written as hex. Only the surrounding quote is escaped: a single quote stays bare within double
// quotes.
void appendEscaped(std::string& out, char32_t r, char quoteChar) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (r == static_cast<char32_t>(quoteChar)) {
    out += '\\';
    out += quoteChar;
    return;
  }
  if (isPrintable(r)) {
    appendRune(out, r);
    return;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    out += kHex[(r >> 4) & 0xF];
    out += kHex[r & 0xF];
    return;
  }
  const int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    const char32_t r = decodeRune(s, i, size);
    // The size tells a bad byte from a genuine U+FFFD in the text, which takes three bytes and is
    // kept as a character.
    if (r == kRuneError && size == 1) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      appendEscaped(out, r, '"');
    }
    i += size;
  }
  out += '"';
  return out;
}

std::string quoteRune(char32_t r) {
  std::string out = "'";
  appendEscaped(out, r, '\'');
  out += '\'';
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap around for a suffix longer than
  // s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Strips these six ASCII characters only, so U+00A0 stays. The result points into the caller's
// text and is empty when nothing else is there.
std::string_view trimSpace(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace pageloom::util

#include <locale.h>
#include <wctype.h>

namespace pageloom::util {
namespace {

// Character classes from the C.UTF-8 locale, which every Debian system has,
// without touching the process's global locale.
locale_t utf8Locale() {
  // Created once, on first use, even with several threads calling, and kept for the life of the
  // process.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const locale_t loc = utf8Locale();
  // Without the locale, characters beyond ASCII keep their case.
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

}  // namespace

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    const char32_t r = decodeRune(s, i, size);
    if (r == kRuneError && size == 1) {
      out += s[i];
    } else {
      appendRune(out, lowerRune(r));
    }
    i += size;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t sa = 0, sb = 0;
    const char32_t ra = decodeRune(a, i, sa);
    const char32_t rb = decodeRune(b, j, sb);
    const bool badA = ra == kRuneError && sa == 1;
    const bool badB = rb == kRuneError && sb == 1;
    if (badA || badB) {
      // A bad byte equals only the same bad byte, never a character.
      if (!(badA && badB && a[i] == b[j])) return false;
    } else if (ra != rb && lowerRune(ra) != lowerRune(rb)) {
      return false;
    }
    // Each side advances by its own size, since matching characters may differ in byte length.
    i += sa;
    j += sb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace pageloom::util
