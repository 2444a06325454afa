/*
 * Converts between UTF-8 bytes and code points. A malformed sequence costs the decoder one byte,
 * so a caller that steps by `size` moves on and picks up again at the next byte.
 */
#include "util/utf8.h"

namespace pageloom::util {

// `i` must be less than s.size(), as the first byte is read unchecked.
char32_t decodeRune(std::string_view s, size_t i, size_t& size) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c0 = b(0);
  size = 1;
  if (c0 < 0x80) return c0;
  // The length is tested before the byte is read, so a sequence cut off by the end of the text is
  // an error, not a read past it.
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms. C3 A9 gives 3 << 6 | 0x29, which is U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    size = 2;
    return ((c0 & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kRuneError;
    char32_t r = ((c0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
    size = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kRuneError;
    char32_t r = ((c0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                 (b(3) & 0x3Fu);
    if (r < 0x10000 || r > 0x10FFFF) return kRuneError;
    size = 4;
    return r;
  }
  return kRuneError;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // For example, U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace pageloom::util
