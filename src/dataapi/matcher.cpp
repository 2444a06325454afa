// The CSS selector matcher behind the gate: parses one selector group that
// the gate admitted (type, universal, id, class, attribute clauses with the
// i flag, namespace prefixes, the four combinators, :not, :has, :root and
// the structural pseudo-classes) and tests elements against it.
#include <memory>
#include <string>
#include <vector>

#include "dataapi/selector.h"
#include "util/utf8.h"

namespace pageloom::dataapi {

// One condition inside a compound. The kind decides which fields count: name for Id and Class,
// name, op, value and fold for Attr, args for Not and Has, and a, b, fromEnd and ofType for Nth.
// Root needs none of them.
struct simpleSelector {
  enum class Kind { Id, Class, Attr, Not, Has, Root, Nth };
  Kind kind = Kind::Id;
  std::string name;   // id, class, or attribute name
  std::string op;     // attribute operator ("" for presence)
  std::string value;  // attribute value
  bool fold = false;  // ASCII case-insensitive value comparison
  std::vector<std::shared_ptr<complexSelector>> args;  // :not and :has
  // :nth-* forms: position a*n+b, counted from the end, among the same type.
  long a = 0, b = 0;
  bool fromEnd = false, ofType = false;
};

// Conditions that must all hold for a single element, such as div.a[href]. In tag and ns an empty
// string and "*" differ: an empty ns with hasNamespace set, as in |div, requires an element whose
// ns is empty, while "*" accepts any namespace.
struct compoundSelector {
  std::string tag;  // lower-case; empty or "*" for any
  bool hasNamespace = false;
  std::string ns;  // "*" for any
  std::vector<simpleSelector> parts;
};

// Compounds in source order, joined by combinators. parseComplex keeps parts non-empty and
// combinators exactly one shorter, which the matcher relies on when it indexes combinators[idx -
// 1]. For "a > b c", parts holds a, b, c and combinators holds '>' and ' '.
struct complexSelector {
  std::vector<compoundSelector> parts;
  std::vector<char> combinators;  // between parts[i] and parts[i+1]: ' ', '>', '+', '~'
};

namespace {

bool isWS(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Bytes outside A to Z pass through unchanged, so UTF-8 sequences survive lowering intact.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string s) {
  for (auto& c : s) c = lowerASCII(c);
  return s;
}
// Compares without building lowered copies. Non-ASCII bytes must be identical, so an accented
// capital does not equal its small form.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

Error parseError(std::string msg) { return Error{Code::SelectorError, std::move(msg), ""}; }

// Recursive-descent parser over one shared cursor, pos_. A method that succeeds leaves the cursor
// just past what it consumed, and the first error abandons the whole parse. The text is held as a
// view, so it must outlive the parser; the resulting selectors own copies of their strings.
class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {}

  // Reads the comma-separated arguments of :not and :has. It stops in front of the closer without
  // consuming it, so the caller has to check for it. An empty list is an error because
  // parseComplex demands at least one compound.
  Result<std::vector<std::shared_ptr<complexSelector>>> parseList(char closer) {
    std::vector<std::shared_ptr<complexSelector>> out;
    for (;;) {
      auto c = parseComplex(closer);
      if (!c.ok()) return std::move(c).error();
      out.push_back(std::move(*c));
      skipWS();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      return out;
    }
  }

  // Alternates compounds and combinators until the end of the text, a comma or the closer, none of
  // which it consumes. A combinator with nothing after it, as in "a >", loops back into
  // parseCompound and fails there.
  Result<std::shared_ptr<complexSelector>> parseComplex(char closer) {
    auto sel = std::make_shared<complexSelector>();
    skipWS();
    for (;;) {
      auto comp = parseCompound();
      if (!comp.ok()) return std::move(comp).error();
      sel->parts.push_back(std::move(*comp));
      // Remembering the position before the whitespace tells a descendant combinator from no
      // combinator at all. In "a b" the cursor moves and comb stays ' '; in "div*" it does not
      // move, so the parse fails at offset 3.
      const size_t before = pos_;
      skipWS();
      // This test follows skipWS, so trailing space, as in "a " or ":not( a )", is not taken for a
      // descendant combinator.
      if (pos_ >= s_.size() || s_[pos_] == ',' || s_[pos_] == closer) return sel;
      char comb = ' ';
      if (s_[pos_] == '>' || s_[pos_] == '+' || s_[pos_] == '~') {
        comb = s_[pos_++];
        skipWS();
      } else if (pos_ == before) {
        return parseError(fmt("expected a combinator at offset ", pos_));
      }
      sel->combinators.push_back(comb);
    }
  }

