/*
 * Compiles CSS-like selectors into matchers plus list filters, and refuses forms on which, by its
 * own messages, lattice and cheerio disagree. compileSelector runs its stages in a fixed order:
 * the comment check, scanSelector for pseudo and attribute clauses, unmodelledByte for what lies
 * outside them, and validateGroup for each comma group. Trailing pseudos such as :first are then
 * peeled off as filters, and the rest goes to parseMatcher. Token offsets index the full selector
 * string, which is what ties the stages together. match and first later run the compiled groups
 * over a node tree.
 */
#include "dataapi/selector.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

#include "util/strings.h"
#include "util/utf8.h"

namespace pageloom::dataapi {
namespace {

// ---- Lexical routines ------------------------------------------------------

bool isWS(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Length of the escape at the backslash s[i]: up to six hex digits plus one optional space, or
// else one whole rune. For "\31 a" it is 4, so the a is not part of it. The end is measured
// against the whole string and can lie beyond a caller's limit.
size_t escapeLen(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return 1;
  if (isHex(s[i + 1])) {
    size_t j = i + 1;
    while (j < s.size() && j < i + 7 && isHex(s[j])) ++j;
    if (j < s.size() && isWS(s[j])) ++j;
    return j - i;
  }
  size_t n = 0;
  util::decodeRune(s, i + 1, n);
  return 1 + n;
}

// The position after the string that opens at s[i], or `limit`.
size_t skipString(std::string_view s, size_t i, size_t limit) {
  const char q = s[i];
  size_t j = i + 1;
  while (j < limit) {
    // An escaped quote does not close the string, so the escape is stepped over as a unit.
    if (s[j] == '\\') {
      j += escapeLen(s, j);
      continue;
    }
    if (s[j] == q) return j + 1;
    ++j;
  }
  return limit;
}

// Decodes escapes over the same extent that escapeLen measures; the two have to agree, or names
// would be cut at the wrong place. "\31 a" becomes "1a".
std::string unescapeIdent(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    // A backslash with nothing after it decodes to the replacement rune.
    if (i + 1 >= s.size()) {
      util::appendRune(out, util::kRuneError);
      break;
    }
    if (isHex(s[i + 1])) {
      size_t j = i + 1;
      uint32_t v = 0;
      while (j < s.size() && j < i + 7 && isHex(s[j])) {
        const char h = s[j];
        // OR with 0x20 turns an upper-case letter into lower case, so A and a both give 10.
        v = v * 16 + static_cast<uint32_t>(isDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        ++j;
      }
      if (j < s.size() && isWS(s[j])) ++j;
      // Zero, surrogates and values above U+10FFFF are no usable characters and become the
      // replacement rune.
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = util::kRuneError;
      util::appendRune(out, v);
      i = j;
      continue;
    }
    size_t n = 0;
    util::decodeRune(s, i + 1, n);
    out.append(s.substr(i + 1, n));
    i += 1 + n;
  }
  return out;
}

// Returns the end of the identifier that begins at `i`, or `i` itself when none does, so callers
// can get an empty name. A leading digit is accepted. The final clamp is needed because an escape
// may reach past `limit`.
size_t readIdent(std::string_view s, size_t i, size_t limit) {
  while (i < limit) {
    const char c = s[i];
    if (c == '\\') {
      i += escapeLen(s, i);
      continue;
    }
    if (c == '-' || c == '_' || isLetter(c) || isDigit(c) || static_cast<unsigned char>(c) >= 128) {
      ++i;
      continue;
    }
    break;
  }
  return std::min(i, limit);
}

// The position of the ")" that closes the "(" at s[i], or `limit`.
size_t matchParen(std::string_view s, size_t i, size_t limit) {
  // s[i] has to be the opening parenthesis: it raises depth to 1, and the closer that brings it
  // back to 0 is the match. Parentheses in strings and escapes do not count.
  int depth = 0;
  size_t j = i;
  while (j < limit) {
    const char c = s[j];
    if (c == '"' || c == '\'') {
      j = skipString(s, j, limit);
      continue;
    }
    if (c == '\\') {
      j += escapeLen(s, j);
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') {
      if (--depth == 0) return j;
    }
    ++j;
  }
  return limit;
}

// ---- Fixed sets ------------------------------------------------------------

bool isSelectorTaking(std::string_view n) {
  // Pseudos whose argument is scanned as a selector of its own. contains and the nth- family are
  // absent, so a colon or bracket in their argument yields no tokens. Some refused names are
  // listed as well, and their arguments are scanned before the refusal.
  for (std::string_view s : {"not", "has", "is", "where", "matches", "any", "-moz-any", "-webkit-any", "haschild"}) {
    if (n == s) return true;
  }
  return false;
}

// The pseudos that pass validation. A name missing here is refused, with a specific reason when
// refusedReason has one.
bool isAdmitted(std::string_view n) {
  for (std::string_view s :
       {"not", "has", "nth-child", "nth-last-child", "nth-of-type", "nth-last-of-type", "first-child", "last-child",
        "first-of-type", "last-of-type", "only-child", "only-of-type", "root", "first", "last", "eq", "nth",
        "contains", "checked"}) {
    if (n == s) return true;
  }
  return false;
}

// These names do not reach the matcher. compileSelector peels them off the end of a group and
// filterFor turns each into a filter, so a name added here needs a branch there.
bool isCustom(std::string_view n) {
  return n == "first" || n == "last" || n == "eq" || n == "nth" || n == "contains" || n == "checked";
}
// The custom pseudos that pick by place in the list; a comma group may hold one at most.
bool isPositional(std::string_view n) { return n == "first" || n == "last" || n == "eq" || n == "nth"; }

// Attributes whose values are compared without regard to case even when the selector has no i
// flag. compileSelector makes this explicit by writing the flag into the text it passes on. Names
// must be in lower case, as scanAttr stores them.
bool isFoldedName(std::string_view n) {
  static constexpr std::string_view kNames[] = {
      "accept",   "accept-charset", "align",   "alink",    "axis",     "bgcolor",   "charset",  "checked",
      "clear",    "codetype",       "color",   "compact",  "declare",  "defer",     "dir",      "direction",
      "disabled", "enctype",        "face",    "frame",    "hreflang", "http-equiv", "lang",    "language",
      "link",     "media",          "method",  "multiple", "nohref",   "noresize",  "noshade",  "nowrap",
      "readonly", "rel",            "rev",     "rules",    "scope",    "scrolling", "selected", "shape",
      "target",   "text",           "type",    "valign",   "valuetype", "vlink"};
  for (auto k : kNames) {
    if (k == n) return true;
  }
  return false;
}

// Looks up the explanation for a pseudo that is refused for a known reason; nullptr means none is
// recorded. The names are lower case because scanPseudo folds them first.
const char* refusedReason(std::string_view n) {
  struct R {
    std::string_view name;
    const char* reason;
  };
  static constexpr R kRefused[] = {
      {"matches", "lattice reads :matches as a regular-expression match over text while cheerio treats it as :is, and neither errors"},
      {"matchesown", "cheerio errors on :matchesOwn; lattice matches"},
      {"containsown", "cheerio errors on :containsOwn; lattice matches"},
      {"haschild", "cheerio errors on :haschild; lattice matches"},
      {"lang", "cheerio errors on :lang; lattice matches and returns text nodes"},
      {"enabled", "cheerio reads :enabled as :not(:disabled) on any element; lattice limits it to form controls plus a/area/link[href]"},
      {"disabled", "lattice inherits disabled from a <fieldset disabled>; cheerio looks only at the element's own attribute"},
      {"empty", "lattice ignores whitespace-only text; cheerio does not"},
      {"focus", "cheerio errors on :focus; lattice returns no matches without erroring"},
      {"target", "cheerio errors on :target; lattice returns no matches without erroring"},
      {"gt", "lattice has no :gt"},
      {"lt", "lattice has no :lt"},
      {"even", "lattice has no :even"},
      {"odd", "lattice has no :odd"},
      {"is", "lattice has no :is"},
      {"where", "lattice has no :where"},
      {"scope", "lattice has no :scope"},
      {"parent", "lattice has no :parent"},
      {"header", "lattice has no :header"},
      {"selected", "lattice has no :selected; use :checked"},
      {"button", "lattice has no :button"},
      {"submit", "lattice has no :submit"},
      {"text", "lattice has no :text"},
      {"password", "lattice has no :password"},
      {"radio", "lattice has no :radio"},
      {"file", "lattice has no :file"},
      {"image", "lattice has no :image"},
      {"reset", "lattice has no :reset"},
      {"input", "cheerio's :input matches form controls; lattice accepts the name and matches nothing"},
      {"link", "no server can observe link state; use [href]"},
      {"visited", "no server can observe visited state, so this could only ever match nothing"},
      {"hover", "no server can observe hover state, so this could only ever match nothing"},
      {"active", "no server can observe active state, so this could only ever match nothing"},
  };
  for (const auto& r : kRefused) {
    if (r.name == n) return r.reason;
  }
  return nullptr;
}

// ---- Scanning --------------------------------------------------------------

// Past the string or the escape that starts at `i`; `i` when none does.
size_t skipQuotedOrEscaped(std::string_view s, size_t i) {
  if (s[i] == '"' || s[i] == '\'') return skipString(s, i, s.size());
  if (s[i] == '\\') return i + escapeLen(s, i);
  return i;
}

// Calls `at(i)` for each byte of `s` outside strings and escapes, in order,
// until it returns false.
template <class F>
void eachPlainByte(std::string_view s, F at) {
  for (size_t i = 0; i < s.size();) {
    // A string or an escape takes at least one byte, so an unchanged position means that s[i] is
    // plain.
    if (const size_t past = skipQuotedOrEscaped(s, i); past != i) {
      i = past;
      continue;
    }
    if (!at(i)) return;
    ++i;
  }
}

// Splits into half-open ranges at commas outside parentheses and brackets: "a:not(b, c), d" gives
// (0, 11) and (12, 14). There is always at least one range, and "a,,b" has an empty one in the
// middle, which compileSelector later refuses.
std::vector<std::pair<size_t, size_t>> splitTopLevelCommas(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> groups;
  int depth = 0;
  size_t start = 0;
  eachPlainByte(s, [&](size_t i) {
    const char c = s[i];
    if (c == '(' || c == '[') ++depth;
    // A stray closer must not push the depth below zero, or the commas after it would no longer
    // split.
    if ((c == ')' || c == ']') && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      groups.emplace_back(start, i);
      start = i + 1;
    }
    return true;
  });
  groups.emplace_back(start, s.size());
  return groups;
}

// Declared early because scanInto and scanPseudo call each other for nested selectors.
void scanInto(std::string_view s, size_t from, size_t limit, int depth, groupScan& g);

// Reads one pseudo starting at the colon s[i], appends it to the group and returns the position
// after it. The name is unescaped before it is folded, so an escaped spelling is checked under its
// real name.
size_t scanPseudo(std::string_view s, size_t i, size_t limit, int depth, groupScan& g) {
  pseudoToken p;
  p.start = i;
  p.depth = depth;
  ++i;
  if (i < limit && s[i] == ':') {
    p.colons = 2;
    ++i;
  }
  const size_t nameStart = i;
  i = readIdent(s, i, limit);
  p.rawName = std::string(s.substr(nameStart, i - nameStart));
  p.name = lowerASCII(unescapeIdent(p.rawName));
  size_t argStart = 0;
  size_t argEnd = 0;
  if (i < limit && s[i] == '(') {
    // Without a closing parenthesis matchParen gives `limit`, and the argument then takes
    // everything up to there.
    const size_t close = matchParen(s, i, limit);
    p.hasArg = true;
    argStart = i + 1;
    argEnd = close;
    p.arg = std::string(s.substr(argStart, argEnd - argStart));
    i = close < limit ? close + 1 : limit;
  }
  p.end = i;
  // Has to be worked out before `p` is moved into the list.
  const bool nested = p.hasArg && isSelectorTaking(p.name);
  g.pseudos.push_back(std::move(p));
  // Nested tokens go into the same flat list, after their parent and with a higher depth.
  // validateGroup thus checks them too, while peeling can limit itself to depth 0.
  if (nested) scanInto(s, argStart, argEnd, depth + 1, g);
  return i;
}

// Reads one clause from its opening bracket and returns the position after it. Problems are
// recorded as terminated and unknownOp instead of being reported, and validateGroup turns them
// into messages.
size_t scanAttr(std::string_view s, size_t i, size_t limit, int depth, groupScan& g) {
  attrToken a;
  a.start = i;
  a.depth = depth;
  ++i;
  while (i < limit && isWS(s[i])) ++i;
  size_t nameStart = i;
  i = readIdent(s, i, limit);
  // Drops a namespace prefix, so [svg|href] has the name href. A '|' followed by '=' is the
  // operator of [lang|=en] and is left alone.
  if (i < limit && s[i] == '|' && !(i + 1 < limit && s[i + 1] == '=')) {
    ++i;
    nameStart = i;
    i = readIdent(s, i, limit);
  }
  a.rawName = std::string(s.substr(nameStart, i - nameStart));
  a.name = lowerASCII(unescapeIdent(a.rawName));
  while (i < limit && isWS(s[i])) ++i;
  // Stores the clause and moves `a` away, so it must be the last step on every path. Without a ']'
  // at this position the clause counts as unterminated and takes the rest of the range.
  auto finish = [&](size_t at) {
    if (at < limit && s[at] == ']') {
      a.terminated = true;
      a.closeAt = at;
      a.end = at + 1;
    } else {
      a.end = limit;
      a.closeAt = limit;
    }
    const size_t end = a.end;
    g.attrs.push_back(std::move(a));
    return end;
  };
  if (i < limit && s[i] == ']') return finish(i);
  // The two-byte operators. #= is read here so that validateGroup can refuse it by name.
  if (i + 1 < limit && std::string_view("~|^$*#!").find(s[i]) != std::string_view::npos && s[i + 1] == '=') {
    a.op = std::string(s.substr(i, 2));
    i += 2;
  } else if (i < limit && s[i] == '=') {
    a.op = "=";
    ++i;
  } else {
    a.unknownOp = true;
    // The clause still ends at its closing bracket, strings stepped over.
    while (i < limit && s[i] != ']') {
      if (s[i] == '"' || s[i] == '\'') {
        i = skipString(s, i, limit);
      } else if (s[i] == '\\') {
        i += escapeLen(s, i);
      } else {
        ++i;
      }
    }
    return finish(std::min(i, limit));
  }
  while (i < limit && isWS(s[i])) ++i;
  if (i < limit && (s[i] == '"' || s[i] == '\'')) {
    const size_t end = skipString(s, i, limit);
    // skipString returns `limit` for an unclosed string and also for one whose closing quote is
    // the last byte, so the byte before `end` has to be checked before it is cut off.
    const bool closed = end > i + 1 && end <= limit && s[end - 1] == s[i] && end - 1 > i;
    a.value = unescapeIdent(s.substr(i + 1, (closed ? end - 1 : end) - i - 1));
    i = end;
  } else {
    const size_t start = i;
    i = readIdent(s, i, limit);
    a.value = unescapeIdent(s.substr(start, i - start));
  }
  while (i < limit && isWS(s[i])) ++i;
  // What follows the value is read as a flag, the i in [type="a" i]. If something other than ']'
  // still remains after it, finish marks the clause as unterminated.
  if (i < limit && s[i] != ']') {
    const size_t start = i;
    i = readIdent(s, i, limit);
    a.flag = lowerASCII(s.substr(start, i - start));
    while (i < limit && isWS(s[i])) ++i;
  }
  return finish(i);
}

// Walks one range and collects clauses. Just a colon or an opening bracket starts one; strings and
// escapes are stepped over whole, so a colon inside them is not taken for a pseudo.
void scanInto(std::string_view s, size_t from, size_t limit, int depth, groupScan& g) {
  size_t i = from;
  while (i < limit) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      i = skipString(s, i, limit);
    } else if (c == '\\') {
      i += escapeLen(s, i);
    } else if (c == ':') {
      i = scanPseudo(s, i, limit, depth, g);
    } else if (c == '[') {
      i = scanAttr(s, i, limit, depth, g);
    } else {
      ++i;
    }
  }
}

bool containsComment(std::string_view s) {
  bool found = false;
  eachPlainByte(s, [&](size_t i) {
    found = s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*';
    return !found;
  });
  return found;
}

// Bytes that may stand outside a clause: identifiers, combinators, commas, whitespace and the
// marks for class, id and any element. Quotes, parentheses and slashes are missing on purpose of
// the check that uses it, which reports them.
bool plainCompoundByte(char c) {
  return isWS(c) || c == '#' || c == '*' || c == '+' || c == ',' || c == '-' || c == '.' || isDigit(c) || c == '>' ||
         isLetter(c) || c == '_' || c == '|' || c == '~';
}

// The reason for the first byte outside every clause that the gate does not
// model, or nothing.
std::optional<std::string> unmodelledByte(std::string_view s, const std::vector<groupScan>& groups) {
  // Marks the bytes that lie inside a clause, since validateGroup judges those. Nested clauses
  // fall within the range of their parent.
  std::vector<bool> exempt(s.size(), false);
  for (const auto& g : groups) {
    for (const auto& p : g.pseudos) std::fill(exempt.begin() + p.start, exempt.begin() + std::min(p.end, s.size()), true);
    for (const auto& a : g.attrs) std::fill(exempt.begin() + a.start, exempt.begin() + std::min(a.end, s.size()), true);
  }
  size_t i = 0;
  while (i < s.size()) {
    if (exempt[i]) {
      ++i;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      i += escapeLen(s, i);
      continue;
    }
    char32_t r = c;
    size_t n = 1;
    if (c >= 128) {
      r = util::decodeRune(s, i, n);
      // Other non-ASCII runes are identifier characters and pass. U+0085 and U+00A0 go on to the
      // whitespace message below.
      if (r != 0x85 && r != 0xA0) {
        i += n;
        continue;
      }
    } else if (plainCompoundByte(static_cast<char>(c))) {
      ++i;
      continue;
    }
    if (r == 0x0B || r == 0x85 || r == 0xA0) {
      return "the whitespace character " + util::quoteRune(r) + " at offset " + std::to_string(i) +
             " ends a selector for cheerio's parser and continues an identifier for lattice, "
             "so the two engines would read a different selector";
    }
    return "the character " + util::quoteRune(r) + " at offset " + std::to_string(i) +
           " is not part of any selector syntax this gate models; it would reach lattice unclassified";
  }
  return std::nullopt;
}

// A clause without an operator tests presence and compares no value, so it does not fold.
// Otherwise an explicit i folds any attribute, and the listed names fold when no flag is given.
bool foldsCase(const attrToken& a) {
  return !a.op.empty() && (a.flag == "i" || (a.flag.empty() && isFoldedName(a.name)));
}

// Returns the first reason to refuse the group, or nothing. Pseudos are checked before attributes,
// and nested clauses are included because the scan puts them in the same lists.
std::optional<std::string> validateGroup(const groupScan& g) {
  for (const auto& p : g.pseudos) {
    if (p.colons == 2) return "pseudo-elements like ::" + p.name + " are not supported";
    // Has to come before the admitted check, whose message gives no reason.
    if (const char* why = refusedReason(p.name)) return ":" + p.name + " is not supported: " + why;
    if (!isAdmitted(p.name)) return ":" + p.name + " is not supported";
    if (p.name == "has" && p.hasArg) {
      const std::string_view arg = util::trimSpace(p.arg);
      // Catches forms such as :has(> a), where the argument begins with a combinator.
      if (!arg.empty() && (arg[0] == '>' || arg[0] == '+' || arg[0] == '~')) {
        return std::string(":has() with a combinator argument is not supported; use a descendant selector");
      }
    }
  }
  for (const auto& a : g.attrs) {
    // Counted from the start of the comma group, while unmodelledByte counts from the start of the
    // selector.
    const size_t offset = a.start - g.start;
    if (!a.terminated) return "unreadable attribute clause starting at offset " + std::to_string(offset);
    if (a.unknownOp) {
      return "unknown attribute operator in the clause starting at offset " + std::to_string(offset) +
             "; the supported operators are =, ~=, |=, ^=, $=, *= and !=";
    }
    if (a.op == "#=") return std::string("the [attr#=…] regular-expression operator is not supported");
    // An empty value is refused for these operators; = and |= with an empty value are let through.
    if (a.value.empty() && (a.op == "~=" || a.op == "^=" || a.op == "$=" || a.op == "*=" || a.op == "!=")) {
      return "[" + a.rawName + a.op + "\"\"] means different things in the two engines";
    }
    if (a.flag == "s") {
      return std::string(
          "the [attr=value s] case-sensitivity flag is not supported: lattice accepts only the i flag; omit it, "
          "since matching is case-sensitive by default");
    }
    if (!a.flag.empty() && a.flag != "i") return "unknown attribute flag " + util::quote(a.flag);
    // Applies to explicit and implied folding alike. This covers the value in the selector;
    // compiledSelector::match checks the values in the document.
    if (foldsCase(a)) {
      for (char c : a.value) {
        if (static_cast<unsigned char>(c) >= 128) {
          return "case-insensitive matching on the non-ASCII value " + util::quote(a.value) +
                 " is not supported; the two engines fold case differently";
        }
      }
    }
  }
  return std::nullopt;
}

// ---- Filters ---------------------------------------------------------------

std::optional<long long> parseIntPrefix(std::string_view s) {
  // Reads leading digits and ignores the rest: " -2abc" gives -2, "abc" gives nothing.
  size_t i = 0;
  while (i < s.size() && isWS(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
  long long v = 0;
  while (i < s.size() && isDigit(s[i])) {
    // Up to this bound v * 10 + 9 still fits in a long long; a longer number counts as no number
    // at all.
    if (v > (LLONG_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  return neg ? -v : v;
}

// Space around a quoted argument is dropped, but an unquoted one keeps it, so :contains( a ) looks
// for the a with both spaces.
std::string unquoteArg(std::string_view arg) {
  const std::string_view t = util::trimSpace(arg);
  if (t.size() >= 2 && (t[0] == '"' || t[0] == '\'') && t.back() == t[0]) {
    return unescapeIdent(t.substr(1, t.size() - 2));
  }
  return unescapeIdent(arg);
}

// Turns a peeled pseudo into a function over the full list of matches. The argument is parsed
// here, once, and captured by value, so the filter does not depend on the token afterwards. Names
// without a branch end at the checked filter, so callers must pass custom pseudos alone.
nodeFilter filterFor(const pseudoToken& p) {
  if (p.name == "first") {
    return [](std::vector<const Node*> in) {
      if (in.size() > 1) in.resize(1);
      return in;
    };
  }
  if (p.name == "last") {
    return [](std::vector<const Node*> in) {
      if (in.empty()) return in;
      return std::vector<const Node*>{in.back()};
    };
  }
  if (p.name == "eq" || p.name == "nth") {
    const auto n = parseIntPrefix(p.arg);
    return [n](std::vector<const Node*> in) {
      const long long len = static_cast<long long>(in.size());
      // A missing or unreadable argument selects nothing. In a list of three, 2 and -1 both pick
      // the last node and 3 gives an empty list. With an empty list every index is refused, so the
      // access below stays in range.
      if (!n || *n <= -len || *n >= len) return std::vector<const Node*>{};
      const long long at = *n < 0 ? len + *n : *n;
      return std::vector<const Node*>{in[static_cast<size_t>(at)]};
    };
  }
  if (p.name == "contains") {
    const std::string needle = unquoteArg(p.arg);
    return [needle](std::vector<const Node*> in) {
      // An empty search text keeps the whole list.
      if (needle.empty()) return in;
      std::vector<const Node*> out;
      for (const Node* n : in) {
        if (textContent(n).find(needle) != std::string::npos) out.push_back(n);
      }
      return out;
    };
  }
  // checked
  return [](std::vector<const Node*> in) {
    std::vector<const Node*> out;
    for (const Node* n : in) {
      if (isChecked(n)) out.push_back(n);
    }
    return out;
  };
}

}  // namespace

std::vector<groupScan> scanSelector(std::string_view selector) {
  std::vector<groupScan> out;
  for (auto [start, end] : splitTopLevelCommas(selector)) {
    groupScan g;
    g.start = start;
    g.end = end;
    // The full selector is passed together with the range, so the token offsets index the original
    // string and not the group.
    scanInto(selector, start, end, 0, g);
    out.push_back(std::move(g));
  }
  return out;
}

// Finds the last '@' outside quotes, brackets and escapes, or gives -1. In a[title='x@y']@href
// that is position 14; the one at 10 is inside the clause.
long ruleAttrIndex(std::string_view rule) {
  long at = -1;
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < rule.size(); ++i) {
    const char c = rule[i];
    // Checked before the quote state, so an escaped quote neither opens nor closes a string.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if ((c == ')' || c == ']') && depth > 0) {
      --depth;
    } else if (c == '@' && depth == 0) {
      at = static_cast<long>(i);
    }
  }
  return at;
}

// An input counts when it is a radio button or checkbox with the checked attribute; one without a
// type does not. An option counts when it is selected, explicitly or by default.
bool isChecked(const Node* n) {
  if (n == nullptr || !n->isElement()) return false;
  if (n->is("input")) {
    const Attr* type = n->attr("type");
    if (type == nullptr) return false;
    const std::string t = lowerASCII(type->val);
    return (t == "radio" || t == "checkbox") && n->attr("checked") != nullptr;
  }
  if (n->is("option")) {
    if (n->attr("selected") != nullptr) return true;
    const Node* sel = n->parent;
    // The default applies to a single-choice select that is the direct parent, so an option inside
    // an optgroup does not get it.
    if (sel == nullptr || !sel->is("select") || sel->attr("multiple") != nullptr) return false;
    const Node* firstOption = nullptr;
    for (const Node* c = sel->first; c != nullptr; c = c->next) {
      if (!c->is("option")) continue;
      if (firstOption == nullptr) firstOption = c;
      // Any explicitly selected sibling removes the default. `n` itself has no selected attribute
      // at this point.
      if (c->attr("selected") != nullptr) return false;
    }
    return firstOption == n;
  }
  return false;
}

// Defined with the matcher below.
Result<std::shared_ptr<const complexSelector>> parseMatcher(std::string_view text);
bool matches(const complexSelector& sel, const Node* n);

Result<compiledSelector> compileSelector(std::string_view selector) {
  compiledSelector out;
  out.source = std::string(selector);
  // A blank selector is no error: it compiles to zero groups and matches nothing.
  if (util::trimSpace(selector).empty()) return out;
  auto refuse = [&](std::string_view reason) { return unsupportedSelector(selector, reason); };
  // Runs before unmodelledByte, which would otherwise refuse the slash with a less helpful
  // message.
  if (containsComment(selector)) {
    return refuse(
        "CSS comments are not supported: lattice reads /* */ as whitespace and cheerio's parser does not accept it "
        "at all, so the two engines read a different selector");
  }
  // Must stay alive and unchanged through the loop, because `peeled` holds pointers to its tokens.
  const auto groups = scanSelector(selector);
  if (auto why = unmodelledByte(selector, groups)) return refuse(*why);
  for (const auto& g : groups) {
    if (auto why = validateGroup(g)) return refuse(*why);
    for (const auto& a : g.attrs) {
      // Remembers every attribute compared without case, nested ones included, for the check
      // against document values in match.
      if (foldsCase(a)) out.foldedAttrs.insert(a.name);
    }
    // `cut` is where the part for the matcher ends. It starts after the last byte that is not
    // whitespace and moves left as pseudos are peeled off.
    size_t cut = g.end;
    while (cut > g.start && isWS(selector[cut - 1])) --cut;
    std::vector<const pseudoToken*> peeled;
    for (;;) {
      const pseudoToken* hit = nullptr;
      // Takes the custom pseudo that ends exactly at the cut. In li:contains(x):first that is
      // :first at 14, then :contains at 2, which leaves li.
      for (const auto& p : g.pseudos) {
        if (p.depth == 0 && p.end == cut && isCustom(p.name)) hit = &p;
      }
      if (hit == nullptr) break;
      peeled.push_back(hit);
      cut = hit->start;
    }
    int positional = 0;
    for (const auto* p : peeled) positional += isPositional(p->name) ? 1 : 0;
    if (positional > 1) return refuse("only one positional pseudo (:first, :last, :eq, :nth) is allowed per comma group");
    for (const auto& p : g.pseudos) {
      // A custom pseudo still to the left of the cut is in the middle of the selector or nested,
      // as in :not(:first), and could not run as a list filter.
      if (isCustom(p.name) && p.end <= cut) return refuse(":" + p.name + " is only supported at the end of a selector");
    }
    std::string base(selector.substr(g.start, cut - g.start));
    size_t trimmedLen = base.size();
    while (trimmedLen > 0 && isWS(base[trimmedLen - 1])) --trimmedLen;
    bool openEnded = false;
    if (!peeled.empty()) {
      const char lastc = trimmedLen > 0 ? base[trimmedLen - 1] : 0;
      // After peeling, the rest may lack its final compound: "ul > :first" leaves "ul > ", and "li
      // :first" leaves "li " with a descendant space. Such a rest needs a * to be complete.
      openEnded = trimmedLen == 0 || lastc == '>' || lastc == '+' || lastc == '~' || trimmedLen < base.size();
    }
    // Writes the implied i flag before the closing bracket, so [type=Text] becomes [type=Text i].
    // Going from right to left keeps the earlier closeAt offsets valid as the text grows.
    for (auto it = g.attrs.rbegin(); it != g.attrs.rend(); ++it) {
      if (it->end > cut || it->op.empty() || !it->flag.empty() || !isFoldedName(it->name)) continue;
      base.insert(it->closeAt - g.start, " i");
    }
    if (openEnded) {
      while (!base.empty() && isWS(base.back())) base.pop_back();
      base += " *";
    }
    // Catches the empty group in "a,". A lone :first does not end here, because it has just been
    // given its *.
    if (util::trimSpace(base).empty()) return refuse("empty selector group");
    compiledGroup cg;
    auto parsed = parseMatcher(base);
    if (!parsed.ok()) {
      return Error{Code::SelectorError,
                   "invalid selector " + util::quote(selector) + ": " + parsed.error().message, ""};
    }
    cg.matcher = std::move(*parsed);
    // Peeling went from right to left, so the order is reversed to run filters as written: in
    // li:contains(x):first the text filter comes before the pick.
    for (auto it = peeled.rbegin(); it != peeled.rend(); ++it) cg.filters.push_back(filterFor(**it));
    out.groups.push_back(std::move(cg));
  }
  return out;
}

// Returns matches in document order without duplicates, or an error when a value in the document
// cannot be compared dependably. A null root gives an empty list.
Result<std::vector<const Node*>> compiledSelector::match(const Node* root) const {
  std::vector<const Node*> result;
  if (root == nullptr) return result;
  for (const auto& g : groups) {
    std::vector<const Node*> found;
    for (const Node* n = nextInSubtree(root, root); n != nullptr; n = nextInSubtree(n, root)) {
      if (n->isElement() && matches(*g.matcher, n)) found.push_back(n);
    }
    // Each group is filtered before the merge, so "li:first, p:first" yields one li and one p.
    for (const auto& f : g.filters) found = f(std::move(found));
    if (groups.size() == 1) {
      result = std::move(found);
    } else {
      result.insert(result.end(), found.begin(), found.end());
    }
  }
  // Groups can overlap and arrive one after another. std::unique removes just adjacent repeats, so
  // the sort has to come first.
  if (groups.size() > 1) {
    std::sort(result.begin(), result.end(), [](const Node* a, const Node* b) { return a->order < b->order; });
    result.erase(std::unique(result.begin(), result.end()), result.end());
  }
  // Looks at the final nodes and refuses the whole result if one has a non-ASCII value in a folded
  // attribute. The error depends on the document, so the same selector can succeed elsewhere.
  if (!foldedAttrs.empty()) {
    for (const Node* n : result) {
      for (const auto& a : n->attrs) {
        if (foldedAttrs.count(a.key) == 0) continue;
        for (char c : a.val) {
          if (static_cast<unsigned char>(c) >= 128) {
            return unsupportedSelector(
                source, "the document's " + a.key + "=" + util::quote(a.val) + " is non-ASCII and this selector compares " +
                            a.key + " case-insensitively; the two engines fold case differently, so the result would be unreliable");
          }
        }
      }
    }
  }
  return result;
}

// Gives the first match that `keep` accepts. A null pointer is the normal answer for a null root,
// a blank selector or no accepted match; errors come from match alone.
Result<const Node*> compiledSelector::first(const Node* root, const std::function<bool(const Node*)>& keep) const {
  if (root == nullptr || groups.empty()) return static_cast<const Node*>(nullptr);
  // Filters see the whole list, and the document check covers every match:
  // both need the full result.
  if (groups.size() > 1 || !groups[0].filters.empty() || !foldedAttrs.empty()) {
    auto all = match(root);
    if (!all.ok()) return std::move(all).error();
    for (const Node* n : *all) {
      if (keep(n)) return n;
    }
    return static_cast<const Node*>(nullptr);
  }
  // With one group, no filters and no folded attributes, the walk can stop at the first accepted
  // node. `keep` is called for matching elements only, as on the slower path.
  const complexSelector& m = *groups[0].matcher;
  for (const Node* n = nextInSubtree(root, root); n != nullptr; n = nextInSubtree(n, root)) {
    if (n->isElement() && matches(m, n) && keep(n)) return n;
  }
  return static_cast<const Node*>(nullptr);
}

}  // namespace pageloom::dataapi
