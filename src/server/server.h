// One site's HTTP server on a loopback listener the application bound:
// the guard chain (host check, request log, router, same-origin guard on
// state-changing routes), the read-permission broker and the hooks into the
// application.
//
// Thread-safety: configuration (SetInternalDir, SetSiteLabel, SetHooks,
// route) happens before Start. Start blocks on its own thread; Shutdown and
// Close may be called from any other thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "logging/logger.h"
#include "net/router.h"
#include "net/server.h"
#include "server/broker.h"
#include "server/hooks.h"
#include "session/manager.h"
#include "versions/store.h"

namespace pageloom::server {

// The live-sync service shared by every site. Its streams and watcher are
// not part of this build yet; servers accept it (or nullptr) so the shape of
// construction stays the same when they arrive.
class LiveSync;

class Server {
 public:
  static std::unique_ptr<Server> NewWithLiveSync(net::Listener listener, session::Manager* sessions,
                                                 logging::Logger* logger, versions::Store* versions, LiveSync* ls,
                                                 BrokerTimings timings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetInternalDir(const std::string& folder);
  void SetSiteLabel(const std::string& label);
  void SetHooks(Hooks hooks);

  // Adds a route; `guarded` puts the same-origin guard in front of it.
  void route(const std::string& pattern, net::Handler handler, bool guarded);

  // Logs "Server listening on 127.0.0.1:PORT" and serves until closed.
  util::Status Start();
  // Stops the broker, then the HTTP server gracefully until `deadline`.
  util::Status Shutdown(net::Clock::time_point deadline);
  // Stops the broker and closes every connection at once.
  void Close();

  int port() const { return listener_.port; }
  // Strictly inside the version store, or equal to or under the internal folder.
  bool isInternal(const std::string& path) const;

  session::Manager* sessions() const { return sessions_; }
  logging::Logger* logger() const { return logger_; }
  versions::Store* versions() const { return versions_; }
  broker& permissions() { return *broker_; }
  const Hooks& hooks() const { return hooks_; }

 private:
  Server(net::Listener listener, session::Manager* sessions, logging::Logger* logger, versions::Store* versions,
         LiveSync* ls, BrokerTimings timings);

  net::Listener listener_;
  session::Manager* const sessions_;
  logging::Logger* const logger_;
  versions::Store* const versions_;
  LiveSync* const ls_;
  std::string internalDir_;
  Hooks hooks_;
  std::unique_ptr<broker> broker_;
  net::Router router_;
  std::unique_ptr<net::HttpServer> http_;
};

}  // namespace pageloom::server
