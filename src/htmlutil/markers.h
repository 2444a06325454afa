// Page markers, edited without parsing the page: the `pageloomtoken` and
// `pageloomid` attributes of the document's `html` start tag, and the banner
// block between "<!--pageloom-banner-->" and "<!--/pageloom-banner-->" just
// before the `html` end tag.
//
// A small byte-level scanner finds the start tag (skipping comments) and the
// end tag (skipping comments and the contents of script, style, textarea and
// title). Attribute edits touch the start tag only; everything else is copied
// byte for byte. No operation fails on malformed input: where the scanner
// does not find what it looks for, the content is returned unchanged.
// Tag and attribute names match without regard to ASCII case.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace re2 {
class RE2;
}

namespace pageloom::htmlutil {

inline constexpr std::string_view kBannerStart = "<!--pageloom-banner-->";
inline constexpr std::string_view kBannerEnd = "<!--/pageloom-banner-->";

// Index of the "<" of the `html` start tag, or -1.
long findHTMLTagStart(std::string_view content);

struct TagRange {
  size_t start = 0;  // the "<"
  size_t end = 0;    // the tag's closing ">", the first one outside quotes
  bool found = false;
};
TagRange findHTMLTagRange(std::string_view content);

// Index of the "<" of the `html` end tag at or after `from`, or -1.
long findHTMLCloseTag(std::string_view content, size_t from);

// The start tag exists and a real end tag follows it.
bool IsCompleteHTMLDocument(std::string_view content);
bool HasHTMLTag(std::string_view content);

// The attribute patterns: whitespace, the name, "=", and a double-quoted,
// single-quoted or bare value (the first capture group).
const re2::RE2& tokenPattern();
const re2::RE2& idPattern();

// The content with `name="value"` first in the start tag and every other
// match of `pattern` removed from the tag.
std::string injectAttr(std::string_view content, const re2::RE2& pattern, std::string_view name,
                       std::string_view value);
// The content with every match of `pattern` removed from the start tag.
std::string stripAttr(std::string_view content, const re2::RE2& pattern);
// The first matching attribute's value without its quotes, or "".
std::string readAttr(std::string_view content, const re2::RE2& pattern);

std::string InjectToken(std::string_view content, std::string_view token);
std::string StripToken(std::string_view content);
// False when StripToken would leave the content as it is: a quick look at
// the html start tag (true may still mean a token-like text in a value).
bool MayHoldToken(std::string_view content);
std::string SetPageLoomID(std::string_view content, std::string_view identity);
std::string StripPageLoomID(std::string_view content);
std::string ReadPageLoomID(std::string_view content);

// kBannerStart + fragment + kBannerEnd.
std::string WrapBanner(std::string_view fragment);
// The block inserted just before the `html` end tag, or appended at the very
// end when there is none. Unchanged without an `html` start tag.
std::string InjectBanner(std::string_view content, std::string_view block);
// Every complete banner block removed; an unterminated start marker stays.
std::string StripBanner(std::string_view content);
// The text with & ' < > " written as character references, for HTML text
// and attribute values.
std::string EscapeHTML(std::string_view text);
// StripBanner would change the content: it holds a whole banner block.
bool HasBanner(std::string_view content);

// A random version-4 UUID in lower case (36 characters).
util::Result<std::string> GeneratePageLoomID();

}  // namespace pageloom::htmlutil
