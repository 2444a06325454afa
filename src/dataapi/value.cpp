/*
 * Builds tagged values and ordered objects, and writes them out as JSON text. An object keeps its
 * values in a map and its keys in a separate insertion list, and the two must grow together,
 * because serialising looks up each listed key without a null check. Key order follows JavaScript,
 * with array indexes first. Writing recurses through lists and objects and stops at the first
 * number JSON cannot express. The whitespace helpers at the end apply JavaScript's notion of a
 * space to UTF-8 text.
 */
#include "dataapi/value.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "util/json_writer.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace pageloom::dataapi {

// Gives refusals one code and one prefix, which the selector tests check.
Error unsupportedSelector(std::string_view selector, std::string_view reason) {
  return Error{Code::UnsupportedSelector,
               "unsupported selector " + util::quote(selector) + ": " + std::string(reason), ""};
}

Value Value::ofBool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::ofNumber(double d) {
  Value v;
  v.kind = Kind::Number;
  v.number = d;
  return v;
}

Value Value::ofString(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.str = std::move(s);
  return v;
}

Value Value::ofList(std::vector<Value> items) {
  Value v;
  v.kind = Kind::List;
  v.list = std::move(items);
  return v;
}

// Shares the object instead of copying it, so later changes through another holder show up here. A
// null pointer is allowed and is written as null.
Value Value::ofObject(std::shared_ptr<Object> o) {
  Value v;
  v.kind = Kind::Object;
  v.object = std::move(o);
  return v;
}

// Silently drops "__proto__", much as a plain JavaScript assignment creates no own property of
// that name. Define stores it like other keys.
void Object::Set(const std::string& key, Value v) {
  if (key == "__proto__") return;
  Define(key, std::move(v));
}

void Object::Define(const std::string& key, Value v) {
  auto [it, inserted] = vals_.insert_or_assign(key, std::move(v));
  // Overwriting keeps the key's first position, and the list never holds a key twice.
  if (inserted) keys_.push_back(key);
}

const Value* Object::Get(const std::string& key) const {
  auto it = vals_.find(key);
  return it == vals_.end() ? nullptr : &it->second;
}

// Accepts the canonical decimal spelling of 0 to 4294967294, so "7" passes and "07" does not.
bool isArrayIndex(std::string_view key) {
  if (key == "0") return true;
  // The ten-digit limit keeps the sum below far from overflowing 64 bits.
  if (key.empty() || key.size() > 10 || key[0] == '0') return false;
  uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n < 4294967295ULL;
}

// Returns indexes in ascending order, then the other keys as inserted: b, 10, 2, a comes out as 2,
// 10, b, a.
std::vector<std::string> Object::Keys() const {
  std::vector<std::pair<uint64_t, std::string>> indexes;
  std::vector<std::string> out;
  for (const auto& k : keys_) {
    if (isArrayIndex(k)) {
      indexes.emplace_back(std::stoull(k), k);
    }
  }
  // Sorts by number, since as text "10" would come before "9".
  std::sort(indexes.begin(), indexes.end());
  out.reserve(keys_.size());
  for (auto& [n, k] : indexes) out.push_back(k);
  for (const auto& k : keys_) {
    if (!isArrayIndex(k)) out.push_back(k);
  }
  return out;
}

namespace {

// Appends to out as it goes. On false, err is set and out holds partial text, which Marshal
// discards.
bool marshalInto(std::string& out, const Value& v, Error& err) {
  switch (v.kind) {
    case Value::Kind::Null:
      out += "null";
      return true;
    case Value::Kind::Bool:
      out += v.boolean ? "true" : "false";
      return true;
    case Value::Kind::Number:
      if (!std::isfinite(v.number)) {
        err = Error{Code::Other, "json: unsupported value: " + std::string(std::isnan(v.number) ? "NaN"
                                                                            : v.number > 0    ? "+Inf"
                                                                                              : "-Inf"),
                    ""};
        return false;
      }
      out += util::formatJsonNumber(v.number);
      return true;
    case Value::Kind::String:
      util::appendJsonString(out, v.str, false);
      return true;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& item : v.list) {
        if (!first) out += ',';
        first = false;
        if (!marshalInto(out, item, err)) return false;
      }
      out += ']';
      return true;
    }
    case Value::Kind::Object: {
      if (!v.object) {
        out += "null";
        return true;
      }
      out += '{';
      bool first = true;
      for (const auto& k : v.object->Keys()) {
        if (!first) out += ',';
        first = false;
        util::appendJsonString(out, k, false);
        out += ':';
        if (!marshalInto(out, *v.object->Get(k), err)) return false;
      }
      out += '}';
      return true;
    }
  }
  return true;
}

}  // namespace

Result<std::string> Marshal(const Value& v) {
  std::string out;
  Error err;
  if (!marshalInto(out, v, err)) return err;
  return out;
}

// Writes the same form as the object case above, but works on a bare Object that no Value wraps.
Result<std::string> Object::MarshalJSON() const {
  std::string out = "{";
  bool first = true;
  for (const auto& k : Keys()) {
    if (!first) out += ',';
    first = false;
    util::appendJsonString(out, k, false);
    out += ':';
    auto member = Marshal(*Get(k));
    if (!member.ok()) return std::move(member).error();
    out += *member;
  }
  out += '}';
  return out;
}

bool isJSSpace(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns a view into the input, which must outlive it. Input made up wholly of spaces gives an
// empty view.
std::string_view trimJSSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = 0;
    const char32_t r = util::decodeRune(s, start, n);
    if (!isJSSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  // UTF-8 cannot be read backwards directly, so this skips continuation bytes to find the lead
  // byte. For a trailing U+3000 (E3 80 80) it steps back to E3 and decodes three bytes, which end
  // exactly at end, so the character is cut.
  while (end > start) {
    // Step back to the start of the last character.
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80 && end - back < 4) --back;
    size_t n = 0;
    const char32_t r = util::decodeRune(s, back, n);
    if (back + n != end) break;  // not a whole character: a stray byte, never a space
    if (!isJSSpace(r)) break;
    end = back;
  }
  return s.substr(start, end - start);
}

}  // namespace pageloom::dataapi
