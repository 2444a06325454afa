#include "util/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "util/utf8.h"

namespace pageloom::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What each byte is written as: nothing for a byte copied as it is; an
// escape for quotes, backslashes, control characters and, where asked, "<",
// ">" and "&"; bytes from 0x80 on are marked so that their character is
// checked.
struct escapeTable {
  unsigned char kind[256] = {};  // 0 copied, 1 escaped, 2 the start of a multi-byte character
  char text[128][7] = {};
  unsigned char size[128] = {};

  constexpr explicit escapeTable(bool html) {
    for (unsigned c = 0; c < 0x80; ++c) {
      const bool special = c < 0x20 || c == '"' || c == '\\' || (html && (c == '<' || c == '>' || c == '&'));
      if (!special) continue;
      kind[c] = 1;
      char* t = text[c];
      t[0] = '\\';
      size[c] = 2;
      switch (c) {
        case '"': t[1] = '"'; break;
        case '\\': t[1] = '\\'; break;
        case '\n': t[1] = 'n'; break;
        case '\r': t[1] = 'r'; break;
        case '\t': t[1] = 't'; break;
        case '\b': t[1] = 'b'; break;
        case '\f': t[1] = 'f'; break;
        default:  // other control characters and, escaped, "<", ">", "&"
          t[1] = 'u';
          t[2] = '0';
          t[3] = '0';
          t[4] = kHex[(c >> 4) & 0xF];
          t[5] = kHex[c & 0xF];
          size[c] = 6;
      }
    }
    for (unsigned c = 0x80; c < 256; ++c) kind[c] = 2;
  }
};

constexpr escapeTable kPlainEscapes(false);
constexpr escapeTable kHTMLEscapes(true);

}  // namespace

void appendJsonString(std::string& out, std::string_view s, bool escapeHTML) {
  const escapeTable& table = escapeHTML ? kHTMLEscapes : kPlainEscapes;
  const unsigned char* kind = table.kind;
  const char* in = s.data();
  const size_t n = s.size();
  // Written into room made ahead. The room always holds what is written so
  // far, the rest of the input copied as it is and 8 bytes more, so that
  // copies can go 8 bytes at a time; an escape that needs more room makes
  // it first.
  constexpr size_t kSpare = 8;
  size_t w = out.size();
  out.resize(w + 1 + n + kSpare);
  char* o = out.data();
  const auto makeRoom = [&out](char* o, size_t w, size_t size, size_t left) -> char* {
    if (out.size() - w >= size + left + kSpare) return o;
    out.resize(w + size + left + kSpare + left / 8 + 64);
    return out.data();
  };
  o[w++] = '"';
  size_t i = 0;
  while (i < n) {
    // Pages are mostly plain text: find the run that needs no escaping, then
    // copy it in pieces of 8 bytes.
    size_t j = i;
    while (j < n && kind[static_cast<unsigned char>(in[j])] == 0) ++j;
    size_t k = i;
    for (; k < j && k + 8 <= n; k += 8) std::memcpy(o + w + (k - i), in + k, 8);
    for (; k < j; ++k) o[w + (k - i)] = in[k];
    w += j - i;
    i = j;
    if (i == n) break;
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (kind[c] == 1) {
      o = makeRoom(o, w, table.size[c], n - i - 1);
      std::memcpy(o + w, table.text[c], kSpare - 1);
      w += table.size[c];
      ++i;
      continue;
    }
    size_t size = 0;
    const char32_t r = decodeRune(s, i, size);
    if (r == kRuneError && size == 1) {
      o = makeRoom(o, w, 6, n - i - 1);
      std::memcpy(o + w, "\\ufffd", 6);
      w += 6;
    } else if (r == 0x2028 || r == 0x2029) {
      o = makeRoom(o, w, 6, n - i - size);
      const char u4[6] = {'\\', 'u', kHex[(r >> 12) & 0xF], kHex[(r >> 8) & 0xF], kHex[(r >> 4) & 0xF], kHex[r & 0xF]};
      std::memcpy(o + w, u4, 6);
      w += 6;
    } else {
      std::memcpy(o + w, in + i, size);
      w += size;
    }
    i += size;
  }
  o[w++] = '"';
  out.resize(w);
}

std::string formatJsonNumber(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  const double a = std::fabs(d);
  std::to_chars_result res;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  std::string s(buf, res.ptr);
  // "1e-07" -> "1e-7", as Go writes exponents.
  const size_t e = s.find('e');
  if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0') {
    s.erase(e + 2, 1);
  }
  return s;
}

void JsonWriter::newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count++ > 0) out_ += ',';
  if (opts_.indent) newline(stack_.size());
}

JsonWriter& JsonWriter::open(char c, bool object) {
  beforeValue();
  out_ += c;
  stack_.push_back({object, 0});
  return *this;
}

JsonWriter& JsonWriter::close(char c) {
  const bool hadMembers = stack_.back().count > 0;
  stack_.pop_back();
  if (opts_.indent && hadMembers) newline(stack_.size());
  out_ += c;
  return *this;
}

JsonWriter& JsonWriter::beginObject() { return open('{', true); }
JsonWriter& JsonWriter::endObject() { return close('}'); }
JsonWriter& JsonWriter::beginArray() { return open('[', false); }
JsonWriter& JsonWriter::endArray() { return close(']'); }

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name, opts_.escapeHTML);
  out_ += opts_.indent ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s, opts_.escapeHTML);
  return *this;
}

JsonWriter& JsonWriter::number(int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::number(uint64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::number(double d) {
  beforeValue();
  out_ += formatJsonNumber(d);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

std::string compactJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

}  // namespace pageloom::util
