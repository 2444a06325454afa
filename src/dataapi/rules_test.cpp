/*
 * Tests the rules reader through ParseRelaxed, decodeJSON and tokenize, together with the Object
 * and whitespace helpers it relies on. Most cases sit in tables whose name is attached with
 * SCOPED_TRACE, so a failing row can be identified. Accepted input is compared after being
 * marshalled back to JSON, which checks value types, key order and escaping in one string.
 */
#include "dataapi/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pageloom::dataapi {
namespace {

using ::testing::HasSubstr;

// Parse and marshal failures come back as marked strings, so that a broken case shows its message
// in the EXPECT_EQ output.
std::string json(std::string_view text) {
  auto v = ParseRelaxed(text);
  if (!v.ok()) return "ERROR " + v.error().message;
  auto out = Marshal(*v);
  return out.ok() ? *out : "MARSHAL " + out.error().message;
}

TEST(RulesReader, StrictAndRelaxedForms) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // The key order case has 1, 2 and 10 moved to the front in numeric order, while 01 and
  // 4294967295 are no array indices and stay in insertion order with the names.
  const Case kCases[] = {
      {"strict", R"({"title":"h1","n":[1,2.5,true,null]})", R"({"title":"h1","n":[1,2.5,true,null]})"},
      {"duplicate keys keep first position", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"bare keys and selectors", "{title: h1, items: .item[]}", R"({"title":"h1","items":".item[]"})"},
      {"single quotes, trailing comma", "{link: 'a.more@href', n: 3,}", R"({"link":"a.more@href","n":3})"},
      {"pseudo continues a word", R"({first: li:first, posts: ["article", {t: h2}]})",
       R"({"first":"li:first","posts":["article",{"t":"h2"}]})"},
      {"attribute selector", "{x: [data-id]}", R"({"x":"[data-id]"})"},
      {"bare words keep trailing spaces", "{ title : h1 }", R"({"title ":"h1 "})"},
      {"trailing comma in list", "[1, 2,]", "[1,2]"},
      {"space before last", "{a: last}", R"({"a":"last"})"},
      {"quotes inside single quotes", R"({'q': 'say "hi"'})", R"({"q":"say \"hi\""})"},
      {"json literals", "{v: null, f: false, n: -1.5}", R"({"v":null,"f":false,"n":-1.5})"},
      {"exponent is an identifier", "{n: 1e5}", R"({"n":"1e5"})"},
      {"one bare word", "h1", R"("h1")"},
      {"one bare list rule", ".item[]", R"(".item[]")"},
      {"array index keys first", R"({"10":1,"2":2,"b":3,"a":4,"1":5,"01":6,"4294967295":7})",
       R"({"1":5,"2":2,"10":1,"b":3,"a":4,"01":6,"4294967295":7})"},
      {"html characters unescaped", R"("<b>&")", R"("<b>&")"},
      {"escaped single quote", R"({a: 'it\'s'})", R"({"a":"it's"})"},
      {"escaped double quote in single quotes", R"({a: 'x\"y', b: 'p\\"q'})", R"({"a":"x\"y","b":"p\\\"q"})"},
      {"object of two numbers", "{a: 1, b: 2,}", R"({"a":1,"b":2})"},
      {"bracket run keeps commas", R"({x: a[title='a,b']})", R"({"x":"a[title='a,b']"})"},
      {"a leading bracket and letter is one selector", "[li, {t: h2}]", R"("[li, {t: h2}]")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json(c.in), c.want);
  }
}

// Each input fails both readings. The table checks part of the message, since the rest comes from
// the second, relaxed reading.
TEST(RulesReader, Failures) {
  struct Case {
    const char* name;
    std::string in;
    const char* wantSub;
  };
  const Case kCases[] = {
      {"empty", "", "Invalid extraction rules syntax: EOF"},
      {"spaces", "  \n ", "Invalid extraction rules syntax: EOF"},
      {"glued key and value", "{a:last}", "Invalid extraction rules syntax: "},
      {"double quote in a bare word", R"({x: a[title="a"]})", "Invalid extraction rules syntax: "},
      {"double comma", "{a: 1,, b: 2}", "Invalid extraction rules syntax: "},
      {"leading zeros", "{a: 007}", "Invalid extraction rules syntax: "},
      {"trailing content", R"({"a":1} {"b":2})", "unexpected trailing content"},
      {"too deep", std::string(514, '[') + std::string(514, ']'), "rules nested deeper than 512 levels"},
      {"quote in bare word", R"({a: b"c})", "Invalid extraction rules syntax: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = ParseRelaxed(c.in);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().code, Code::RulesParse);
    EXPECT_THAT(v.error().message, HasSubstr(c.wantSub));
    // Ties the two fields together: the message must be the fixed prefix followed by exactly the
    // cause.
    EXPECT_EQ(v.error().message, "Invalid extraction rules syntax: " + v.error().cause);
  }
  // The outermost list has depth 0, so 513 brackets end at depth 512, the last one allowed. The
  // table above holds the neighbour, 514, which fails.
  auto deep = ParseRelaxed(std::string(513, '[') + std::string(513, ']'));
  EXPECT_TRUE(deep.ok());
}

