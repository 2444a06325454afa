// Extraction over any HTML with a rule set: the input is rules, a NUL byte
// and the page (without a NUL, the page alone with a fixed rule set). The
// page's own rules tag is read too. A result writes out as JSON.
#include <cstdint>
#include <string>

#include "dataapi/extract.h"
#include "dataapi/rules.h"
#include "fuzz_support.h"

using namespace pageloom;

namespace {

constexpr std::string_view kDefaultRules =
    "{title: h1, items: ['li', {text: '', cls: '@class'}], links: 'a@href[]', first: 'p:first', "
    "cells: {rows: 'tr[]'}, n: 'li:eq(1)'}";

void extract(const dataapi::Document& doc, const dataapi::Value& rules) {
  auto result = dataapi::Extract(doc, rules);
  if (!result.ok()) return;
  auto json = dataapi::Marshal(*result);
  FUZZ_CHECK(json.ok(), "an extraction result does not write as JSON", json.ok() ? "" : json.error().message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rulesText = kDefaultRules, html = input;
  if (const size_t nul = input.find('\0'); nul != std::string_view::npos) {
    rulesText = input.substr(0, nul);
    html = input.substr(nul + 1);
  }
  auto doc = dataapi::ParseBytes(html);
  if (!doc.ok()) return 0;
  if (auto rules = dataapi::ParseRelaxed(rulesText); rules.ok()) extract(**doc, *rules);
  if (auto tag = dataapi::FindRulesIn(**doc, "main"); tag.ok() && tag->has_value()) extract(**doc, (*tag)->Rules);
  return 0;
}
