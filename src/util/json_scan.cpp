#include "util/json_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>

#include <simdjson.h>

namespace pageloom::util {
namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view json, size_t i) {
  while (i < json.size() && isSpace(static_cast<unsigned char>(json[i]))) ++i;
  return i;
}

// The bytes that need a look in a string, among the 64 from s[at] on (those
// past `n` count as plain): bit k stands for s[at + k]. Strings in pages are
// long runs of plain text, looked through 16 bytes at a time.
struct chunkMasks {
  uint64_t backslash = 0;
  uint64_t quote = 0;
  uint64_t control = 0;
  uint64_t e2 = 0;  // the lead byte of U+2028 and U+2029, among others
};

chunkMasks masksAt(const unsigned char* s, size_t at, size_t n) {
  chunkMasks m;
  size_t k = 0;
#if defined(__SSE2__)
  for (; k < 64 && at + k + 16 <= n; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + k));
    const auto bits = [k](__m128i hit) { return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << k; };
    m.backslash |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    m.quote |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    m.control |= bits(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    m.e2 |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))));
  }
#endif
  for (; k < 64 && at + k < n; ++k) {
    const unsigned char c = s[at + k];
    const uint64_t bit = uint64_t{1} << k;
    if (c == '\\') m.backslash |= bit;
    if (c == '"') m.quote |= bit;
    if (c < 0x20) m.control |= bit;
    if (c == 0xE2) m.e2 |= bit;
  }
  return m;
}

// What follows a backslash.
enum escapeKind : uint8_t { kOther, kShort, kUnicode };

constexpr std::array<uint8_t, 256> kEscapeKinds = [] {
  std::array<uint8_t, 256> kinds{};
  for (const char c : {'"', '\\', 'b', 'f', 'n', 'r', 't'}) kinds[static_cast<unsigned char>(c)] = kShort;
  kinds['u'] = kUnicode;
  return kinds;
}();

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not how this system writes them
}

// A \u escape's four digits, when it is the one appendJsonString writes for
// its character: the bytes it stands for (1 or 3), else 0.
size_t canonicalUnicodeEscape(std::string_view hex) {
  if (hex == "2028" || hex == "2029") return 3;
  if (hex[0] != '0' || hex[1] != '0' || (hex[2] != '0' && hex[2] != '1')) return 0;
  const int low = hexDigit(hex[3]);
  if (low < 0) return 0;
  const int c = (hex[2] - '0') * 16 + low;
  // These have short forms (\b \t \n \f \r).
  if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return 0;
  return 1;
}

// The value that starts at json[i], with the string it is when it is one.
std::optional<JsonMemberSpan> scanValue(std::string_view json, size_t i) {
  const size_t n = json.size();
  if (i >= n) return std::nullopt;
  const char first = json[i];
  if (first == '"') {
    auto s = scanJsonString(json, i);
    if (!s) return std::nullopt;
    const size_t end = s->end;
    s->end -= i;
    return JsonMemberSpan{json.substr(i, end - i), s};
  }
  size_t j = i;
  if (first == '{' || first == '[') {
    int depth = 0;
    while (j < n) {
      const char c = json[j];
      if (c == '"') {
        const auto s = scanJsonString(json, j);
        if (!s) return std::nullopt;
        j = s->end;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) break;
      ++j;
    }
    if (j == n) return std::nullopt;
    ++j;
  } else {
    while (j < n && json[j] != ',' && json[j] != '}' && json[j] != ']' && !isSpace(static_cast<unsigned char>(json[j]))) {
      ++j;
    }
    if (j == i) return std::nullopt;
  }
  return JsonMemberSpan{json.substr(i, j - i), std::nullopt};
}

}  // namespace

