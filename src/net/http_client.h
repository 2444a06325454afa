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
  // Polled during the transfer (at least once a second); true stops it with
  // ErrorKind::Closed.
  std::function<bool()> cancelled;
  // Descriptors that turn readable when `cancelled` may have become true:
  // the transfer checks at once instead of at its next poll.
  std::vector<int> wakeFds;
  // Called once the final response head has arrived, with its status and
  // fields; return false to end the transfer there (Fetch then returns the
  // head without a body and without an error).
  std::function<bool(long status, const std::vector<std::pair<std::string, std::string>>& headers)> onHead;
  // The response head must arrive within this; 0 means no limit. Exceeding
  // it fails with ErrorKind::Timeout.
  std::chrono::milliseconds headTimeout{0};
};

struct ClientResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when onData consumed it

  std::string header(std::string_view name) const;
};

// One transfer on a fresh connection.
util::Result<ClientResponse> Fetch(const std::string& url, const ClientOptions& options = {});

// A client that keeps its connection open between transfers (keep-alive),
// for callers that post many small requests to one server.
//
// Thread-safety: one transfer at a time; callers serialise.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  util::Result<ClientResponse> Fetch(const std::string& url, const ClientOptions& options = {});

 private:
  void* curl_;  // CURL*
};

}  // namespace pageloom::net
