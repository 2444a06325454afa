// JSON output in the system's fixed forms. Objects are written in the order
// the caller gives their keys (callers sort map keys themselves); compact or
// indented by two spaces per level with no prefix. Strings are escaped so that
// the output is valid UTF-8: invalid bytes become \ufffd, U+2028 and U+2029 are
// always escaped, and "<", ">" and "&" are escaped as \u003c, \u003e, \u0026
// when `escapeHTML` is set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pageloom::util {

class JsonWriter {
 public:
  struct Options {
    bool indent = false;      // two spaces per level, members on their own lines
    bool escapeHTML = true;   // "<", ">", "&" as \u escapes
  };

  JsonWriter() : JsonWriter(Options{}) {}
  explicit JsonWriter(Options options) : opts_(options) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The next value is the member named `name` of the enclosing object.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view s);
  JsonWriter& number(int64_t n);
  JsonWriter& number(uint64_t n);
  JsonWriter& number(int n) { return number(static_cast<int64_t>(n)); }
  JsonWriter& number(double d);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  // A value that is already JSON text, copied unchanged.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool object;
    int count;
  };
  void beforeValue();
  void newline(size_t depth);
  JsonWriter& open(char c, bool object);
  JsonWriter& close(char c);

  Options opts_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Appends `s` as a JSON string literal (with quotes) using the writer's rules.
void appendJsonString(std::string& out, std::string_view s, bool escapeHTML);

// JSON text without insignificant white space, strings copied as they are.
// The input must be valid JSON.
std::string compactJSON(std::string_view json);

// A JSON number as Go prints a float64: shortest form, exponent only for very
// large or small magnitudes. Non-finite values are written as null.
std::string formatJsonNumber(double d);

}  // namespace pageloom::util
