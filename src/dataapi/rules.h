// The extraction-rules reader: strict JSON first, then a relaxed object
// syntax (bare keys and selectors, single quotes, trailing commas) that is
// rewritten into JSON and read strictly again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dataapi/value.h"

namespace pageloom::dataapi {

inline constexpr int kMaxJSONDepth = 512;

// A RulesParse error ("Invalid extraction rules syntax: " + the relaxed
// reading's failure) when neither reading succeeds.
Result<Value> ParseRelaxed(std::string_view text);

// One strict JSON value; object keys keep their first position, the last
// value wins. Fails beyond depth 512 and on anything after the value.
Result<Value> decodeJSON(std::string_view text);

struct token {
  std::string typ;  // "{", "}", "[", "]", ":", ",", STRING, NUMBER, BOOLEAN, IDENTIFIER, SELECTOR
  std::string value;
  bool quoted = false;
  char sourceQuote = 0;
};

std::vector<token> tokenize(std::string_view text);
std::string tokensToJSON(const std::vector<token>& tokens);

}  // namespace pageloom::dataapi
