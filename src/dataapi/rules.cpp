/*
 * Turns extraction-rule text into a Value tree. ParseRelaxed first hands the text to decodeJSON,
 * where jsonReader yields tokens and decodeValue recurses over them to build lists and objects.
 * When that fails, tokenize splits the text into loose tokens, tokensToJSON writes them out as
 * JSON, and decodeJSON reads the rewrite. The relaxed path does no validation of its own: what it
 * cannot repair, such as a doubled comma, reaches the strict reader as it stands and fails there.
 * Position, bracket stack and sawValue_ live in one jsonReader that the recursive calls share by
 * reference.
 */
#include "dataapi/rules.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "util/strings.h"
#include "util/utf8.h"

namespace pageloom::dataapi {
namespace {

Error readerError(std::string message) { return Error{Code::Other, std::move(message), ""}; }

// A streaming JSON reader: one token at a time, enforcing commas, colons
// and bracket matching itself.
class jsonReader {
 public:
  // The view is kept without copying the text, so the text has to outlive the reader.
  explicit jsonReader(std::string_view s) : s_(s) {}

  // Delim covers the four brackets. Commas and colons are checked and swallowed inside next() and
  // do not become tokens.
  enum class Kind { End, Delim, String, Number, Bool, Null };
  struct Tok {
    Kind kind = Kind::End;
    char delim = 0;
    // Decoded content for a String, the source spelling for a Number, empty for the other kinds.
    std::string text;
    bool b = false;
  };

  // The next significant byte without consuming it, or 0 at the end.
  char peekByte() {
    skipSpace();
    return pos_ < s_.size() ? s_[pos_] : 0;
  }

  // Skips space and separators, checks the byte against the state of the innermost open bracket,
  // and returns one token. Inside an object the state runs wantKey, afterKey, wantValue,
  // doneValue; inside a list it alternates between wantValue and doneValue. For {"a":1} the tokens
  // are {, String a, Number 1, } and then End.
  Result<Tok> next() {
    skipSpace();
    if (pos_ >= s_.size()) {
      // Running out of text counts as the end once every bracket is closed and a value was seen.
      // Empty input and an unclosed list both give EOF.
      if (!stack_.empty() || !sawValue_) return readerError("EOF");
      return Tok{};
    }
    const char c = s_[pos_];
    // Separators between values.
    if (c == ',' || c == ':') {
      const bool wantComma = !stack_.empty() && stack_.back().state == doneValue;
      const bool wantColon = !stack_.empty() && stack_.back().state == afterKey;
      if (c == ',' && wantComma) {
        ++pos_;
        // A comma makes an object expect a key again and a list a value. The dangling mark turns a
        // closer that follows at once into an error, so [1,] fails while [] passes.
        stack_.back().state = stack_.back().object ? wantKey : wantValue;
        stack_.back().dangling = true;
        // The new state accepts no second separator, so this call nests at most once.
        return next();
      }
      if (c == ':' && wantColon) {
        ++pos_;
        stack_.back().state = wantValue;
        return next();
      }
      if (stack_.empty()) return invalidChar(c, sawValue_ ? "after top-level value" : "looking for beginning of value");
      return invalidChar(c, "looking for beginning of value");
    }
    // A colon that was due has been consumed above, so a frame still in afterKey means the colon
    // is missing.
    if (!stack_.empty() && stack_.back().state == afterKey) return invalidChar(c, "after object key");
    if (c == ']' || c == '}') {
      if (stack_.empty()) return invalidChar(c, "looking for beginning of value");
      frame& f = stack_.back();
      // True on a mismatch: ']' while the frame is an object, or '}' while it is a list.
      if ((c == ']') != !f.object) return invalidChar(c, f.object ? "after object key:value pair" : "after array element");
      if (f.dangling) return invalidChar(c, "looking for beginning of value");
      ++pos_;
      stack_.pop_back();
      // With the frame popped, this records the whole bracket as one finished value of the
      // enclosing frame, or of the document.
      endValue();
      Tok t;
      t.kind = Kind::Delim;
      t.delim = c;
      return t;
    }
    if (!stack_.empty() && stack_.back().state == doneValue) {
      return invalidChar(c, stack_.back().object ? "after object key:value pair" : "after array element");
    }
    const bool isKey = !stack_.empty() && stack_.back().state == wantKey;
    if (isKey && c != '"') {
      if (c == '{' || c == '[') return invalidChar(c, "looking for beginning of object key string");
    }
    if (c == '{' || c == '[') {
      ++pos_;
      // Must run before the push, because it has to clear the comma mark of the enclosing frame
      // and not of the new one.
      beginValue();
      stack_.push_back(frame{c == '{', c == '{' ? wantKey : wantValue, false});
      Tok t;
      t.kind = Kind::Delim;
      t.delim = c;
      return t;
    }
    if (c == '"') {
      auto str = readString();
      if (!str.ok()) return std::move(str).error();
      Tok t;
      t.kind = Kind::String;
      t.text = std::move(*str);
      // A key is half a member, so it moves the frame to afterKey instead of doneValue, and it
      // already settles a preceding comma.
      if (isKey) {
        stack_.back().state = afterKey;
        stack_.back().dangling = false;
      } else {
        beginValue();
        endValue();
      }
      return t;
    }
    // Stops a number or literal in key position before it can be read as a value, as with {1:2}.
    if (isKey) return invalidChar(c, "looking for beginning of object key string");
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto num = readNumber();
      if (!num.ok()) return std::move(num).error();
      beginValue();
      endValue();
      Tok t;
      t.kind = Kind::Number;
      t.text = std::move(*num);
      return t;
    }
    return readLiteral(c);
  }

