#include "util/json_writer.h"

#include <charconv>
#include <cmath>

#include "util/utf8.h"

namespace pageloom::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU4(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s, bool escapeHTML) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escaping in one go: pages are
    // mostly plain ASCII text.
    size_t j = i;
    while (j < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      if (escapeHTML && (c == '<' || c == '>' || c == '&')) break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: appendU4(out, c);  // other control characters and, escaped, "<", ">", "&"
      }
      ++i;
      continue;
    }
    size_t size = 0;
    const char32_t r = decodeRune(s, i, size);
    if (r == kRuneError && size == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      appendU4(out, r);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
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

}  // namespace pageloom::util
