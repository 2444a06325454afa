// A small HTTP client over libcurl for the update check and the command
// line: time-outs, no proxy, redirects on or off, a streaming body callback
// and cancellation.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace pageloom::net {

struct ClientOptions {
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds timeout{0};  // whole transfer; 0 means none
  bool followRedirects = false;
  bool useProxy = false;  // proxies from the environment are ignored unless set
  // URL schemes allowed for the request and its redirects, as libcurl names
  // them ("http,https"); empty means libcurl's defaults.
  std::string protocols;
  size_t maxBodyBytes = 64 << 20;
  // Receives the body as it arrives instead of collecting it; return false
  // to stop the transfer.
  std::function<bool(std::string_view)> onData;
  // Polled during the transfer; true stops it with ErrorKind::Closed.
  std::function<bool()> cancelled;
};

struct ClientResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when onData consumed it

  std::string header(std::string_view name) const;
};

util::Result<ClientResponse> Fetch(const std::string& url, const ClientOptions& options = {});

}  // namespace pageloom::net