 private:
  // true, false or null at the position, whose first byte is `c`.
  Result<Tok> readLiteral(char c) {
    // A full match is taken without looking at what follows. In [truex] the x is rejected by the
    // next call, which finds the frame in doneValue.
    for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      if (s_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        beginValue();
        endValue();
        Tok t;
        t.kind = lit == "null" ? Kind::Null : Kind::Bool;
        t.b = lit == "true";
        return t;
      }
      if (c == lit[0]) {
        // Report the first byte that breaks the literal.
        size_t i = 0;
        while (pos_ + i < s_.size() && i < lit.size() && s_[pos_ + i] == lit[i]) ++i;
        if (pos_ + i >= s_.size()) return readerError("unexpected end of JSON input");
        return invalidChar(s_[pos_ + i], fmt::format("in literal {} (expecting {})", lit, util::quoteRune(lit[i])));
      }
    }
    return invalidChar(c, "looking for beginning of value");
  }

  enum State { wantValue, wantKey, afterKey, doneValue };
  // One open bracket. The document level has no frame; sawValue_ stands in for it.
  struct frame {
    bool object;
    State state;
    bool dangling;  // a comma that still waits for its member
  };

  // These four bytes are all the whitespace JSON allows. The wider script spaces are handled by
  // tokenize.
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  void beginValue() {
    if (!stack_.empty()) stack_.back().dangling = false;
  }
  void endValue() {
    if (stack_.empty()) {
      sawValue_ = true;
    } else {
      stack_.back().state = State::doneValue;
      stack_.back().dangling = false;
    }
  }

  // The rune to show is decoded at pos_, so a multi-byte character appears whole; `c` just selects
  // the two quote forms. This is why readString and readNumber move pos_ to the offending byte
  // first.
  Error invalidChar(char c, std::string_view context) const {
    std::string what;
    if (c == '\'' ) {
      what = "'\\''";
    } else if (c == '"') {
      what = "'\"'";
    } else {
      size_t n = 0;
      what = util::quoteRune(util::decodeRune(s_, pos_, n));
      (void)c;
    }
    std::string msg = "invalid character " + what;
    if (!context.empty()) msg += " " + std::string(context);
    return readerError(std::move(msg));
  }

