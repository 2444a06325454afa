#include "update/update.h"

#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "net/http_client.h"

#ifndef PAGELOOM_RELEASE_INFO_URL
#error "PAGELOOM_RELEASE_INFO_URL must name the release-information endpoint"
#endif

namespace pageloom::update {
namespace {

// Release information is a few hundred bytes; anything far larger is not it.
constexpr size_t kMaxBodyBytes = 1 << 20;

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// An optional sign and decimal digits; anything else is worth 0. Values
// beyond the 64-bit range stick at the limit.
int64_t componentValue(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t limit = negative ? kMaxMagnitude + 1 : kMaxMagnitude;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (limit - digit) / 10) {
      v = limit;
      break;
    }
    v = v * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(v);
  return v == kMaxMagnitude + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
}

// Decodes {"latest": "...", "url": "..."}; other keys are ignored, a key of
// the wrong type or a body that is not one JSON object fails.
std::optional<Info> decode(const std::string& body) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(body);
  simdjson::dom::element doc;
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS) return std::nullopt;
  if (doc.is_null()) return Info{};
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  Info info;
  for (auto [key, value] : obj) {
    std::string* target = key == "latest" ? &info.Version : key == "url" ? &info.URL : nullptr;
    if (target == nullptr || value.is_null()) continue;
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    *target = std::string(text);
  }
  return info;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  const auto pa = splitDots(a);
  const auto pb = splitDots(b);
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t va = i < pa.size() ? componentValue(pa[i]) : 0;
    const int64_t vb = i < pb.size() ? componentValue(pb[i]) : 0;
    if (va != vb) return va > vb ? 1 : -1;
  }
  return 0;
}

std::optional<Info> Check(const std::string& current, const std::string& endpoint,
                          std::function<bool()> cancelled) {
  net::ClientOptions opts;
  opts.cancelled = std::move(cancelled);
  opts.timeout = kCheckTimeout;
  opts.connectTimeout = kCheckTimeout;
  opts.followRedirects = true;
  opts.useProxy = true;  // a desktop behind a proxy still learns about updates
  opts.protocols = "http,https";
  opts.maxBodyBytes = kMaxBodyBytes;
  auto resp = net::Fetch(endpoint, opts);
  if (!resp.ok() || resp->status != 200) return std::nullopt;
  auto info = decode(resp->body);
  if (!info || info->Version.empty() || info->Version == current) return std::nullopt;
  if (compareVersions(info->Version, current) != 1) return std::nullopt;
  return info;
}

std::string endpointURL() {
  const char* env = std::getenv("PAGELOOM_RELEASE_INFO_URL");
  if (env != nullptr) return env;  // set but empty: no endpoint, so no check
  return PAGELOOM_RELEASE_INFO_URL;
}

}  // namespace pageloom::update
