/*
 * Assembles one site's server and ties its parts together. A request gets its resource-policy
 * header, then passes the host check, the request log and the router, where a guarded route adds
 * the same-origin check before its route group answers. The groups share one session manager, one
 * set of page files, one page writer and one log, and pages the server writes are announced to
 * live sync through the writer's listener. Settings are plain members that request handlers read
 * without a lock, so they have to be in place before Start.
 */
#include "server/server.h"

#include "htmlutil/markers.h"
#include "net/static_content.h"
#include "server/data_routes.h"
#include "server/history_routes.h"
#include "server/livesync_routes.h"
#include "server/open_trust.h"
#include "server/page_script.h"
#include "server/put_routes.h"
#include "server/security.h"
#include "server/site_files.h"
#include "server/token_routes.h"
#include "server/wire_routes.h"
#include "session/path_rules.h"
#include "util/sha256.h"

namespace pageloom::server {
namespace {

// /_/pageloom.js: the page script, revalidated by its ETag.
void servePageScript(net::ResponseWriter& w, net::Request& r) {
  // Computed once, on the first request, since the script is constant. The 32 hex digits are the
  // first 16 bytes of the digest, and the quotes are part of an ETag's syntax.
  static const std::string etag = "\"" + util::sha256Hex(kPageScript).substr(0, 32) + "\"";
  w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("ETag", etag);
  // No modification time is given, which leaves the ETag as the validator.
  net::ServeContent(w, r, "pageloom.js", std::nullopt, net::ContentSource::fromString(std::string(kPageScript)));
}

}  // namespace

// The constructor is private, out of reach of std::make_unique, hence the plain new. The listener
// is taken over; the pointers are borrowed and must outlive the server.
std::unique_ptr<Server> Server::NewWithLiveSync(net::Listener listener, session::Manager* sessions,
                                                logging::Logger* logger, versions::Store* versions,
                                                livesync::LiveSync* ls, BrokerTimings timings) {
  return std::unique_ptr<Server>(new Server(std::move(listener), sessions, logger, versions, ls, timings));
}

// sessions must not be null, as it is dereferenced at once; a null logger is replaced by the
// discarding one, so later code logs without asking. Initializers run in the order the members are
// declared, which puts files_ before the writer_ that uses it. The callbacks capture this and look
// up versions_, internalDir_ and ls_ when called, so an internal folder set after construction
// still counts.
Server::Server(net::Listener listener, session::Manager* sessions, logging::Logger* logger,
               versions::Store* versions, livesync::LiveSync* ls, BrokerTimings timings)
    : listener_(std::move(listener)),
      sessions_(*sessions),
      log_(logger != nullptr ? *logger : logging::Logger::Discard()),
      versions_(versions),
      ls_(ls),
      broker_(std::make_unique<broker>(sessions, &log_, nullptr, timings)),
      wire_(std::make_unique<wire::wireHub>()),
      files_(sessions->HomeDir(), [this](const std::string& path) { return isInternal(path); }, versions, log_),
      writer_(files_, versions, log_,
              pages::Listener{[this](const std::shared_ptr<session::File>& f,
                                     std::string_view content) { announceServerWrite(f, content); },
                              [this](const std::shared_ptr<session::File>& f, const std::string& text) {
                                if (ls_ != nullptr) ls_->coord().notifyWarning(f, text);
                              }}) {
  // Order matters: SiteFiles takes the OpenTrust object and DataRoutes takes SiteFiles. hooks_ is
  // still empty here, so a group that copied it would miss what SetHooks assigns later.
  openTrust_ = std::make_unique<OpenTrust>(sessions_, hooks_, *broker_, log_);
  siteFiles_ = std::make_unique<SiteFiles>(sessions_, files_, writer_, *broker_, hooks_, *openTrust_, log_);
  tokens_ = std::make_unique<TokenRoutes>(sessions_, files_, writer_, versions_, log_);
  puts_ = std::make_unique<PutRoutes>(sessions_, files_, writer_, hooks_, log_);
  history_ = std::make_unique<HistoryRoutes>(sessions_, files_, versions_, log_);
  data_ = std::make_unique<DataRoutes>(*siteFiles_, files_, log_);
  liveSync_ = std::make_unique<LiveSyncRoutes>(sessions_, ls_, log_);
  wireRoutes_ = std::make_unique<WireRoutes>(sessions_, files_, writer_, *wire_, ls_, log_);
  // The routes capture raw pointers to the groups, so all groups must exist by now.
  registerRoutes();
  net::ServerOptions opts;  // 10 s header, 60 s read, 60 s write, 120 s idle
  // The request log's lines are written once the workers run out of work,
  // several in one append, rather than two writes on every request's way.
  opts.beforeWait = [log = &log_] { log->TryFlushQueued(); };
  // Every answer is for this origin's own pages only: the browser refuses
  // to hand it to a page of another port that includes it as a script,
  // stylesheet or image.
  net::Handler chain = HostValidationMiddleware(listener_.port, loggingMiddleware(log_, router_.handler()));
  http_ = std::make_unique<net::HttpServer>(
      [chain = std::move(chain)](net::ResponseWriter& w, net::Request& r) {
        // Set before the chain runs, so that refusals by the host check carry it too and no
        // handler has sent its head yet.
        w.Header().Set("Cross-Origin-Resource-Policy", "same-origin");
        chain(w, r);
      },
      opts);
  http_->setOnForeignPeer([this](uid_t uid) { log_.Printf("Refusing a connection from another user (uid {})", uid); });
}

// Closing comes before any member is destroyed. http_ is declared last and so goes first, while
// the router and the groups its handlers point to still exist.
Server::~Server() { Close(); }

void Server::SetInternalDir(const std::string& folder) { internalDir_ = folder; }
void Server::SetSiteLabel(const std::string& label) { broker_->setLabel(label); }

// The argument is empty of use after the move, so the rest reads hooks_. Without a Confirm hook
// the broker keeps the one it has, whereas the trust hooks are passed on even when empty.
void Server::SetHooks(Hooks hooks) {
  hooks_ = std::move(hooks);
  if (hooks_.Confirm) broker_->setConfirm(hooks_.Confirm);
  broker_->setTrust(hooks_.TrustFolder, hooks_.MayTrustFolder);
}

// The guard wraps the handler inside the router, so its refusals pass through the request log.
void Server::route(const std::string& pattern, net::Handler handler, bool guarded) {
  router_.Handle(pattern, guarded ? sameOrigin(std::move(handler)) : std::move(handler));
}

util::Status Server::Start() {
  log_.Printf("Server listening on 127.0.0.1:{}", listener_.port);
  // Only the descriptor's number is handed over; listener_ keeps ownership until closeListener or
  // destruction.
  return http_->Serve(listener_.fd.get());
}

// The broker stops first because a request may be waiting in it for the user's answer, and would
// otherwise hold up the graceful stop until the deadline.
util::Status Server::Shutdown(net::Clock::time_point deadline) {
  broker_->shutdown();
  wire_->shutdown();
  return http_->Shutdown(deadline);
}

// Must bear being called more than once: the destructor calls it again after an explicit Close.
void Server::Close() {
  broker_->shutdown();
  wire_->shutdown();
  http_->Close();
}

// The store is asked even when no internal folder is set. With the folder /a/config, that path and
// /a/config/x are internal, but /a/configs is not.
bool Server::isInternal(const std::string& path) const {
  if (versions_ != nullptr && versions_->holds(path)) return true;
  return !internalDir_.empty() && session::EqualOrUnder(path, internalDir_);
}

// Reached through the page writer's listener. The hub accepts the replacement before the tabs are
// sent the new content.
void Server::announceServerWrite(const std::shared_ptr<session::File>& f, std::string_view content) {
  if (ls_ == nullptr) return;
  ls_->hub().acceptServerReplacement(f->AbsPath);
  // What the page writer wrote never holds a token (saves and restores
  // take it out first).
  ls_->coord().broadcastSaved(f, content, "file-system");
}

void Server::registerRoutes() {
  // Turns a group's member function into a handler. It captures the group's raw pointer by value,
  // so the handler is valid as long as this server owns the group.
  const auto to = []<class Group>(Group* group, void (Group::*h)(net::ResponseWriter&, net::Request&)) {
    return [group, h](net::ResponseWriter& w, net::Request& r) { (group->*h)(w, r); };
  };
  // The last argument of each call below says whether the same-origin guard is put in front. A
  // guarded route answers 403 to a client that sends no Sec-Fetch-Site, such as a command-line
  // tool.
  TokenRoutes* tokens = tokens_.get();
  route("GET /_/read/{token}", to(tokens, &TokenRoutes::read), false);
  route("POST /_/save/{token}", to(tokens, &TokenRoutes::save), true);
  route("GET /_/meta/{token}", to(tokens, &TokenRoutes::meta), false);
  route("GET /_/versions/{token}", to(tokens, &TokenRoutes::listVersions), false);
  route("GET /_/version/{token}/{name}", to(tokens, &TokenRoutes::readVersion), false);
  route("POST /_/restore/{token}/{name}", to(tokens, &TokenRoutes::restore), true);
  route("GET /_/history/{token}", to(history_.get(), &HistoryRoutes::page), false);
  route("GET /_/history.js", to(history_.get(), &HistoryRoutes::script), false);
  // Same answer as the version route but with the preview headers, which must be set before
  // readVersion sends the head.
  route("GET /_/preview/{token}/{name}", [tokens](net::ResponseWriter& w, net::Request& r) {
    previewHeaders(w);
    tokens->readVersion(w, r);
  }, false);
  route("GET /_/diff/{token}", to(history_.get(), &HistoryRoutes::diff), false);
  // Guarded although it is a GET, unlike the other GET routes here.
  route("GET /_/live-sync/stream", to(liveSync_.get(), &LiveSyncRoutes::stream), true);
  route("POST /_/live-sync/save", to(liveSync_.get(), &LiveSyncRoutes::relay), true);
  route("POST /_/open-request", to(openTrust_.get(), &OpenTrust::handleOpenRequest), true);
  route("POST /_/workspace-request/{token}", to(openTrust_.get(), &OpenTrust::handleTrustRequest), true);
  route("GET /_/api", to(data_.get(), &DataRoutes::handleAPI), false);
  route("GET /_/api/{path...}", to(data_.get(), &DataRoutes::handleAPI), false);
  route("GET /_/wire/", to(wireRoutes_.get(), &WireRoutes::handle), false);
  route("POST /_/wire/", to(wireRoutes_.get(), &WireRoutes::handle), false);
  route("GET /_/pageloom.js", servePageScript, false);
  route("OPTIONS /{path...}", to(puts_.get(), &PutRoutes::options), true);
  route("PUT /{path...}", to(puts_.get(), &PutRoutes::put), true);
  // Takes the GET paths that no more specific route claims. The data routes are asked first; false
  // from answerQuery means the request is still unanswered and the file is served.
  route("GET /{path...}", [this](net::ResponseWriter& w, net::Request& r) {
    if (!data_->answerQuery(w, r)) siteFiles_->serve(w, r);
  }, false);
}

}  // namespace pageloom::server
