// Text helpers: Go-style quoting and small string utilities.
#pragma once

#include <string>
#include <string_view>

namespace pageloom::util {

// The text in double quotes with backslash escapes, as Go's %q prints a
// string: printable characters stay, \a \b \f \n \r \t \v \\ \" are escaped
// by name, other control or invisible characters as \xNN, \uNNNN or
// \UNNNNNNNN, and invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// A single character in single quotes with the same escapes (Go's %q of a rune).
std::string quoteRune(char32_t r);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::string_view trimSpace(std::string_view s);

}  // namespace pageloom::util

namespace pageloom::util {

// Unicode lower-casing of each character (simple mappings), invalid bytes kept.
std::string toLower(std::string_view s);

// The two texts are equal when each character is lower-cased first.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace pageloom::util
