#include "server/server.h"

#include "net/static_content.h"
#include "server/page_script.h"
#include "server/security.h"
#include "util/sha256.h"
#include "session/path_rules.h"

namespace pageloom::server {

std::unique_ptr<Server> Server::NewWithLiveSync(net::Listener listener, session::Manager* sessions,
                                                logging::Logger* logger, versions::Store* versions,
                                                livesync::LiveSync* ls, BrokerTimings timings) {
  return std::unique_ptr<Server>(new Server(std::move(listener), sessions, logger, versions, ls, timings));
}

Server::Server(net::Listener listener, session::Manager* sessions, logging::Logger* logger,
               versions::Store* versions, livesync::LiveSync* ls, BrokerTimings timings)
    : listener_(std::move(listener)),
      sessions_(sessions),
      logger_(logger),
      versions_(versions),
      ls_(ls),
      broker_(std::make_unique<broker>(sessions, logger, nullptr, timings)),
      wire_(std::make_unique<wire::wireHub>()) {
  registerRoutes();
  net::ServerOptions opts;  // 10 s header, 60 s read, 60 s write, 120 s idle
  // Every answer is for this origin's own pages only: the browser refuses
  // to hand it to a page of another port that includes it as a script,
  // stylesheet or image.
  net::Handler chain = HostValidationMiddleware(listener_.port, loggingMiddleware(logger_, router_.handler()));
  http_ = std::make_unique<net::HttpServer>(
      [chain = std::move(chain)](net::ResponseWriter& w, net::Request& r) {
        w.Header().Set("Cross-Origin-Resource-Policy", "same-origin");
        chain(w, r);
      },
      opts);
  http_->setOnForeignPeer([logger = logger_](uid_t uid) {
    if (logger != nullptr) logger->Printf("Refusing a connection from another user (uid {})", uid);
  });
}

Server::~Server() { Close(); }

void Server::SetInternalDir(const std::string& folder) { internalDir_ = folder; }
void Server::SetSiteLabel(const std::string& label) { broker_->setLabel(label); }

void Server::SetHooks(Hooks hooks) {
  hooks_ = std::move(hooks);
  if (hooks_.Confirm) broker_->setConfirm(hooks_.Confirm);
  broker_->setTrust(hooks_.TrustFolder, hooks_.MayTrustFolder);
}

void Server::route(const std::string& pattern, net::Handler handler, bool guarded) {
  router_.Handle(pattern, guarded ? sameOrigin(std::move(handler)) : std::move(handler));
}

util::Status Server::Start() {
  if (logger_ != nullptr) logger_->Printf("Server listening on 127.0.0.1:{}", listener_.port);
  return http_->Serve(listener_.fd.get());
}

util::Status Server::Shutdown(net::Clock::time_point deadline) {
  broker_->shutdown();
  wire_->shutdown();
  return http_->Shutdown(deadline);
}

void Server::Close() {
  broker_->shutdown();
  wire_->shutdown();
  http_->Close();
}

bool Server::isInternal(const std::string& path) const {
  if (versions_ != nullptr && versions_->holds(path)) return true;
  return !internalDir_.empty() && session::EqualOrUnder(path, internalDir_);
}

void Server::registerRoutes() {
  const auto bind = [this](void (Server::*h)(net::ResponseWriter&, net::Request&)) {
    return [this, h](net::ResponseWriter& w, net::Request& r) { (this->*h)(w, r); };
  };
  route("GET /_/read/{token}", bind(&Server::handleRead), false);
  route("POST /_/save/{token}", bind(&Server::handleSave), true);
  route("GET /_/meta/{token}", bind(&Server::handleMeta), false);
  route("GET /_/versions/{token}", bind(&Server::handleListVersions), false);
  route("GET /_/version/{token}/{name}", bind(&Server::handleReadVersion), false);
  route("POST /_/restore/{token}/{name}", bind(&Server::handleRestoreVersion), true);
  route("GET /_/live-sync/stream", bind(&Server::handleLiveSyncStream), true);
  route("POST /_/live-sync/save", bind(&Server::handleLiveSyncSave), true);
  route("POST /_/open-request", bind(&Server::handleOpenRequest), true);
  route("POST /_/workspace-request/{token}", bind(&Server::handleTrustRequest), true);
  route("GET /_/api", bind(&Server::handleDataAPI), false);
  route("GET /_/api/{path...}", bind(&Server::handleDataAPI), false);
  registerWireRoutes();
  route("GET /_/pageloom.js", bind(&Server::handlePageScript), false);
  route("GET /{path...}", bind(&Server::handleServeFile), false);
}

void Server::handlePageScript(net::ResponseWriter& w, net::Request& r) {
  static const std::string etag = "\"" + util::sha256Hex(kPageScript).substr(0, 32) + "\"";
  w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("ETag", etag);
  net::ServeContent(w, r, "pageloom.js", std::nullopt, net::ContentSource::fromString(std::string(kPageScript)));
}

}  // namespace pageloom::server
