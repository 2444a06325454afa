// The request guards of a site: the host check (outermost, also used by the
// recovery listener), the same-origin requirement of state-changing routes,
// the request log that never shows tokens, and path validation.
#pragma once

#include <chrono>
#include <string>

#include "logging/logger.h"
#include "net/http.h"
#include "util/error.h"

namespace pageloom::server {

// Host is exactly "127.0.0.1:PORT" or "localhost:PORT".
bool ValidateHost(const net::Request& r, int port);

// Refuses (403 "Forbidden") a wrong Host or a cross-site fetch before
// anything else runs, so refused requests are never logged.
net::Handler HostValidationMiddleware(int port, net::Handler next);

// Refuses (403) unless Sec-Fetch-Site is "same-origin" and any Origin is
// "http://" + Host.
net::Handler sameOrigin(net::Handler next);

// Logs "METHOD PATH STATUS DURATION" after the handler returns (queued:
// the line is written when a worker of the server is about to wait).
net::Handler loggingMiddleware(logging::Logger& logger, net::Handler next);

// The path with everything after a token-bearing prefix replaced by "<redacted>".
std::string_view redactPath(const std::string& path);

// A duration as Go prints one: "1.234ms", "87.5µs", "2.01s", "1m30s".
std::string formatDuration(std::chrono::nanoseconds d);

// The absolute path for a URL path relative to `home`; refuses absolute
// paths, NUL bytes and anything that is not strictly inside home.
util::Result<std::string> ValidatePath(const std::string& rel, const std::string& home);

}  // namespace pageloom::server
