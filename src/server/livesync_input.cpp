#include "server/livesync_input.h"

#include <simdjson.h>

#include "net/http.h"
#include "util/json_scan.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace pageloom::server {
namespace {

constexpr size_t kMaxResumeID = 128;

// The largest string member of a body's object that is written exactly as
// a frame writes strings and is too long to be a sender: in a body a page
// sent, its page.
struct passedString {
  size_t member;          // its place among the members
  std::string_view text;  // the literal, quotes included
};

std::optional<passedString> pageInFrameForm(std::string_view body) {
  const auto values = util::jsonMemberValues(body);
  if (!values) return std::nullopt;
  std::optional<passedString> best;
  for (size_t k = 0; k < values->size(); ++k) {
    const util::JsonMemberSpan& v = (*values)[k];
    if (!v.string || !v.string->canonical || v.string->valueSize <= kMaxRelaySenderBytes) continue;
    if (!best || v.text.size() > best->text.size()) best = passedString{k, v.text};
  }
  return best;
}

}  // namespace

bool validResumeID(std::string_view id) {
  if (id.empty() || id.size() > kMaxResumeID) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::optional<ParsedURL> parseAbsoluteURL(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  ParsedURL out;
  out.scheme = util::toLower(url.substr(0, colon));
  for (const char c : out.scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!util::startsWith(rest, "//")) return std::nullopt;
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.host = std::string(authority);
  auto path = net::unescape(slash == std::string_view::npos ? std::string_view() : rest.substr(slash), false);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

util::Result<RelayBody> parseRelayBody(std::string_view body) {
  // A page already written as the frame writes it (JSON.stringify writes
  // most pages so) is passed on as it arrived: the parser is given the body
  // with that string emptied, so the page is neither decoded nor written
  // again. One valid string stands for another, so the body is valid
  // exactly when what the parser is given is.
  const std::optional<passedString> passed = pageInFrameForm(body);
  std::string emptied;
  if (passed) {
    const size_t at = static_cast<size_t>(passed->text.data() - body.data());
    emptied.reserve(body.size() - passed->text.size() + 2);
    emptied.append(body.substr(0, at)).append("\"\"").append(body.substr(at + passed->text.size()));
  }
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(passed ? std::string_view(emptied) : body);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS || !(root.is_object() || root.is_null())) {
    return util::Error("invalid json body", util::ErrorKind::Invalid);
  }
  // Member names match without regard to case, the last one winning, as
  // pages written against other servers expect.
  std::string_view html, sender;
  std::optional<simdjson::dom::element> identityMap;
  size_t members = 0;
  bool htmlPassed = false;  // the page is the string passed on
  simdjson::dom::object obj;
  if (root.get_object().get(obj) == simdjson::SUCCESS) {
    for (auto field : obj) {
      const size_t member = members++;
      std::string_view* target = nullptr;
      if (util::equalFold(field.key, "html")) {
        target = &html;
      } else if (util::equalFold(field.key, "sender")) {
        target = &sender;
      } else if (util::equalFold(field.key, "identityMap")) {
        identityMap = field.value;
        continue;
      } else {
        continue;
      }
      if (field.value.is_null()) continue;
      if (field.value.get_string().get(*target) != simdjson::SUCCESS) {
        return util::Error("invalid json body", util::ErrorKind::Invalid);
      }
      // A sender passed on reads as empty: it was too long, and is refused
      // all the same.
      if (target == &html) htmlPassed = passed && member == passed->member;
    }
  }
  if (html.empty() && !htmlPassed) return util::Error("missing html", util::ErrorKind::Invalid);
  if (sender.empty() || sender.size() > kMaxRelaySenderBytes) {
    return util::Error("invalid sender", util::ErrorKind::Invalid);
  }
  RelayBody out;
  if (identityMap) {
    if (!identityMap->is_object()) return util::Error("identityMap must be an object", util::ErrorKind::Invalid);
    out.identity = simdjson::to_string(*identityMap);
  }
  if (htmlPassed) {
    out.htmlJSON.assign(passed->text);
  } else {
    util::appendJsonString(out.htmlJSON, html, /*escapeHTML=*/false);
  }
  out.sender.assign(sender);
  return out;
}

}  // namespace pageloom::server
