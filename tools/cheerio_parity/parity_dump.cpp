// For each page and each selector (one per line of the selectors file),
// prints what our gate and matcher give: the matched elements' outerHTML, or
// the refusal. One JSON object: {"page": {"selector": {"ok": [...]} or
// {"error": "..."}}}.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dataapi/selector.h"
#include "dataapi/tree.h"
#include "util/json_writer.h"

using namespace pageloom;

namespace {

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: parity_dump SELECTORS_FILE PAGE...\n");
    return 2;
  }
  std::vector<std::string> selectors;
  std::istringstream lines(readWhole(argv[1]));
  for (std::string s; std::getline(lines, s);) selectors.push_back(s);
  util::JsonWriter j(util::JsonWriter::Options{false, false});
  j.beginObject();
  for (int i = 2; i < argc; ++i) {
    auto doc = dataapi::ParseBytes(readWhole(argv[i]));
    if (!doc.ok()) {
      std::fprintf(stderr, "%s: %s\n", argv[i], doc.error().message.c_str());
      return 1;
    }
    j.key(argv[i]).beginObject();
    for (const auto& sel : selectors) {
      j.key(sel).beginObject();
      auto compiled = dataapi::compileSelector(sel);
      auto found = compiled.ok() ? compiled->match((*doc)->Root) : compiled.error();
      if (!found.ok()) {
        j.key("error").string(found.error().message);
      } else {
        j.key("ok").beginArray();
        for (const auto* n : *found) j.string(dataapi::outerHTML(**doc, n));
        j.endArray();
      }
      j.endObject();
    }
    j.endObject();
  }
  j.endObject();
  std::fwrite(j.str().data(), 1, j.str().size(), stdout);
  return 0;
}
