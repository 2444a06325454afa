// What live sync reads from a tab: the resume id a stream starts from (its
// position is the stream's last event id, see net/event_stream.h), the page
// URL that names the file, and the relay body. Pure functions, so they can be
// checked on any bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace pageloom::server {

// 1 to 128 characters of A-Z, a-z, 0-9, "-", ".", "_" and "~".
bool validResumeID(std::string_view id);

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // with its port, without user information
  std::string path;    // percent-decoded
};

// The parts of an absolute URL that live sync looks at; nullopt when it is
// not one (or a percent escape is malformed).
std::optional<ParsedURL> parseAbsoluteURL(std::string_view url);

inline constexpr size_t kMaxRelaySenderBytes = 128;

// A relay's JSON body: {"html":..,"sender":..,"identityMap":{..}}. Member
// names match without regard to case, the last one winning.
struct RelayBody {
  // The page as the JSON string a frame carries: as it arrived when it
  // arrived in that form, which saves decoding and writing it again.
  std::string htmlJSON;
  std::string sender;
  std::string identity;  // the identity map as compact JSON, or ""
};

// The body, or an error whose message is the 400 answer's text: "invalid
// json body", "missing html", "invalid sender" or "identityMap must be an
// object".
util::Result<RelayBody> parseRelayBody(std::string_view body);

}  // namespace pageloom::server