  bool atEnd() {
    skipWS();
    return pos_ >= s_.size();
  }
  size_t pos() const { return pos_; }

 private:
  static std::string fmt(std::string_view what, size_t at) { return std::string(what) + std::to_string(at); }

  void skipWS() {
    while (pos_ < s_.size() && isWS(s_[pos_])) ++pos_;
  }

  // Tells whether an identifier may begin at i. A hyphen needs a second hyphen or another valid
  // start after it, so "-a" and "--x" qualify while "-" and "-1" do not. Bytes from 128 up count
  // as name characters, which admits non-ASCII names without decoding them.
  bool identStart(size_t i) const {
    if (i >= s_.size()) return false;
    const unsigned char c = static_cast<unsigned char>(s_[i]);
    if (c == '-') {
      return i + 1 < s_.size() && (identStart(i + 1) || s_[i + 1] == '-');
    }
    return c == '_' || c == '\\' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 128;
  }

  // A name: identifier characters and escapes, resolved.
  std::string readName() {
    std::string out;
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '\\') {
        // readNameAt moves pos_ past the escape itself, so the loop must continue without
        // advancing again.
        out += readNameAt(pos_);
        continue;
      }
      if (c == '-' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c >= 128) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      break;
    }
    return out;
  }

  // Stricter than readName, which also accepts a leading digit and returns an empty string when
  // nothing fits.
  Result<std::string> readIdentifier() {
    if (!identStart(pos_)) return parseError(fmt("expected identifier at offset ", pos_));
    return readName();
  }

  // Expects the cursor on the opening quote and uses that character as the terminator, so the
  // other kind of quote may appear unescaped inside. The returned text has its escapes resolved
  // and its quotes removed.
  Result<std::string> readString() {
    const char q = s_[pos_++];
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != q) {
      if (s_[pos_] == '\\') {
        // A backslash before a line break continues the string: both characters are dropped. The
        // next branch does the same for a carriage return and takes a following line feed with it,
        // so CRLF counts as one break.
        if (pos_ + 1 < s_.size() && (s_[pos_ + 1] == '\n' || s_[pos_ + 1] == '\f')) {
          pos_ += 2;
          continue;
        }
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '\r') {
          pos_ += 2;
          if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
          continue;
        }
        // One escape, resolved like a name's.
        out += readNameAt(pos_);
        continue;
      }
      if (s_[pos_] == '\n') return parseError(fmt("unescaped line break in a string at offset ", pos_));
      out += s_[pos_++];
    }
    if (pos_ >= s_.size()) return parseError("unterminated string");
    ++pos_;
    return out;
  }

  // Resolves the one escape at `at` and moves past it.
  std::string readNameAt(size_t at) {
    std::string out;
    // A backslash that ends the input has nothing to escape and yields the replacement character.
    // The cursor still moves forward, so the calling loops terminate.
    if (at + 1 >= s_.size()) {
      pos_ = at + 1;
      util::appendRune(out, util::kRuneError);
      return out;
    }
    if (isHex(s_[at + 1])) {
      size_t j = at + 1;
      uint32_t v = 0;
      // Takes at most six hex digits, at + 1 through at + 6, so v cannot overflow. For \31 23 the
      // digits give 0x31, which is "1"; the space after them is swallowed as a separator, and the
      // name goes on to become "123".
      while (j < s_.size() && j < at + 7 && isHex(s_[j])) {
        const char h = s_[j];
        v = v * 16 + static_cast<uint32_t>((h >= '0' && h <= '9') ? h - '0' : (h | 0x20) - 'a' + 10);
        ++j;
      }
      if (j < s_.size() && isWS(s_[j])) ++j;
      // Zero, surrogates and values above 0x10FFFF are not encodable characters here, so they
      // become the replacement character instead of failing the parse.
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = util::kRuneError;
      util::appendRune(out, v);
      pos_ = j;
      return out;
    }
    size_t n = 0;
    // Any other escaped character stands for itself. Its whole UTF-8 sequence is copied, so a
    // multi-byte character is not split.
    util::decodeRune(s_, at + 1, n);
    out.append(s_.substr(at + 1, n));
    pos_ = at + 1 + n;
    return out;
  }

  // Reads an optional type part, then as many #, ., [ and : parts as follow without a gap. It
  // skips no whitespace between parts, because whitespace there is a combinator that parseComplex
  // has to see.
  Result<compoundSelector> parseCompound() {
    compoundSelector c;
    bool any = false;
    // Type, universal and namespace prefix.
    if (pos_ < s_.size() && (s_[pos_] == '*' || s_[pos_] == '|' || identStart(pos_))) {
      std::string first;
      if (s_[pos_] == '*') {
        first = "*";
        ++pos_;
      } else if (s_[pos_] != '|') {
        first = readName();
      }
      // Only now is it known whether the name just read was a tag or a namespace prefix: in
      // svg|rect, first becomes ns and rect becomes the tag. A bar followed by '=' is left alone,
      // since that pair is an attribute operator.
      if (pos_ < s_.size() && s_[pos_] == '|' && !(pos_ + 1 < s_.size() && s_[pos_ + 1] == '=')) {
        ++pos_;
        c.hasNamespace = true;
        c.ns = first;
        if (pos_ < s_.size() && s_[pos_] == '*') {
          c.tag = "*";
          ++pos_;
        } else {
          auto name = readIdentifier();
          if (!name.ok()) return std::move(name).error();
          c.tag = lowered(*name);
        }
      } else {
        c.tag = first == "*" ? "*" : lowered(first);
      }
      any = true;
    }
    for (;;) {
      if (pos_ >= s_.size()) break;
      const char ch = s_[pos_];
      if (ch == '#') {
        ++pos_;
        // Uses readName, not readIdentifier, so an id may begin with a digit: #1a is accepted
        // while .1a is an error.
        std::string name = readName();
        if (name.empty()) return parseError(fmt("expected identifier after # at offset ", pos_));
        simpleSelector s;
        s.kind = simpleSelector::Kind::Id;
        s.name = std::move(name);
        c.parts.push_back(std::move(s));
      } else if (ch == '.') {
        ++pos_;
        auto name = readIdentifier();
        if (!name.ok()) return std::move(name).error();
        simpleSelector s;
        s.kind = simpleSelector::Kind::Class;
        s.name = std::move(*name);
        c.parts.push_back(std::move(s));
      } else if (ch == '[') {
        auto s = parseAttr();
        if (!s.ok()) return std::move(s).error();
        c.parts.push_back(std::move(*s));
      } else if (ch == ':') {
        auto s = parsePseudo();
        if (!s.ok()) return std::move(s).error();
        c.parts.push_back(std::move(*s));
      } else {
        break;
      }
      any = true;
    }
    // Without this check an empty compound would match every element. It is what rejects an empty
    // selector, "a,,b" inside :not, and a leading combinator.
    if (!any) {
      if (pos_ >= s_.size()) return parseError("expected a selector at the end");
      return parseError(fmt("unexpected character '" + std::string(1, s_[pos_]) + "' at offset ", pos_));
    }
    return c;
  }

  // Expects the cursor on '['. A namespace prefix is read past and not kept, so [svg|href] gives
  // the same test as [href]. A bare [*] fails because no name follows the star.
  Result<simpleSelector> parseAttr() {
    ++pos_;
    skipWS();
    simpleSelector s;
    s.kind = simpleSelector::Kind::Attr;
    std::string name;
    if (pos_ < s_.size() && s_[pos_] == '*') {
      ++pos_;
    } else {
      name = readName();
    }
    // In [lang|=en] the bar belongs to the operator, so it must not be consumed as a namespace
    // separator.
    if (pos_ < s_.size() && s_[pos_] == '|' && !(pos_ + 1 < s_.size() && s_[pos_ + 1] == '=')) {
      ++pos_;
      name = readName();
    }
    if (name.empty()) return parseError(fmt("expected attribute name at offset ", pos_));
    s.name = lowered(name);
    skipWS();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return s;
    }
    if (pos_ + 1 < s_.size() && std::string_view("~|^$*!").find(s_[pos_]) != std::string_view::npos &&
        s_[pos_ + 1] == '=') {
      s.op = std::string(s_.substr(pos_, 2));
      pos_ += 2;
    } else if (pos_ < s_.size() && s_[pos_] == '=') {
      s.op = "=";
      ++pos_;
    } else {
      return parseError(fmt("expected attribute operator at offset ", pos_));
    }
    skipWS();
    if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) {
      auto v = readString();
      if (!v.ok()) return std::move(v).error();
      s.value = std::move(*v);
    } else {
      s.value = readName();
      if (s.value.empty()) return parseError(fmt("expected attribute value at offset ", pos_));
    }
    skipWS();
    // An unquoted value ends at whitespace, so the i in [type=a i] is seen here as the flag; in
    // [type=ai] it is part of the value.
    if (pos_ < s_.size() && (s_[pos_] == 'i' || s_[pos_] == 'I')) {
      s.fold = true;
      ++pos_;
      skipWS();
    }
    if (pos_ >= s_.size() || s_[pos_] != ']') return parseError(fmt("expected ']' at offset ", pos_));
    ++pos_;
    return s;
  }

  // Expects the cursor on ':'. A double colon fails at once, since the second colon cannot start
  // an identifier. Names are compared in lower case, so :NOT works like :not.
  Result<simpleSelector> parsePseudo() {
    ++pos_;
    auto name = readIdentifier();
    if (!name.ok()) return std::move(name).error();
    const std::string n = lowered(*name);
    simpleSelector s;
    const bool hasArg = pos_ < s_.size() && s_[pos_] == '(';
    // Captures s by reference, so each branch must finish filling it before calling this.
    auto noArg = [&]() -> Result<simpleSelector> {
      if (hasArg) return parseError(":" + n + " takes no argument");
      return s;
    };
    if (n == "root") {
      s.kind = simpleSelector::Kind::Root;
      return noArg();
    }
    if (n == "first-child" || n == "last-child" || n == "first-of-type" || n == "last-of-type" ||
        n == "only-child" || n == "only-of-type") {
      s.kind = simpleSelector::Kind::Nth;
      s.ofType = n.find("of-type") != std::string::npos;
      // All six are position 0n+1, that is, exactly the first, counted from whichever end fromEnd
      // selects.
      s.a = 0;
      s.b = 1;
      s.fromEnd = n.rfind("last", 0) == 0;
      if (n.rfind("only", 0) == 0) {
        // Both first and last: kept as a first-position test plus a flag.
        s.name = "only";
      }
      return noArg();
    }
    if (n == "not" || n == "has") {
      if (!hasArg) return parseError(":" + n + " needs an argument");
      ++pos_;
      // Recurses through parseList back into parseCompound, so arguments may be full complex
      // selectors, with nested :not and :has. On success args holds at least one entry.
      auto list = parseList(')');
      if (!list.ok()) return std::move(list).error();
      skipWS();
      if (pos_ >= s_.size() || s_[pos_] != ')') return parseError(fmt("expected ')' at offset ", pos_));
      ++pos_;
      s.kind = n == "not" ? simpleSelector::Kind::Not : simpleSelector::Kind::Has;
      s.args = std::move(*list);
      return s;
    }
    if (n == "nth-child" || n == "nth-last-child" || n == "nth-of-type" || n == "nth-last-of-type") {
      if (!hasArg) return parseError(":" + n + " needs an argument");
      // An nth argument has no nested parentheses, so the first ')' closes it.
      const size_t close = s_.find(')', pos_);
      if (close == std::string_view::npos) return parseError("expected ')'");
      std::string arg = lowered(std::string(s_.substr(pos_ + 1, close - pos_ - 1)));
      pos_ = close + 1;
      s.kind = simpleSelector::Kind::Nth;
      s.fromEnd = n.find("last") != std::string::npos;
      s.ofType = n.find("of-type") != std::string::npos;
      if (!parseNth(arg, s.a, s.b)) return parseError("invalid nth argument " + arg);
      return s;
    }
    return parseError("unknown pseudo-class :" + n);
  }

  // Turns odd, even, a plain integer or an+b into a and b. Whitespace is removed first, so "2n +
  // 1" reads as "2n+1". The argument must already be lower case, because 'n' is searched for
  // literally.
  static bool parseNth(std::string arg, long& a, long& b) {
    std::string t;
    for (char c : arg) {
      if (!isWS(c)) t += c;
    }
    if (t == "odd") {
      a = 2;
      b = 1;
      return true;
    }
    // The keywords must be handled before the search for 'n' below, because "even" contains one.
    if (t == "even") {
      a = 2;
      b = 0;
      return true;
    }
    auto readInt = [](std::string_view v, long& out) {
      if (v.empty()) return false;
      size_t i = 0;
      bool neg = false;
      if (v[0] == '+' || v[0] == '-') {
        neg = v[0] == '-';
        ++i;
      }
      if (i >= v.size()) return false;
      long x = 0;
      for (; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return false;
        // Checked before the multiplication, so the largest value that can result is 100000000 *
        // 10 + 9 = 1000000009, which fits a 32-bit long.
        if (x > 100000000) return false;
        x = x * 10 + (v[i] - '0');
      }
      out = neg ? -x : x;
      return true;
    };
    const size_t npos = t.find('n');
    if (npos == std::string::npos) {
      a = 0;
      return readInt(t, b);
    }
    const std::string as = t.substr(0, npos);
    // A missing coefficient means one: "n+2" gives a = 1 and "-n+3" gives a = -1.
    if (as.empty() || as == "+") {
      a = 1;
    } else if (as == "-") {
      a = -1;
    } else if (!readInt(as, a)) {
      return false;
    }
    const std::string bs = t.substr(npos + 1);
    if (bs.empty()) {
      b = 0;
      return true;
    }
    // After n the offset must carry a sign, so "2n1" is rejected.
    if (bs[0] != '+' && bs[0] != '-') return false;
    return readInt(bs, b);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool matchCompound(const compoundSelector& c, const Node* n);

// Tests parts[idx] against n, then looks leftwards for an element that satisfies parts[idx - 1].
// The '>' and '+' cases have one candidate; ' ' and '~' try further ones when the rest fails. For
// "a > b c", if the nearest b around c has no a as parent, the climb goes on to an outer b.
bool matchComplexAt(const complexSelector& sel, size_t idx, const Node* n) {
  if (!matchCompound(sel.parts[idx], n)) return false;
  if (idx == 0) return true;
  const char comb = sel.combinators[idx - 1];
  switch (comb) {
    case '>': {
      const Node* p = n->parent;
      return p != nullptr && p->isElement() && matchComplexAt(sel, idx - 1, p);
    }
    case '+': {
      const Node* p = n->prev;
      while (p != nullptr && !p->isElement()) p = p->prev;
      return p != nullptr && matchComplexAt(sel, idx - 1, p);
    }
    case '~':
      for (const Node* p = n->prev; p != nullptr; p = p->prev) {
        if (p->isElement() && matchComplexAt(sel, idx - 1, p)) return true;
      }
      return false;
    default:
      for (const Node* p = n->parent; p != nullptr && p->isElement(); p = p->parent) {
        if (matchComplexAt(sel, idx - 1, p)) return true;
      }
      return false;
  }
}

// Works from the element's 1-based position among its siblings. Text and comments are not counted,
// and with ofType only siblings of the same name are. A node without a parent has no position and
// fails.
bool matchNth(const simpleSelector& s, const Node* n) {
  const Node* parent = n->parent;
  if (parent == nullptr) return false;
  auto sameKind = [&](const Node* x) { return x->isElement() && (!s.ofType || x->data == n->data); };
  // Checked before a and b, which hold 0 and 1 here and would test just the first position.
  if (s.name == "only") {
    for (const Node* x = parent->first; x != nullptr; x = x->next) {
      if (x != n && sameKind(x)) return false;
    }
    return true;
  }
  long pos = 1;
  if (s.fromEnd) {
    for (const Node* x = n->next; x != nullptr; x = x->next) pos += sameKind(x) ? 1 : 0;
  } else {
    for (const Node* x = n->prev; x != nullptr; x = x->prev) pos += sameKind(x) ? 1 : 0;
  }
  // Must come before the remainder below, which would divide by zero.
  if (s.a == 0) return pos == s.b;
  const long diff = pos - s.b;
  // Asks whether pos = a*n+b for some n of zero or more. For 2n+1 at position 3, diff is 2 and the
  // quotient 1, a match. For -n+3 at position 4, diff is 1 and the quotient -1, so it fails,
  // leaving positions 1 to 3.
  return diff % s.a == 0 && diff / s.a >= 0;
}

bool matchAttr(const simpleSelector& s, const Node* n) {
  const Attr* a = n->attr(s.name);
  // Handled first because a missing attribute satisfies != but fails the other operators.
  if (s.op == "!=") {
    if (a == nullptr) return true;
    return s.fold ? !equalFoldASCII(a->val, s.value) : a->val != s.value;
  }
  if (a == nullptr) return false;
  if (s.op.empty()) return true;
  const std::string val = s.fold ? lowered(a->val) : a->val;
  const std::string want = s.fold ? lowered(s.value) : s.value;
  if (s.op == "=") return val == want;
  if (s.op == "~=") {
    size_t i = 0;
    while (i < val.size()) {
      while (i < val.size() && isWS(val[i])) ++i;
      const size_t start = i;
      while (i < val.size() && !isWS(val[i])) ++i;
      // Compares whole whitespace-separated words. Empty words are skipped, so an empty wanted
      // value matches nothing.
      if (i > start && std::string_view(val).substr(start, i - start) == want) return true;
    }
    return false;
  }
  // Matches the value itself or the value followed by a hyphen: "en" accepts "en" and "en-US" but
  // not "english". The size test keeps the index into val in range.
  if (s.op == "|=") return val == want || (val.size() > want.size() && val.compare(0, want.size(), want) == 0 && val[want.size()] == '-');
  // An empty string is a prefix, suffix and substring of anything, so without this line [a^=""]
  // would match wherever the attribute exists.
  if (want.empty()) return false;
  if (s.op == "^=") return val.compare(0, want.size(), want) == 0;
  // The size test must come first, since the subtraction is unsigned and would wrap for a shorter
  // value.
  if (s.op == "$=") return val.size() >= want.size() && val.compare(val.size() - want.size(), want.size(), want) == 0;
  if (s.op == "*=") return val.find(want) != std::string::npos;
  return false;
}

// Relies on matchCompound having established that n is an element. Id and class comparisons are
// case-sensitive.
bool matchSimple(const simpleSelector& s, const Node* n) {
  switch (s.kind) {
    case simpleSelector::Kind::Id: {
      const Attr* a = n->attr("id");
      return a != nullptr && a->val == s.name;
    }
    case simpleSelector::Kind::Class: {
      const Attr* a = n->attr("class");
      if (a == nullptr) return false;
      const std::string& v = a->val;
      size_t i = 0;
      while (i < v.size()) {
        while (i < v.size() && isWS(v[i])) ++i;
        const size_t start = i;
        while (i < v.size() && !isWS(v[i])) ++i;
        // Compares complete class names, so .btn does not match an element whose class is
        // "btn-lg".
        if (i > start && std::string_view(v).substr(start, i - start) == s.name) return true;
      }
      return false;
    }
    case simpleSelector::Kind::Attr:
      return matchAttr(s, n);
    case simpleSelector::Kind::Root:
      return n->parent != nullptr && n->parent->kind == NodeKind::Document;
    case simpleSelector::Kind::Nth:
      return matchNth(s, n);
    case simpleSelector::Kind::Not:
      for (const auto& arg : s.args) {
        // Starts at the rightmost compound, so the argument is tested with n itself as its
        // subject. One matching argument is enough to reject n.
        if (matchComplexAt(*arg, arg->parts.size() - 1, n)) return false;
      }
      return true;
    case simpleSelector::Kind::Has:
      for (const Node* d = nextInSubtree(n, n); d != nullptr; d = nextInSubtree(d, n)) {
        if (!d->isElement()) continue;
        for (const auto& arg : s.args) {
          if (matchComplexAt(*arg, arg->parts.size() - 1, d)) return true;
        }
      }
      return false;
  }
  return false;
}

bool matchCompound(const compoundSelector& c, const Node* n) {
  if (!n->isElement()) return false;
  if (!c.tag.empty() && c.tag != "*" && n->data != c.tag) return false;  // names of adjusted SVG elements keep their capitals
  if (c.hasNamespace && c.ns != "*" && n->ns != c.ns) return false;
  for (const auto& s : c.parts) {
    if (!matchSimple(s, n)) return false;
  }
  return true;
}

}  // namespace

// Passes 0 as closer, since no bracket encloses the text. parseComplex stops at a top-level comma,
// and atEnd then turns it into an error: "a, b" fails at offset 1.
Result<std::shared_ptr<const complexSelector>> parseMatcher(std::string_view text) {
  parser p(text);
  auto sel = p.parseComplex(0);
  if (!sel.ok()) return std::move(sel).error();
  if (!p.atEnd()) return parseError("unexpected character at offset " + std::to_string(p.pos()));
  return std::shared_ptr<const complexSelector>(std::move(*sel));
}

// Needs a selector with at least one compound, as parseMatcher returns; with none, size() - 1
// would wrap around.
bool matches(const complexSelector& sel, const Node* n) { return matchComplexAt(sel, sel.parts.size() - 1, n); }

}  // namespace pageloom::dataapi
