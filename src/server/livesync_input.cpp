#include "server/livesync_input.h"

#include <simdjson.h>

#include "net/http.h"
#include "util/strings.h"

namespace pageloom::server {
namespace {

constexpr size_t kMaxResumeID = 128;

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
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(body);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS || !(root.is_object() || root.is_null())) {
    return util::Error("invalid json body", util::ErrorKind::Invalid);
  }
  // Member names match without regard to case, the last one winning, as
  // pages written against other servers expect.
  std::string_view html, sender;
  std::optional<simdjson::dom::element> identityMap;
  simdjson::dom::object obj;
  if (root.get_object().get(obj) == simdjson::SUCCESS) {
    for (auto field : obj) {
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
    }
  }
  if (html.empty()) return util::Error("missing html", util::ErrorKind::Invalid);
  if (sender.empty() || sender.size() > kMaxRelaySenderBytes) {
    return util::Error("invalid sender", util::ErrorKind::Invalid);
  }
  RelayBody out;
  if (identityMap) {
    if (!identityMap->is_object()) return util::Error("identityMap must be an object", util::ErrorKind::Invalid);
    out.identity = simdjson::to_string(*identityMap);
  }
  out.html.assign(html);
  out.sender.assign(sender);
  return out;
}

}  // namespace pageloom::server
