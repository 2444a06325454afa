// The page-marker scanner on any bytes: injecting a marker into a page that
// has none and stripping it again gives back the page byte for byte, and
// stripping removes nothing but our markers: whole `pageloomtoken` and
// `pageloomid` attributes of the html start tag (never text inside another
// attribute's quoted value), and whole banner blocks.
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "htmlutil/markers.h"

using namespace pageloom;
namespace hu = pageloom::htmlutil;

namespace {

// What stripping the attribute must give: the page with every match of the
// pattern that starts outside quotes in the start tag removed, the quotes
// counted as the tag scanner counts them.
std::string expectedStrip(std::string_view page, const re2::RE2& pattern) {
  const hu::TagRange r = hu::findHTMLTagRange(page);
  if (!r.found) return std::string(page);
  const size_t from = r.start + 5;  // after "<html"
  const std::string_view tag = page.substr(from, r.end - from);
  std::string out(page.substr(0, from));
  bool inDouble = false, inSingle = false;
  size_t i = 0;
  while (i < tag.size()) {
    re2::StringPiece m;
    size_t skip = 0;
    if (!inDouble && !inSingle &&
        pattern.Match(re2::StringPiece(tag.data(), tag.size()), i, tag.size(), re2::RE2::ANCHOR_START, &m, 1)) {
      skip = m.size();
    }
    // Quotes inside a removed marker still count, as they did for the tag's end.
    for (size_t k = i; k < i + std::max<size_t>(skip, 1); ++k) {
      if (tag[k] == '"' && !inSingle) inDouble = !inDouble;
      if (tag[k] == '\'' && !inDouble) inSingle = !inSingle;
    }
    if (skip == 0) out += tag[i];
    i += std::max<size_t>(skip, 1);
  }
  out.append(page.substr(r.end));
  return out;
}

void checkAttribute(std::string_view page, const re2::RE2& pattern, std::string_view value,
                    std::string (*inject)(std::string_view, std::string_view),
                    std::string (*strip)(std::string_view), const char* name) {
  const std::string stripped = strip(page);
  FUZZ_CHECK(stripped == expectedStrip(page, pattern), "strip removed more or less than the markers",
             std::string(name) + "\n  page: " + fuzz::escaped(page) + "\n  stripped: " + fuzz::escaped(stripped));
  if (stripped != page) return;  // the page has markers of its own
  const std::string injected = inject(page, value);
  FUZZ_CHECK(strip(injected) == page, "strip(inject(page)) is not the page",
             std::string(name) + "\n  injected: " + fuzz::escaped(injected) + "\n  stripped: " + fuzz::escaped(strip(injected)));
  if (hu::HasHTMLTag(page)) {
    if (value.find_first_of("&'<>\"") != std::string_view::npos) return;  // read back escaped
    FUZZ_CHECK(hu::readAttr(injected, pattern) == value, "the injected value does not read back", name);
  } else {
    FUZZ_CHECK(injected == page, "inject changed a page without an html tag", name);
  }
}

// Every banner block StripBanner removes runs from a start marker to the
// first end marker after it, with no other start marker in between; the
// rest is kept in order.
void checkBannerStrip(std::string_view page) {
  const std::string stripped = hu::StripBanner(page);
  std::string expected;
  size_t pos = 0;
  for (;;) {
    const size_t end = page.find(hu::kBannerEnd, pos);
    if (end == std::string_view::npos) break;
    const size_t start = page.substr(0, end).rfind(hu::kBannerStart);
    if (start == std::string_view::npos || start < pos) {
      expected.append(page.substr(pos, end + hu::kBannerEnd.size() - pos));
    } else {
      expected.append(page.substr(pos, start - pos));
    }
    pos = end + hu::kBannerEnd.size();
  }
  expected.append(page.substr(pos));
  FUZZ_CHECK(stripped == expected, "StripBanner removed more or less than whole banner blocks", page.substr(0, 200));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Part of the input before a NUL byte is the value or banner fragment.
  std::string_view value, page = input;
  if (const size_t nul = input.find('\0'); nul != std::string_view::npos && nul < 64) {
    value = input.substr(0, nul);
    page = input.substr(nul + 1);
  }
  const std::string token = value.empty() ? "T0k3n_-abc" : std::string(value);

  (void)hu::findHTMLCloseTag(page, 0);
  (void)hu::IsCompleteHTMLDocument(page);
  (void)hu::ReadPageLoomID(page);
  checkAttribute(page, hu::tokenPattern(), token, hu::InjectToken, hu::StripToken, "pageloomtoken");
  checkAttribute(page, hu::idPattern(), token, hu::SetPageLoomID, hu::StripPageLoomID, "pageloomid");

  checkBannerStrip(page);
  const std::string fragment = value.empty() ? "<div>banner</div>" : std::string(value);
  if (hu::StripBanner(page) == page && fragment.find(hu::kBannerStart) == std::string::npos &&
      fragment.find(hu::kBannerEnd) == std::string::npos) {
    const std::string injected = hu::InjectBanner(page, hu::WrapBanner(fragment));
    FUZZ_CHECK(hu::StripBanner(injected) == page, "StripBanner(InjectBanner(page)) is not the page",
               page.substr(0, 200));
  }
  return 0;
}
