/*
 * Evaluates a rule tree against a parsed page and turns what it finds into strings, lists, objects
 * and nulls. Extract, extractAt and extractScalar start a fresh evaluation object; its at()
 * recurses through object and list rules and hands strings to scalar(), which splits off the
 * selector, looks up elements and reads their text, property or attribute. Compiled selectors and
 * the count of text bytes taken are shared within that one evaluation and vanish with it. Find and
 * FindRulesIn work outside an evaluation and compile their selector afresh.
 */
#include "dataapi/extract.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "util/strings.h"

namespace pageloom::dataapi {
namespace {

// Names listed here go to propValue, the rest straight to getAttr. Membership also decides how
// empty text is answered: value="" gives an empty string, while data-x="" gives null. Case counts,
// so readOnly is a property but readonly is read as an attribute.
constexpr std::string_view kProperties[] = {
    "textContent", "innerText",   "innerHTML",   "outerHTML",    "value",        "checked",      "selected",
    "disabled",    "readOnly",    "type",        "tagName",      "nodeName",     "nodeType",     "nodeValue",
    "childElementCount", "id",    "className",   "classList",    "baseURI",      "offsetWidth",  "offsetHeight",
    "clientWidth", "clientHeight", "scrollWidth", "scrollHeight", "dataset",     "currentSrc",   "duration",
    "paused",      "title",       "documentURI", "contentType"};

// Entries must be lower case, since getAttr lowers the asked name before looking here.
constexpr std::string_view kBooleanAttrs[] = {"autofocus", "autoplay", "async",    "checked",  "controls",
                                              "defer",     "disabled", "hidden",   "loop",     "multiple",
                                              "open",      "readonly", "required", "scoped",   "selected"};

bool isProperty(std::string_view name) {
  return std::find(std::begin(kProperties), std::end(kProperties), name) != std::end(kProperties);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// FindRulesIn pastes the name into a quoted attribute selector, so this check must run first: a
// quote in the name would end the quoted value early.
bool isRulesName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string joinPath(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += path[i];
  }
  return out;
}

// A list rule that tries to read an attribute ("sel@name[]") fails with a
// hint toward the array form, when the "@" lies outside attribute clauses.
Error listRuleAtHint(std::string_view selector, Error failure) {
  // Clause ranges are half-open offsets into the selector. In [data-x="a@b"] the "@" falls inside
  // one and the first failure stands; in .item@href the "@" at offset 5 lies in none, so the hint
  // replaces it.
  const auto groups = scanSelector(selector);
  for (size_t i = 0; i < selector.size(); ++i) {
    if (selector[i] != '@') continue;
    bool inClause = false;
    for (const auto& g : groups) {
      for (const auto& a : g.attrs) {
        if (i >= a.start && i < a.end) inClause = true;
      }
    }
    if (!inClause) {
      return unsupportedSelector(selector,
                                 "a list rule cannot read an attribute: \"sel@name[]\" is not supported by either "
                                 "engine. Use the array form, which reads one object per match: [\"sel\", "
                                 "{\"name\": \"@name\"}]");
    }
  }
  return failure;
}

// One evaluation of a rule tree. The same selector text compiles to the
// same matcher, so each is compiled once per evaluation: a list rule runs its
// item rule's selectors once per match.
class evaluation {
 public:
  explicit evaluation(const Document& doc) : doc_(doc) {}

  // Failures are remembered like successes, so a bad selector is not compiled again. The map holds
  // a pointer to each result, so the returned reference survives later insertions, but not the
  // evaluation itself.
  const Result<compiledSelector>& compiled(std::string_view selector) {
    auto it = memo_.find(selector);
    if (it == memo_.end()) {
      it = memo_.emplace(std::string(selector), std::make_unique<Result<compiledSelector>>(compileSelector(selector))).first;
    }
    return *it->second;
  }

