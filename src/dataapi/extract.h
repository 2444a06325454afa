// The extraction engine: finding elements, the rules tag, and evaluating
// each rule form (object, list, string) into a result of strings, lists,
// objects and nulls. Pure functions of a parsed document and rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataapi/rules.h"
#include "dataapi/selector.h"
#include "dataapi/tree.h"
#include "dataapi/value.h"

namespace pageloom::dataapi {

inline constexpr int kMaxRuleDepth = 20;
// The text one evaluation may take from a page; beyond it the evaluation fails.
inline constexpr size_t kMaxResultBytes = 64 << 20;

struct RulesTag {
  Value Rules;
  const dataapi::Node* Node = nullptr;
};

// Elements below `ctx` matching `selector`, in document order, without
// rules tags (unless kept) and without anything inside a cms-template.
Result<std::vector<const Node*>> Find(const Node* ctx, std::string_view selector, bool keepRulesTags);

// The first script[data-rules-name~=NAME]: none when absent, an error for a
// bad name, a version other than "1" or an unreadable body.
Result<std::optional<RulesTag>> FindRulesIn(const Document& doc, std::string_view name);

Result<Value> extractAt(const Document& doc, const Node* ctx, const Value& rule, int depth,
                        std::vector<std::string>& path);
Result<Value> extractScalar(const Document& doc, const Node* ctx, std::string_view rule);

// Evaluates `rules` from the document root.
Result<Value> Extract(const Document& doc, const Value& rules);

Value readPropOrAttr(const Document& doc, const Node* n, std::string_view name);
std::optional<std::string> propValue(const Document& doc, const Node* n, std::string_view name);
std::optional<std::string> getAttr(const Node* n, std::string_view name);

}  // namespace pageloom::dataapi
