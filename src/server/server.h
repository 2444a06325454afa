// One site's HTTP server on a loopback listener the application bound: the
// guard chain (host check, request log, router, same-origin guard on
// state-changing routes) in front of the route groups (site files, token
// endpoints, pages saved at their own URL, the history view, data, live
// sync, wire, open and trust requests), the
// read-permission broker and the hooks into the application. The live-sync
// service is shared by every site and borrowed here; a server without one
// (nullptr) answers its routes with 404.
//
// Thread-safety: configuration (SetInternalDir, SetSiteLabel, SetHooks,
// route) happens before Start. Start blocks on its own thread; Shutdown and
// Close may be called from any other thread.
#pragma once

#include <memory>
#include <string>

#include "livesync/live_sync.h"
#include "logging/logger.h"
#include "net/router.h"
#include "net/server.h"
#include "pages/page_files.h"
#include "pages/page_writer.h"
#include "server/broker.h"
#include "server/hooks.h"
#include "session/manager.h"
#include "versions/store.h"
#include "wire/hub.h"

namespace pageloom::server {

class DataRoutes;
class HistoryRoutes;
class LiveSyncRoutes;
class OpenTrust;
class PutRoutes;
class SiteFiles;
class TokenRoutes;
class WireRoutes;

class Server {
 public:
  // `logger` may be null (nothing is logged), so may `versions` (no
  // histories) and `ls` (no live sync).
  static std::unique_ptr<Server> NewWithLiveSync(net::Listener listener, session::Manager* sessions,
                                                 logging::Logger* logger, versions::Store* versions,
                                                 livesync::LiveSync* ls, BrokerTimings timings = {});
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
  // Stops the broker and the wire hub, then the HTTP server gracefully
  // until `deadline`.
  util::Status Shutdown(net::Clock::time_point deadline);
  // Stops the broker and the wire hub and closes every connection at once.
  void Close();

  int port() const { return listener_.port; }
  // Runs once per accepted connection, before it is served (the site arms
  // itself on the first one). Set before Start.
  void setOnAccept(std::function<void()> fn) { http_->setOnAccept(std::move(fn)); }
  // Closes the listening socket; call after Shutdown or Close.
  void closeListener() { listener_.fd.reset(); }
  // Strictly inside the version store, or equal to or under the internal folder.
  bool isInternal(const std::string& path) const;

  wire::wireHub& wireHub() { return *wire_; }

 private:
  Server(net::Listener listener, session::Manager* sessions, logging::Logger* logger, versions::Store* versions,
         livesync::LiveSync* ls, BrokerTimings timings);
  void registerRoutes();
  // The server wrote `content` to the page: the hub keeps the page's
  // generation and its tabs receive the new content.
  void announceServerWrite(const std::shared_ptr<session::File>& f, std::string_view content);

  net::Listener listener_;
  session::Manager& sessions_;
  logging::Logger& log_;
  versions::Store* const versions_;
  livesync::LiveSync* const ls_;
  std::string internalDir_;
  Hooks hooks_;
  std::unique_ptr<broker> broker_;
  std::unique_ptr<wire::wireHub> wire_;
  pages::PageFiles files_;
  pages::PageWriter writer_;
  // The route groups, each with what it uses.
  std::unique_ptr<OpenTrust> openTrust_;
  std::unique_ptr<SiteFiles> siteFiles_;
  std::unique_ptr<TokenRoutes> tokens_;
  std::unique_ptr<PutRoutes> puts_;
  std::unique_ptr<HistoryRoutes> history_;
  std::unique_ptr<DataRoutes> data_;
  std::unique_ptr<LiveSyncRoutes> liveSync_;
  std::unique_ptr<WireRoutes> wireRoutes_;
  net::Router router_;
  std::unique_ptr<net::HttpServer> http_;
};

}  // namespace pageloom::server
