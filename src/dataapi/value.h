// Rule and result values: null, boolean, number, string, list and an
// ordered object whose keys enumerate like a script object's (array indexes
// first, ascending, then the others in insertion order). Marshal writes the
// compact JSON of a value without HTML escaping.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dataapi/errors.h"

namespace pageloom::dataapi {

class Object;

struct Value {
  enum class Kind { Null, Bool, Number, String, List, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string str;
  std::vector<Value> list;
  std::shared_ptr<Object> object;

  static Value null() { return Value(); }
  static Value ofBool(bool b);
  static Value ofNumber(double d);
  static Value ofString(std::string s);
  static Value ofList(std::vector<Value> items);
  static Value ofObject(std::shared_ptr<Object> o);

  bool isNull() const { return kind == Kind::Null; }
  bool isString() const { return kind == Kind::String; }
  bool isList() const { return kind == Kind::List; }
  bool isObject() const { return kind == Kind::Object; }
};

class Object {
 public:
  // Stores the value; a new key goes to the end. The key "__proto__" is ignored.
  void Set(const std::string& key, Value v);
  // The same without the "__proto__" guard.
  void Define(const std::string& key, Value v);
  const Value* Get(const std::string& key) const;
  size_t Len() const { return keys_.size(); }
  // Array-index keys by numeric value, then the others in insertion order.
  std::vector<std::string> Keys() const;
  Result<std::string> MarshalJSON() const;

 private:
  std::vector<std::string> keys_;
  std::unordered_map<std::string, Value> vals_;
};

// Compact JSON, "<", ">" and "&" as they are; a non-finite number fails.
Result<std::string> Marshal(const Value& v);

// Script whitespace: U+0009..U+000D, U+0020, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF.
bool isJSSpace(char32_t c);
// The text without leading and trailing script whitespace.
std::string_view trimJSSpace(std::string_view s);
// "0", or 1 to 10 digits without a leading zero whose value is below 4294967295.
bool isArrayIndex(std::string_view key);

}  // namespace pageloom::dataapi
