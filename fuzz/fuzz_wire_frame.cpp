// Wire frames on any bytes: a frame that decodes encodes, both as the hub
// publishes it and as the command line writes it, to JSON that decodes to
// the same frame (the payload the same JSON value).
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "wire/frame.h"

using namespace pageloom;

namespace {

// The payload as simdjson prints it: escapes such as \u003c that the
// command line writes for "<" print as the character again.
std::optional<std::string> canonical(const std::optional<std::string>& json) {
  if (!json) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(simdjson::padded_string(*json)).get(doc) != simdjson::SUCCESS) return "invalid: " + *json;
  return simdjson::to_string(doc);
}

bool same(const wire::wireEnvelope& a, const wire::wireEnvelope& b) {
  return a.v == b.v && a.type == b.type && a.id == b.id && a.from == b.from && a.file == b.file &&
         a.text == b.text && canonical(a.payload) == canonical(b.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  (void)wire::isTerminal(json);
  const std::string cut = wire::cutText(json, size / 2);
  FUZZ_CHECK(cut == json.substr(0, size / 2), "cutText is not the first bytes", fuzz::escaped(json));
  auto f = wire::decodeFrame(json);
  if (!f.ok()) return 0;
  for (const std::string& encoded : {wire::encodePublished(*f), wire::encodeClient(*f)}) {
    auto again = wire::decodeFrame(encoded);
    FUZZ_CHECK(again.ok(), "an encoded frame does not decode", fuzz::escaped(encoded));
    FUZZ_CHECK(same(*f, *again), "an encoded frame decodes to another frame",
               fuzz::escaped(json) + "\n  encoded: " + fuzz::escaped(encoded));
  }
  return 0;
}