std::optional<JsonStringSpan> scanJsonString(std::string_view json, size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(json.data());
  const size_t n = json.size();
  if (at >= n || s[at] != '"') return std::nullopt;
  constexpr uint64_t kEven = 0x5555555555555555;  // the bits of even positions
  bool canonical = true;
  size_t saved = 0;     // how many more bytes the escapes take than what they stand for
  uint64_t carry = 0;   // 1 when the first byte of the next chunk is escaped
  for (size_t base = at + 1; base < n; base += 64) {
    const chunkMasks m = masksAt(s, base, n);
    // In a run of backslashes the first, third, ... escape what follows
    // them. Adding a run's lowest bit clears the run, so the runs that
    // start on even and on odd positions can be told apart; a run always
    // starts afresh in a chunk (64 is even) unless its first byte is
    // itself escaped.
    const uint64_t bs = m.backslash & ~carry;
    const uint64_t starts = bs & ~(bs << 1);
    const uint64_t evenRuns = bs & ~(bs + (starts & kEven));
    const uint64_t oddRuns = bs & ~(bs + (starts & ~kEven));
    const uint64_t escaping = (evenRuns & kEven) | (oddRuns & ~kEven);
    const uint64_t valid = n - base >= 64 ? ~uint64_t{0} : (uint64_t{1} << (n - base)) - 1;
    const uint64_t escaped = ((escaping << 1) | carry) & valid;
    carry = escaping >> 63;

    const uint64_t ends = m.quote & ~escaped;
    const uint64_t inside = ends == 0 ? ~uint64_t{0} : (ends & (~ends + 1)) - 1;  // the bits before the end
    // Control characters, U+2028 and U+2029 are always written escaped.
    if ((m.control & inside) != 0) canonical = false;
    for (uint64_t e = m.e2 & inside; e != 0; e &= e - 1) {
      const size_t j = base + static_cast<size_t>(__builtin_ctzll(e));
      if (j + 2 < n && s[j + 1] == 0x80 && (s[j + 2] == 0xA8 || s[j + 2] == 0xA9)) canonical = false;
    }
    // What each escape stands for; "\/" is never written.
    bool unicode = false, other = false;
    for (uint64_t e = escaped & inside; e != 0; e &= e - 1) {
      const uint8_t kind = kEscapeKinds[s[base + static_cast<size_t>(__builtin_ctzll(e))]];
      saved += kind == kShort;
      unicode |= kind == kUnicode;
      other |= kind == kOther;
    }
    canonical = canonical && !other;
    for (uint64_t e = unicode ? escaped & inside : 0; e != 0; e &= e - 1) {
      const size_t j = base + static_cast<size_t>(__builtin_ctzll(e));
      if (s[j] != 'u') continue;
      if (j + 5 > n) return std::nullopt;
      const size_t stands = canonicalUnicodeEscape(json.substr(j + 1, 4));
      canonical = canonical && stands > 0;
      saved += 6 - stands;
    }
    if (ends != 0) {
      JsonStringSpan out;
      out.end = base + static_cast<size_t>(__builtin_ctzll(ends)) + 1;
      // Invalid UTF-8 would have been written as U+FFFD.
      const std::string_view value = json.substr(at + 1, out.end - at - 2);
      out.canonical = canonical && simdjson::validate_utf8(value);
      if (out.canonical) out.valueSize = value.size() - saved;
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<JsonMemberSpan>> jsonMemberValues(std::string_view json) {
  const size_t n = json.size();
  size_t i = skipSpace(json, 0);
  if (i >= n || json[i] != '{') return std::nullopt;
  std::vector<JsonMemberSpan> out;
  i = skipSpace(json, i + 1);
  if (i < n && json[i] == '}') return out;
  for (;;) {
    const auto key = scanJsonString(json, i);
    if (!key) return std::nullopt;
    i = skipSpace(json, key->end);
    if (i >= n || json[i] != ':') return std::nullopt;
    const auto value = scanValue(json, skipSpace(json, i + 1));
    if (!value) return std::nullopt;
    out.push_back(*value);
    i = skipSpace(json, static_cast<size_t>(value->text.data() - json.data()) + value->text.size());
    if (i < n && json[i] == '}') return out;
    if (i >= n || json[i] != ',') return std::nullopt;
    i = skipSpace(json, i + 1);
  }
}

}  // namespace pageloom::util
