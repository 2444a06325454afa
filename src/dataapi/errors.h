// Failures of the data API's rules, selectors and extraction. Each carries a
// code that the endpoint maps to its answer, and the full message text.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "util/error.h"

namespace pageloom::dataapi {

enum class Code {
  RulesParse,           // rules text is neither strict JSON nor the relaxed form
  MaxRuleDepth,         // a rule nested deeper than the evaluation limit
  UnknownRulesVersion,  // a rules tag whose data-rules-version is not "1"
  InvalidRulesToken,    // a rules name that is not a token
  NoRulesTag,           // the page has no rules tag of the asked name
  SelectorError,        // the matcher cannot parse a selector
  UnsupportedSelector,  // the selector gate refused a selector
  Other,
};

struct Error {
  Code code = Code::Other;
  std::string message;
  // For RulesParse: the text of the underlying reader failure.
  std::string cause;

  // Both selector failures: the selector was refused or unreadable.
  bool selectorFailure() const { return code == Code::SelectorError || code == Code::UnsupportedSelector; }
};

Error unsupportedSelector(std::string_view selector, std::string_view reason);

template <class T>
using Result = util::Result<T, Error>;

}  // namespace pageloom::dataapi