  // Expects pos_ on the opening quote and leaves it after the closing one. The scan uses a local
  // index and writes pos_ just before returning.
  Result<std::string> readString() {
    std::string out;
    size_t i = pos_ + 1;
    while (i < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c == '"') {
        pos_ = i + 1;
        return out;
      }
      // JSON does not allow raw control bytes inside a string, line breaks included; they have to
      // be written as escapes.
      if (c < 0x20) {
        pos_ = i;
        return invalidChar(static_cast<char>(c), "in string literal");
      }
      if (c == '\\') {
        // A backslash as the last byte has nothing to escape and ends in the end-of-input error
        // below.
        if (i + 1 >= s_.size()) break;
        const char e = s_[i + 1];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto hex4 = [&](size_t at, char32_t& r) {
              if (at + 4 > s_.size()) return false;
              r = 0;
              for (size_t k = at; k < at + 4; ++k) {
                const char h = s_[k];
                r <<= 4;
                if (h >= '0' && h <= '9') r |= static_cast<char32_t>(h - '0');
                else if (h >= 'a' && h <= 'f') r |= static_cast<char32_t>(h - 'a' + 10);
                else if (h >= 'A' && h <= 'F') r |= static_cast<char32_t>(h - 'A' + 10);
                else return false;
              }
              return true;
            };
            char32_t r = 0;
            if (!hex4(i + 2, r)) {
              pos_ = i + 2;
              return readerError("invalid character in \\u hexadecimal character escape");
            }
            i += 6;
            if (r >= 0xD800 && r < 0xDC00) {
              char32_t lo = 0;
              if (i + 1 < s_.size() && s_[i] == '\\' && s_[i + 1] == 'u' && hex4(i + 2, lo) && lo >= 0xDC00 &&
                  lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
              } else {
                r = util::kRuneError;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = util::kRuneError;
            }
            util::appendRune(out, r);
            // `i` already stands after the escape, so the shared i += 2 must be skipped.
            continue;
          }
          default:
            pos_ = i + 1;
            return invalidChar(e, "in string escape code");
        }
        i += 2;
        continue;
      }
      // Invalid UTF-8 becomes U+FFFD, as a JSON decoder reads it.
      size_t n = 0;
      const char32_t r = util::decodeRune(s_, i, n);
      // Length 1 marks a byte that is not valid UTF-8. A U+FFFD really present in the text takes
      // three bytes and is copied as it is.
      if (r == util::kRuneError && n == 1) {
        util::appendRune(out, util::kRuneError);
      } else {
        out.append(s_.substr(i, n));
      }
      i += n;
    }
    pos_ = s_.size();
    return readerError("unexpected end of JSON input");
  }

  Result<std::string> readNumber() {
    const size_t start = pos_;
    size_t i = pos_;
    auto digit = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    auto fail = [&](size_t k, std::string_view ctx) -> Error {
      if (k >= s_.size()) return readerError("unexpected end of JSON input");
      pos_ = k;
      return invalidChar(s_[k], ctx);
    };
    if (s_[i] == '-') ++i;
    if (!digit(i)) return fail(i, "in numeric literal");
    // A leading zero stands alone. In 007 the second zero is then no valid follower, and the check
    // at the end rejects it.
    if (s_[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    if (i < s_.size() && s_[i] == '.') {
      ++i;
      if (!digit(i)) return fail(i, "after decimal point in numeric literal");
      while (digit(i)) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (!digit(i)) return fail(i, "in exponent of numeric literal");
      while (digit(i)) ++i;
    }
    // A number must be followed by a separator, a closer, space or the end.
    if (i < s_.size()) {
      const char c = s_[i];
      // A colon is let through because next() rejects it with its own message.
      if (!(c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':')) {
        return fail(i, stack_.empty() ? "after top-level value"
                                      : (stack_.back().object ? "after object key:value pair" : "after array element"));
      }
    }
    pos_ = i;
    return std::string(s_.substr(start, i - start));
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<frame> stack_;
  bool sawValue_ = false;
};

// Builds the value that begins with `first`, which the caller has already taken from the reader.
// The outermost value has depth 0 and each nesting adds one, so 513 nested empty lists reach depth
// 512 and pass while 514 fail. A scalar inside a list counts as a level too.
Result<Value> decodeValue(jsonReader& r, const jsonReader::Tok& first, int depth) {
  if (depth > kMaxJSONDepth) return readerError(fmt::format("rules nested deeper than {} levels", kMaxJSONDepth));
  switch (first.kind) {
    case jsonReader::Kind::Null:
      return Value::null();
    case jsonReader::Kind::Bool:
      return Value::ofBool(first.b);
    case jsonReader::Kind::String:
      return Value::ofString(first.text);
    case jsonReader::Kind::Number: {
      errno = 0;
      char* end = nullptr;
      const double d = std::strtod(first.text.c_str(), &end);
      // strtod uses the decimal point of the current C locale. If it stops early for that reason,
      // the number is refused instead of being cut short.
      if (end != first.text.c_str() + first.text.size()) {
        return readerError("invalid number " + util::quote(first.text));
      }
      return Value::ofNumber(d);  // out of range: infinite, accepted
    }
    case jsonReader::Kind::End:
      return readerError("EOF");
    case jsonReader::Kind::Delim:
      break;
  }
  if (first.delim == '[') {
    std::vector<Value> items;
    for (;;) {
      const char c = r.peekByte();
      // Either closer ends the loop, and next() then rejects the wrong one. At the end of the text
      // the peek gives 0 and next() reports EOF.
      if (c == ']' || c == '}') break;
      auto tok = r.next();
      if (!tok.ok()) return std::move(tok).error();
      auto item = decodeValue(r, *tok, depth + 1);
      if (!item.ok()) return item;
      items.push_back(std::move(*item));
    }
    auto close = r.next();
    if (!close.ok()) return std::move(close).error();
    return Value::ofList(std::move(items));
  }
  if (first.delim == '{') {
    auto obj = std::make_shared<Object>();
    for (;;) {
      const char c = r.peekByte();
      if (c == '}' || c == ']') break;
      auto key = r.next();
      if (!key.ok()) return std::move(key).error();
      if (key->kind != jsonReader::Kind::String) return readerError("object key is not a string");
      auto tok = r.next();
      if (!tok.ok()) return std::move(tok).error();
      auto member = decodeValue(r, *tok, depth + 1);
      if (!member.ok()) return member;
      // Define stores a key named __proto__, which Set ignores.
      obj->Define(key->text, std::move(*member));
    }
    auto close = r.next();
    if (!close.ok()) return std::move(close).error();
    return Value::ofObject(std::move(obj));
  }
  // Reached when a closer stands where a member's value belongs, as in {"a":}.
  return readerError("unexpected delimiter " + util::quote(std::string(1, first.delim)));
}

bool isNumberWord(std::string_view w) {
  size_t i = 0;
  if (i < w.size() && w[i] == '-') ++i;
  const size_t digits = i;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
  if (i == digits) return false;
  if (i < w.size() && w[i] == '.') {
    ++i;
    const size_t frac = i;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
    if (i == frac) return false;
  }
  return i == w.size();
}

// A colon normally ends a bare word, but one that begins an entry here belongs to the word, so
// li:first stays whole. Entries match as prefixes: :first also covers the start of :first-child,
// and the order of the list has no effect.
constexpr std::string_view kWordPseudos[] = {
    ":first",         ":last",          ":nth-child",  ":nth-of-type", ":first-child", ":last-child", ":first-of-type",
    ":last-of-type",  ":only-child",    ":only-of-type", ":hover",     ":focus",       ":active",     ":visited",
    ":disabled",      ":enabled",       ":checked",    ":empty",       ":root",        ":target",     ":not",
    ":before",        ":after",         ":nth-last-child", ":nth-last-of-type"};

// Adds a backslash before each double quote that has none. `run` counts the backslashes directly
// in front: after an odd run the quote is already escaped, after an even run they escape each
// other. So x\"y stays as it is and p\\"q becomes p\\\"q.
std::string escapeBareQuotes(std::string_view s) {
  std::string out;
  size_t run = 0;
  for (char c : s) {
    if (c == '"') {
      if (run % 2 == 0) out += '\\';
      out += c;
      run = 0;
    } else if (c == '\\') {
      out += c;
      ++run;
    } else {
      out += c;
      run = 0;
    }
  }
  return out;
}

}  // namespace

Result<Value> decodeJSON(std::string_view text) {
  jsonReader r(text);
  auto first = r.next();
  if (!first.ok()) return std::move(first).error();
  auto v = decodeValue(r, *first, 0);
  if (!v.ok()) return v;
  // One more token is requested after the value, and End is the only accepted answer, so "1 2"
  // fails.
  auto rest = r.next();
  if (!rest.ok()) return std::move(rest).error();
  if (rest->kind != jsonReader::Kind::End) return readerError("unexpected trailing content");
  return v;
}

// Has no failure result: malformed text still becomes tokens, and decodeJSON refuses the rewrite.
std::vector<token> tokenize(std::string_view s) {
  std::vector<token> out;
  size_t i = 0;
  auto spaceAt = [&](size_t at, size_t& n) {
    const char32_t r = util::decodeRune(s, at, n);
    return isJSSpace(r);
  };
  while (i < s.size()) {
    size_t n = 0;
    if (spaceAt(i, n)) {
      i += n;
      continue;
    }
    const char c = s[i];
    if (c == '{' || c == '}' || c == ']' || c == ':' || c == ',') {
      out.push_back(token{std::string(1, c), std::string(1, c), false, 0});
      ++i;
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      while (j < s.size() && spaceAt(j, n)) j += n;
      // A bracket followed by a letter or underscore opens an attribute selector, otherwise a
      // list. So [data-x] is one word, and so is the whole of [li, {t: h2}].
      const bool selector = j < s.size() && (std::isalpha(static_cast<unsigned char>(s[j])) || s[j] == '_');
      if (!selector) {
        out.push_back(token{"[", "[", false, 0});
        ++i;
        continue;
      }
    } else if (c == '"' || c == '\'') {
      // The value keeps its escapes undecoded for the later JSON pass. Skipping an escape can step
      // past the end, hence the clamp; an unclosed string runs to the end of the text.
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      const size_t end = std::min(j, s.size());
      out.push_back(token{"STRING", std::string(s.substr(i + 1, end - i - 1)), true, c});
      i = std::min(end + 1, s.size());
      continue;
    }
    // A bare word.
    size_t j = i;
    // A word ends at a brace, a comma or a colon that opens no listed pseudo. Inner and trailing
    // spaces stay in it, so { title : h1 } gives the key "title " with its space.
    while (j < s.size()) {
      const char b = s[j];
      if (b == '{' || b == '}' || b == ',') break;
      if (b == ':') {
        bool continues = false;
        for (std::string_view p : kWordPseudos) {
          if (s.substr(j, p.size()) == p) {
            j += p.size();
            continues = true;
            break;
          }
        }
        if (!continues) break;
        continue;
      }
      // Commas, colons and braces inside an attribute clause do not end the word, and a ']' inside
      // quotes does not end the clause. a[title='a,b'] therefore stays whole.
      if (b == '[') {
        ++j;
        while (j < s.size() && s[j] != ']') {
          if (s[j] == '"' || s[j] == '\'') {
            const char q = s[j++];
            while (j < s.size() && s[j] != q) j += s[j] == '\\' ? 2 : 1;
            if (j < s.size()) ++j;
            continue;
          }
          ++j;
        }
        if (j < s.size()) ++j;
        j = std::min(j, s.size());
        continue;
      }
      ++j;
    }
    std::string word(s.substr(i, j - i));
    std::string typ;
    // NUMBER and BOOLEAN are later written without quotes, the other two with them. The whole word
    // must fit, so "true " with a trailing space becomes a string.
    if (isNumberWord(word)) {
      typ = "NUMBER";
    } else if (word == "true" || word == "false" || word == "null") {
      typ = "BOOLEAN";
    } else if (word.find_first_of(".#@[ ") == std::string::npos) {
      typ = "IDENTIFIER";
    } else {
      typ = "SELECTOR";
    }
    out.push_back(token{std::move(typ), std::move(word), false, 0});
    i = j;
  }
  return out;
}

std::string tokensToJSON(const std::vector<token>& tokens) {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const token& t = tokens[i];
    if (t.typ == ",") {
      // Drops a comma directly before a closer. Of two commas in a row the first is still written,
      // so {a: 1,, b: 2} stays invalid.
      if (i + 1 < tokens.size() && (tokens[i + 1].typ == "}" || tokens[i + 1].typ == "]")) continue;
      out += ',';
    } else if (t.typ == "STRING") {
      if (t.sourceQuote == '\'') {
        std::string v;
        for (size_t k = 0; k < t.value.size(); ++k) {
          // JSON has no \' escape, so it is reduced to a plain quote before the double quotes are
          // escaped.
          if (t.value[k] == '\\' && k + 1 < t.value.size() && t.value[k + 1] == '\'') {
            v += '\'';
            ++k;
          } else {
            v += t.value[k];
          }
        }
        out += '"' + escapeBareQuotes(v) + '"';
      } else {
        out += '"' + t.value + '"';
      }
    } else if (t.typ == "NUMBER" || t.typ == "BOOLEAN") {
      out += t.value;
    } else if (t.typ == "IDENTIFIER" || t.typ == "SELECTOR") {
      // Words go out unescaped, so a double quote inside one breaks the JSON and the second strict
      // pass rejects it.
      out += '"' + t.value + '"';
    } else {
      out += t.value;
    }
  }
  return out;
}

Result<Value> ParseRelaxed(std::string_view text) {
  // The strict pass has to come first because the tokenizer reads some valid JSON differently:
  // [true] would become one selector word, and 1e5 a string.
  auto strict = decodeJSON(text);
  if (strict.ok()) return strict;
  auto relaxed = decodeJSON(tokensToJSON(tokenize(text)));
  if (relaxed.ok()) return relaxed;
  const std::string cause = relaxed.error().message;
  return Error{Code::RulesParse, "Invalid extraction rules syntax: " + cause, cause};
}

}  // namespace pageloom::dataapi
