// The update check: once per start, in the background, ask the
// release-information endpoint whether a newer release exists. It never
// downloads or installs anything, never retries and reports no failure: a
// failed check simply offers nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pageloom::update {

// What the endpoint says about the newest release ({"latest": ..., "url": ...}).
struct Info {
  std::string Version;
  std::string URL;  // as the endpoint sent it
};

// The whole exchange, from connecting to the last body byte.
inline constexpr std::chrono::seconds kCheckTimeout{5};

// GETs `endpoint` (redirects followed, only status 200 accepted) and returns
// the release information when its version is newer than `current`.
// Blocks for at most about kCheckTimeout; safe from any thread. `cancelled`,
// when given, is polled during the exchange (about once a second) and ends
// it early with nothing.
std::optional<Info> Check(const std::string& current, const std::string& endpoint,
                          std::function<bool()> cancelled = {});

// 1 if `a` is newer than `b`, -1 if older, 0 if equal. Both are split at
// "."; a missing component counts as 0, so does one that is not a decimal
// integer; a value beyond the 64-bit range counts as the nearest limit.
int compareVersions(std::string_view a, std::string_view b);

// The endpoint to ask: PAGELOOM_RELEASE_INFO_URL when set (even to
// nothing, which turns the check off), else the one
// this program was built with.
std::string endpointURL();

}  // namespace pageloom::update
