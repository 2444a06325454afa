// Minimal UTF-8 decoding shared by the JSON writer and the quoting helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pageloom::util {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one code point at s[i]. Sets `size` to the bytes consumed (1 for an
// invalid or truncated sequence, which yields kRuneError). Overlong forms,
// surrogates and values above U+10FFFF are invalid.
char32_t decodeRune(std::string_view s, size_t i, size_t& size);

// Appends the UTF-8 encoding of `r`.
void appendRune(std::string& out, char32_t r);

}  // namespace pageloom::util
