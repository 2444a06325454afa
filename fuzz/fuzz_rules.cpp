// The extraction-rules reader on any bytes: strict JSON is always read, and
// whatever either reading accepts writes out as JSON that reads strictly.
#include <cstdint>
#include <string>

#include "dataapi/rules.h"
#include "fuzz_support.h"

using namespace pageloom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = dataapi::decodeJSON(text);
  auto relaxed = dataapi::ParseRelaxed(text);
  FUZZ_CHECK(!strict.ok() || relaxed.ok(), "strict JSON that the rules reader refuses", fuzz::escaped(text));
  if (!relaxed.ok()) return 0;
  auto json = dataapi::Marshal(*relaxed);
  if (!json.ok()) return 0;  // a number beyond double's range
  auto again = dataapi::decodeJSON(*json);
  FUZZ_CHECK(again.ok(), "rules written as JSON do not read back", fuzz::escaped(*json));
  return 0;
}
