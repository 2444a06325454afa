// The route tests' site: a home folder inside a temporary folder, a log, the
// sessions and a real server on 127.0.0.1:0 serving them until the test
// ends, with a version store and live sync when the test asks for them.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "livesync/live_sync.h"
#include "logging/logger.h"
#include "net/test_client.h"
#include "server/server.h"
#include "session/manager.h"
#include "session/path_rules.h"
#include "util/fs.h"
#include "util/testing.h"
#include "versions/store.h"

namespace pageloom::server {

// An answer as it came off the wire.
struct Response {
  int status = 0;
  std::string head;  // the status line and header lines
  std::string body;

  static Response parse(const std::string& raw) {
    Response r;
    const size_t end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, end);
    r.body = end == std::string::npos ? "" : raw.substr(end + 4);
    if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
    return r;
  }
  // The value of the header `name` (as the server spells it), or "".
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t end = head.find("\r\n", at + key.size());
    return head.substr(at + key.size(), end - at - key.size());
  }
};

// What the server is built with besides the sessions and the log.
struct SiteParts {
  // A version store in the configuration folder's "versions", on `clock`.
  bool store = false;
  std::optional<versions::Clock> clock;
  // Live sync (on the store) with these options.
  std::optional<livesync::Options> liveSync;
  BrokerTimings timings{};
  Hooks hooks;
};

class SiteTest : public ::testing::Test {
 protected:
  SiteTest() {
    session::setCaseFoldingForTesting(false);
    home_ = util::cleanPath(dir_ / "home");
    config_ = home_ + "/cfg";
    logger_ = std::move(*logging::Logger::New(dir_ / "log"));
    sessions_ = session::Manager::NewManagerWithHome(home_);
  }
  ~SiteTest() override {
    stop();
    session::setCaseFoldingForTesting(std::nullopt);
  }

  // Builds the server and starts it on its own thread.
  void serve(SiteParts parts) {
    if (parts.store || parts.liveSync) {
      store_ = parts.clock ? versions::Store::New(config_ + "/versions", *parts.clock)
                           : versions::Store::New(config_ + "/versions");
    }
    if (parts.liveSync) ls_ = livesync::LiveSync::NewLiveSync(store_.get(), logger_.get(), *parts.liveSync);
    server_ = Server::NewWithLiveSync(std::move(*net::listenLoopback(0)), sessions_.get(), logger_.get(),
                                      store_.get(), ls_.get(), parts.timings);
    server_->SetInternalDir(config_);
    server_->SetHooks(std::move(parts.hooks));
    thread_ = std::thread([this] { (void)server_->Start(); });
  }

  // Ends live sync and the server. A fixture whose hooks use its own
  // members calls this in its destructor, before they are gone.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (ls_) ls_->Shutdown();
    if (server_) {
      server_->Close();
      thread_.join();
    }
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  std::shared_ptr<session::File> reg(const std::string& rel, session::Provenance via = session::ViaOpen) {
    auto f = sessions_->Register(home_ + "/" + rel, via);
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message());
    return f.ok() ? *f : nullptr;
  }

  // A request on a new connection, with `extra` header lines (each ending
  // in "\r\n"). With `partial`, the server may answer before taking the
  // whole body.
  Response send(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extra = "", bool partial = false) {
    const std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host() +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
    if (partial) {
      const int fd = net::dial(server_->port());
      (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      const std::string raw = net::readResponse(fd);
      ::close(fd);
      return Response::parse(raw);
    }
    // A HEAD answer announces a length but carries no body.
    return Response::parse(method == "HEAD" ? net::exchangeHead(server_->port(), req)
                                            : net::exchange(server_->port(), req));
  }
  // As the page's own script sends it.
  Response post(const std::string& target, const std::string& body, const std::string& extra = "",
                bool partial = false) {
    return send("POST", target, body, "Sec-Fetch-Site: same-origin\r\n" + extra, partial);
  }

  // The log with the request lines still queued written out.
  std::string log() const {
    logger_->FlushQueued();
    return pageloom::testing::readFile(dir_ / "log");
  }

  pageloom::testing::TempDir dir_;
  std::string home_, config_;
  std::unique_ptr<logging::Logger> logger_;
  std::unique_ptr<session::Manager> sessions_;
  std::unique_ptr<versions::Store> store_;
  std::unique_ptr<livesync::LiveSync> ls_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace pageloom::server
