/*
 * Turns JSON text into a wireEnvelope and back. Decoding parses the text with simdjson for
 * validation and typed members, while a second scan of the same text picks out each value's raw
 * source, so that a payload of any shape can be carried as text. Two encoders then write an
 * envelope out, one with a fixed set of members and one that drops empty ones. Nothing is kept
 * between calls.
 */
#include "wire/frame.h"

#include <simdjson.h>

#include <vector>

#include "util/json_writer.h"
#include "util/strings.h"

namespace pageloom::wire {
namespace {

// The raw text of each top-level member value of a JSON object, in order.
// The text must already be known to be a valid JSON object.
std::vector<std::string_view> memberValues(std::string_view json) {
  // The views point into the caller's text and live no longer than it does. For
  // {"v":1,"payload":{"a":[2,3]}} the result is 1 and {"a":[2,3]}.
  std::vector<std::string_view> out;
  size_t i = json.find('{');
  if (i == std::string_view::npos) return out;
  ++i;
  const auto skipSpace = [&] {
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r')) ++i;
  };
  const auto skipString = [&] {  // at the opening quote
    for (++i; i < json.size(); ++i) {
      // Stepping over the escaped character keeps \" from ending the string early.
      if (json[i] == '\\') {
        ++i;
      } else if (json[i] == '"') {
        ++i;
        return;
      }
    }
  };
  for (;;) {
    skipSpace();
    if (i >= json.size() || json[i] != '"') return out;
    skipString();
    skipSpace();
    ++i;  // the colon
    skipSpace();
    const size_t start = i;
    int depth = 0;
    while (i < json.size()) {
      const char c = json[i];
      // Strings are skipped whole, so brackets and commas inside them affect neither depth nor the
      // end of the value.
      if (c == '"') {
        skipString();
        if (depth == 0) break;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // At depth 0 this brace closes the outer object, so it ends a bare last value such as 1
        // and stays out of it.
        if (depth == 0) break;
        --depth;
        ++i;
        if (depth == 0) break;
        continue;
      }
      if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) break;
      ++i;
    }
    out.push_back(json.substr(start, i - start));
    skipSpace();
    if (i < json.size() && json[i] == ',') ++i;
  }
}

// Raw JSON with "<", ">" and "&" (which valid JSON has only inside strings)
// and U+2028, U+2029 escaped, as the command line's encoder writes them.
std::string escapeHTMLInJSON(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // Both characters take three bytes in UTF-8: two are skipped here and the third by the loop.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The match is exact, and any other type is not terminal.
bool isTerminal(std::string_view type) { return type == "wire/done" || type == "wire/error"; }

util::Result<wireEnvelope> decodeFrame(std::string_view json) {
  const util::Error invalid("invalid JSON", util::ErrorKind::Invalid);
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(json);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) return invalid;
  wireEnvelope f;
  // A bare null is accepted and gives a default envelope; other non-objects are refused below.
  if (root.is_null()) return f;
  simdjson::dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return invalid;
  const std::vector<std::string_view> raws = memberValues(json);
  size_t index = 0;
  for (auto field : obj) {
    // Values are paired with fields by position, so repeated or escaped keys need no lookup.
    const std::string_view raw = index < raws.size() ? raws[index] : std::string_view();
    ++index;
    // This stands before the null check so that an explicit null payload is kept, while null in
    // other members leaves the field as it was.
    if (util::equalFold(field.key, "payload")) {
      f.payload = util::compactJSON(raw);
      continue;
    }
    if (field.value.is_null()) continue;
    if (util::equalFold(field.key, "v")) {
      int64_t v = 0;
      // Only an integer passes: 1.0 or "1" makes the whole frame invalid.
      if (field.value.get_int64().get(v) != simdjson::SUCCESS) return invalid;
      f.v = v;
      continue;
    }
    std::string* target = nullptr;
    if (util::equalFold(field.key, "type")) target = &f.type;
    if (util::equalFold(field.key, "id")) target = &f.id;
    if (util::equalFold(field.key, "from")) target = &f.from;
    if (util::equalFold(field.key, "file")) target = &f.file;
    if (util::equalFold(field.key, "text")) target = &f.text;
    // Unknown members are ignored whatever their type; when a known one repeats, the last non-null
    // value wins.
    if (target == nullptr) continue;
    std::string_view s;
    if (field.value.get_string().get(s) != simdjson::SUCCESS) return invalid;
    *target = std::string(s);
  }
  return f;
}

std::string encodePublished(const wireEnvelope& f) {
  util::JsonWriter j(util::JsonWriter::Options{false, false});
  // v and file are written even when zero or empty, unlike in encodeClient.
  j.beginObject().key("v").number(f.v).key("type").string(f.type).key("id").string(f.id);
  if (!f.from.empty()) j.key("from").string(f.from);
  j.key("file").string(f.file);
  if (!f.text.empty()) j.key("text").string(f.text);
  if (f.payload) j.key("payload").raw(*f.payload);
  j.endObject();
  return j.take();
}

std::string encodeClient(const wireEnvelope& f) {
  util::JsonWriter j;
  j.beginObject();
  if (f.v != 0) j.key("v").number(f.v);
  j.key("type").string(f.type).key("id").string(f.id);
  if (!f.from.empty()) j.key("from").string(f.from);
  if (!f.file.empty()) j.key("file").string(f.file);
  if (!f.text.empty()) j.key("text").string(f.text);
  // The payload goes in as ready JSON, so it is escaped beforehand; the escapes change its
  // spelling but not its decoded value.
  if (f.payload && !f.payload->empty()) j.key("payload").raw(escapeHTMLInJSON(*f.payload));
  j.endObject();
  return j.take();
}

std::string cutText(std::string_view text, size_t limit) {
  // The limit counts bytes, and a shorter text comes back whole.
  return std::string(text.substr(0, std::min(limit, text.size())));
}

}  // namespace pageloom::wire