  Result<std::vector<const Node*>> find(const Node* ctx, std::string_view selector, bool keepRulesTags);
  // The first element find() would give, or nullptr.
  Result<const Node*> findFirst(const Node* ctx, std::string_view selector);
  Result<Value> at(const Node* ctx, const Value& rule, int depth, std::vector<std::string>& path);
  Result<Value> scalar(const Node* ctx, std::string_view rule);

 private:
  // Text taken from the page counts against a budget, so that rules such as
  // "div[]" over deeply nested markup cannot copy the page without end.
  bool charge(const Value& v) {
    // The sum runs over the whole evaluation, not per value. Reaching the limit exactly still
    // passes; one byte more fails.
    produced_ += v.str.size();
    return produced_ <= kMaxResultBytes;
  }
  Result<Value> charged(Value v) {
    if (!charge(v)) return tooLarge();
    return v;
  }
  static Error tooLarge() {
    return Error{Code::Other, "extraction result larger than " + std::to_string(kMaxResultBytes >> 20) + " MiB", ""};
  }
  size_t produced_ = 0;
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  const Document& doc_;
  std::unordered_map<std::string, std::unique_ptr<Result<compiledSelector>>, hash, std::equal_to<>> memo_;
};

Result<std::vector<const Node*>> findWith(const Result<compiledSelector>& compiled, const Node* ctx,
                                          bool keepRulesTags) {
  std::vector<const Node*> out;
  if (ctx == nullptr) return out;
  if (!compiled.ok()) return compiled.error();
  auto found = compiled->match(ctx);
  if (!found.ok()) return std::move(found).error();
  out.reserve(found->size());
  for (const Node* n : *found) {
    if (!keepRulesTags && n->is("script") && n->attr("data-rules-name") != nullptr) continue;
    // Applies even when rules tags are kept.
    if (n->inCmsTemplate) continue;
    out.push_back(n);
  }
  return out;
}

Result<std::vector<const Node*>> evaluation::find(const Node* ctx, std::string_view selector, bool keepRulesTags) {
  if (ctx == nullptr) return std::vector<const Node*>{};
  return findWith(compiled(selector), ctx, keepRulesTags);
}

Result<const Node*> evaluation::findFirst(const Node* ctx, std::string_view selector) {
  if (ctx == nullptr) return static_cast<const Node*>(nullptr);
  const auto& c = compiled(selector);
  if (!c.ok()) return c.error();
  // This condition repeats the filter findWith uses when rules tags are dropped. Change both
  // together, or "h1" and "h1[]" could disagree about the first match.
  return c->first(ctx, [](const Node* n) {
    return !(n->is("script") && n->attr("data-rules-name") != nullptr) && !n->inCmsTemplate;
  });
}

}  // namespace

Result<std::vector<const Node*>> Find(const Node* ctx, std::string_view selector, bool keepRulesTags) {
  if (ctx == nullptr) return std::vector<const Node*>{};
  return findWith(compileSelector(selector), ctx, keepRulesTags);
}

// Name, tag, version and body are checked in that order, so the body of an unsupported version is
// not parsed.
Result<std::optional<RulesTag>> FindRulesIn(const Document& doc, std::string_view name) {
  if (!isRulesName(name)) {
    return Error{Code::InvalidRulesToken,
                 "invalid rules token " + util::quote(name) + " (must match ^[a-zA-Z0-9_-]+$)", ""};
  }
  // The ~= operator matches one word of a space-separated list, so a tag named "main api" answers
  // to either word. Rules tags must be kept here, as the filter would drop the very element
  // sought.
  auto found = Find(doc.Root, "script[data-rules-name~=\"" + std::string(name) + "\"]", true);
  if (!found.ok()) return std::move(found).error();
  if (found->empty()) return std::optional<RulesTag>();
  const Node* script = found->front();
  const Attr* version = script->attr("data-rules-version");
  // A missing version attribute counts as an empty version and is refused; the comparison is on
  // exact text, so "1.0" fails too.
  const std::string v = version != nullptr ? version->val : "";
  if (v != "1") {
    return Error{Code::UnknownRulesVersion, "unknown rules version: " + v + ". Library supports \"1\".", ""};
  }
  auto rules = ParseRelaxed(trimmedText(script));
  if (!rules.ok()) return std::move(rules).error();
  return std::optional<RulesTag>(RulesTag{std::move(*rules), script});
}

Result<Value> extractAt(const Document& doc, const Node* ctx, const Value& rule, int depth,
                        std::vector<std::string>& path) {
  return evaluation(doc).at(ctx, rule, depth, path);
}

Result<Value> extractScalar(const Document& doc, const Node* ctx, std::string_view rule) {
  return evaluation(doc).scalar(ctx, rule);
}

// The path grows and shrinks around each recursive call, with the pop before the failure check, so
// the caller gets it back unchanged on success and failure alike. Object members keep the context
// of their object; a list rule moves it to the matched element.
Result<Value> evaluation::at(const Node* ctx, const Value& rule, int depth, std::vector<std::string>& path) {
  if (depth > kMaxRuleDepth) {
    return Error{Code::MaxRuleDepth,
                 "rule depth exceeded " + std::to_string(kMaxRuleDepth) + " at path: " + joinPath(path), ""};
  }
  switch (rule.kind) {
    case Value::Kind::Object: {
      auto out = std::make_shared<Object>();
      for (const auto& key : rule.object->Keys()) {
        path.push_back(key);
        auto v = at(ctx, *rule.object->Get(key), depth + 1, path);
        path.pop_back();
        if (!v.ok()) return v;
        out->Set(key, std::move(*v));
      }
      return Value::ofObject(std::move(out));
    }
    case Value::Kind::List: {
      std::vector<Value> items;
      // Without a selector to run, as in [] or [42, "x"], the result is an empty list, not an
      // error.
      if (rule.list.empty() || !rule.list[0].isString()) return Value::ofList({});
      auto found = find(ctx, rule.list[0].str, false);
      if (!found.ok()) return std::move(found).error();
      // A missing item rule is taken as null, which evaluates to null: ["li"] over two matches
      // gives [null,null]. Entries after the second are ignored.
      static const Value kNull;
      const Value& item = rule.list.size() > 1 ? rule.list[1] : kNull;
      items.reserve(found->size());
      for (size_t i = 0; i < found->size(); ++i) {
        path.push_back(std::to_string(i));
        auto v = at((*found)[i], item, depth + 1, path);
        path.pop_back();
        if (!v.ok()) return v;
        items.push_back(std::move(*v));
      }
      return Value::ofList(std::move(items));
    }
    case Value::Kind::String:
      return scalar(ctx, rule.str);
    default:
      return Value::null();
  }
}

// The order of the tests matters. The "[]" ending is checked before any "@", so sel@name[] reaches
// the list branch with sel@name as its selector and can get the array-form hint when that fails.
Result<Value> evaluation::scalar(const Node* ctx, std::string_view rule) {
  const Document& doc = doc_;
  if (rule.size() >= 2 && rule.substr(rule.size() - 2) == "[]") {
    const std::string_view selector = rule.substr(0, rule.size() - 2);
    auto found = find(ctx, selector, false);
    if (!found.ok()) return listRuleAtHint(selector, std::move(found).error());
    std::vector<Value> texts;
    texts.reserve(found->size());
    for (const Node* n : *found) {
      texts.push_back(Value::ofString(trimmedText(n)));
      // Charging inside the loop stops the copying at the first text over the limit, not after the
      // whole list.
      if (!charge(texts.back())) return tooLarge();
    }
    return Value::ofList(std::move(texts));
  }
  if (!rule.empty() && rule[0] == '@') return charged(readPropOrAttr(doc, ctx, rule.substr(1)));
  const long at = ruleAttrIndex(rule);
  if (at < 0) {
    if (rule == ".") return charged(Value::ofString(trimmedText(ctx)));
    auto found = findFirst(ctx, rule);
    if (!found.ok()) return std::move(found).error();
    if (*found == nullptr) return Value::null();
    return charged(Value::ofString(trimmedText(*found)));
  }
  // For a.more@href the index is 6: characters 0 to 5 are the selector, and the name starts at 7.
  auto found = findFirst(ctx, rule.substr(0, static_cast<size_t>(at)));
  if (!found.ok()) return std::move(found).error();
  if (*found == nullptr) return Value::null();
  return charged(readPropOrAttr(doc, *found, rule.substr(static_cast<size_t>(at) + 1)));
}

Result<Value> Extract(const Document& doc, const Value& rules) {
  std::vector<std::string> path;
  return evaluation(doc).at(doc.Root, rules, 0, path);
}

Value readPropOrAttr(const Document& doc, const Node* n, std::string_view name) {
  if (isProperty(name)) {
    auto v = propValue(doc, n, name);
    return v ? Value::ofString(std::move(*v)) : Value::null();
  }
  auto v = getAttr(n, name);
  // An empty attribute is reported like a missing one.
  if (!v || v->empty()) return Value::null();
  return Value::ofString(std::move(*v));
}

std::optional<std::string> propValue(const Document& doc, const Node* n, std::string_view name) {
  if (n == nullptr) return std::nullopt;
  // Both names give the same untrimmed text, unlike a plain selector rule, which trims.
  if (name == "textContent" || name == "innerText") return textContent(n);
  if (name == "innerHTML") return innerHTML(doc, n);
  if (name == "outerHTML") return outerHTML(doc, n);
  if (name == "tagName" || name == "nodeName") {
    if (!n->isElement()) return std::nullopt;
    std::string up = n->data;
    for (auto& c : up) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return up;
  }
  // These are the DOM's nodeType numbers, given as text because results hold no numbers.
  if (name == "nodeType") {
    switch (n->kind) {
      case NodeKind::Element:
        return std::string("1");
      case NodeKind::Text:
        return std::string("3");
      case NodeKind::Comment:
        return std::string("8");
      case NodeKind::Document:
        return std::string("9");
      case NodeKind::Doctype:
        return std::string("10");
      default:
        return std::nullopt;
    }
  }
  if (name == "nodeValue") return std::nullopt;
  if (name == "className") {
    const Attr* a = n->isElement() ? n->attr("class") : nullptr;
    if (a == nullptr) return std::nullopt;
    return a->val;
  }
  if (name == "type") return getAttr(n, "type");
  // Presence of the attribute decides, and absence gives "false" rather than null. Lowering turns
  // readOnly into readonly, the attribute's name.
  if (name == "checked" || name == "selected" || name == "disabled" || name == "readOnly") {
    const bool present = n->isElement() && n->attr(lowerASCII(name)) != nullptr;
    return std::string(present ? "true" : "false");
  }
  // The remaining names are not computed: duration gives an attribute of that name, and
  // offsetWidth is null unless the markup carries one. Likewise classList does not read class.
  return getAttr(n, name);
}

// An empty optional means there is no attribute, an empty string one present without text. Boolean
// attributes answer with the asked name whatever their value, so hidden="" gives "hidden".
std::optional<std::string> getAttr(const Node* n, std::string_view name) {
  if (n == nullptr || !n->isElement()) return std::nullopt;
  if (const Attr* a = n->attr(name)) {
    const std::string lower = lowerASCII(name);
    if (std::find(std::begin(kBooleanAttrs), std::end(kBooleanAttrs), lower) != std::end(kBooleanAttrs)) {
      return std::string(name);
    }
    return a->val;
  }
  // Reached when the value attribute is absent. An option then falls back to its text, and a radio
  // button or checkbox to "on".
  if (name == "value") {
    if (n->is("option")) return textContent(n);
    if (n->is("input")) {
      const Attr* type = n->attr("type");
      if (type != nullptr && (type->val == "radio" || type->val == "checkbox")) return std::string("on");
    }
  }
  return std::nullopt;
}

}  // namespace pageloom::dataapi
