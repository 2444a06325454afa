// The selector gate and compiler. A gate admits only the selector syntax
// that this matcher and cheerio read and match alike, refusing everything
// else with its reason; admitted selectors compile into our own matcher plus
// trailing filters for the positional and content pseudo-classes (:first,
// :last, :eq(), :nth(), :contains(), :checked).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dataapi/errors.h"
#include "dataapi/tree.h"

namespace pageloom::dataapi {

struct pseudoToken {
  std::string name;  // escapes resolved, ASCII lower-cased
  std::string rawName;
  int colons = 1;
  std::string arg;
  bool hasArg = false;
  size_t start = 0;  // the first colon
  size_t end = 0;    // just after the clause
  int depth = 0;
};

struct attrToken {
  std::string name;  // escapes resolved, ASCII lower-cased
  std::string rawName;
  std::string op;  // "" for a presence test
  std::string value;
  std::string flag;
  size_t start = 0;  // "["
  size_t closeAt = 0;
  size_t end = 0;
  int depth = 0;
  bool terminated = false;
  bool unknownOp = false;
};

struct groupScan {
  size_t start = 0;
  size_t end = 0;
  std::vector<pseudoToken> pseudos;
  std::vector<attrToken> attrs;
};

// One parsed selector group of the matcher (opaque outside selector.cpp).
struct complexSelector;

using nodeFilter = std::function<std::vector<const Node*>(std::vector<const Node*>)>;

struct compiledGroup {
  std::shared_ptr<const complexSelector> matcher;
  std::vector<nodeFilter> filters;
};

struct compiledSelector {
  std::string source;
  std::vector<compiledGroup> groups;
  std::set<std::string> foldedAttrs;

  // The elements below `root` (never root itself) in document order.
  Result<std::vector<const Node*>> match(const Node* root) const;
  // The first element of match(root) that `keep` accepts, or nullptr, found
  // without walking further than needed when the selector allows it.
  Result<const Node*> first(const Node* root, const std::function<bool(const Node*)>& keep) const;
};

Result<compiledSelector> compileSelector(std::string_view selector);
std::vector<groupScan> scanSelector(std::string_view selector);
// The position of the "@" that splits "sel@name", or -1.
long ruleAttrIndex(std::string_view rule);
bool isChecked(const Node* n);

}  // namespace pageloom::dataapi