// Calls decodeJSON directly, because ParseRelaxed would accept some of these inputs, such as [1,],
// and would put its prefix before the other messages.
TEST(RulesReader, StrictReaderFaults) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"end of input", "", "EOF"},
      {"trailing", "1 2", "unexpected trailing content"},
      {"non-string key", "{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"mismatched", "[1}", "invalid character '}' after array element"},
      {"dangling comma", "[1,]", "invalid character ']' looking for beginning of value"},
      {"comma after the value", "{} ,", "invalid character ',' after top-level value"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"unterminated", R"(["a)", "unexpected end of JSON input"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = decodeJSON(c.in);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message, c.want);
  }
  // 1e999 overflows to infinity, which decoding accepts. JSON cannot express it, so the failure
  // appears in Marshal.
  auto huge = decodeJSON("1e999");
  ASSERT_TRUE(huge.ok());
  EXPECT_FALSE(Marshal(*huge).ok());
}

TEST(RulesReader, Tokens) {
  auto toks = tokenize("{a: 'x\\'y', b: [data-x], c: -2}");
  std::vector<std::string> typs;
  for (auto& t : toks) typs.push_back(t.typ);
  EXPECT_EQ(typs, (std::vector<std::string>{"{", "IDENTIFIER", ":", "STRING", ",", "IDENTIFIER", ":", "SELECTOR", ",",
                                            "IDENTIFIER", ":", "NUMBER", "}"}));
  // The backslash is still in the token; tokensToJSON is the step that removes it.
  EXPECT_EQ(toks[3].value, "x\\'y");
  EXPECT_EQ(toks[3].sourceQuote, '\'');
}

TEST(Object, SetDefineAndKeys) {
  Object o;
  // Set drops the name __proto__ without an error, while Define stores it like any other key.
  o.Set("__proto__", Value::ofString("x"));
  EXPECT_EQ(o.Len(), 0u);
  o.Define("__proto__", Value::ofString("x"));
  EXPECT_EQ(o.Len(), 1u);
  o.Set("b", Value::ofString("1"));
  o.Set("a", Value::ofString("2"));
  // Writing b again replaces its value but leaves it ahead of a.
  o.Set("b", Value::ofString("3"));
  EXPECT_EQ(o.Keys(), (std::vector<std::string>{"__proto__", "b", "a"}));
  EXPECT_EQ(*o.MarshalJSON(), R"({"__proto__":"x","b":"3","a":"2"})");
}

// Covers the whitespace set of JavaScript, which is wider than the four JSON bytes and includes
// U+FEFF.
TEST(Whitespace, ScriptSpaces) {
  for (char32_t c : {U'\t', U'\v', U' ', U'\u00a0', U'\u1680', U'\u2000', U'\u200a', U'\u2028', U'\u3000', U'\ufeff'}) {
    EXPECT_TRUE(isJSSpace(c)) << static_cast<uint32_t>(c);
  }
  // These look like likely members but are outside the set: U+0085, U+180E and U+200B.
  for (char32_t c : {U'\u0085', U'\u180e', U'a', U'\u200b'}) EXPECT_FALSE(isJSSpace(c)) << static_cast<uint32_t>(c);
  EXPECT_EQ(trimJSSpace("\u00a0 x y\u3000\n"), "x y");
  // A byte that is not valid UTF-8 is no space, so it stops the trimming and protects the spaces
  // behind it.
  EXPECT_EQ(trimJSSpace("\xff x \xff"), "\xff x \xff");
  // The largest array index in JavaScript is 2^32 - 2; one more is an ordinary key, as is a number
  // with a leading zero.
  EXPECT_TRUE(isArrayIndex("4294967294"));
  EXPECT_FALSE(isArrayIndex("4294967295"));
  EXPECT_FALSE(isArrayIndex("01"));
}

}  // namespace
}  // namespace pageloom::dataapi
