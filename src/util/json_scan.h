// Finding where values lie in JSON text without decoding them: a large
// string that arrived in the form this system writes can be passed on as it
// is instead of being decoded and written again.
//
// The functions stay within the text they are given whatever it holds, and
// check only what they say they check: a JSON parser still has to accept
// the text around what they find.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace pageloom::util {

// A string literal in JSON text.
struct JsonStringSpan {
  size_t end = 0;  // one past its closing quote
  // Written exactly as appendJsonString(out, value, /*escapeHTML=*/false)
  // writes its value; such a literal is also valid JSON (well-formed
  // escapes, no control characters, valid UTF-8).
  bool canonical = false;
  size_t valueSize = 0;  // the value's size in bytes; only when canonical
};

// The string literal that starts with the quote at json[at]; nullopt when
// there is none or it does not end within `json`.
std::optional<JsonStringSpan> scanJsonString(std::string_view json, size_t at);

// A member value of an object: its text, and what scanJsonString found when
// it is a string.
struct JsonMemberSpan {
  std::string_view text;
  std::optional<JsonStringSpan> string;  // offsets relative to text
};

// The member values of the object that is `json` (white space around it
// allowed), in their order; nullopt when `json` does not hold an object.
std::optional<std::vector<JsonMemberSpan>> jsonMemberValues(std::string_view json);

}  // namespace pageloom::util
