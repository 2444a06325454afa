// One site's HTTP server on a loopback listener the application bound:
// the guard chain (host check, request log, router, same-origin guard on
// state-changing routes), the read-permission broker and the hooks into the
// application. The live-sync service is shared by every site and borrowed
// here; a server without one (nullptr) answers its routes with 404.
//
// Thread-safety: configuration (SetInternalDir, SetSiteLabel, SetHooks,
// route) happens before Start. Start blocks on its own thread; Shutdown and
// Close may be called from any other thread.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "livesync/live_sync.h"
#include "logging/logger.h"
#include "net/router.h"
#include "net/server.h"
#include "server/broker.h"
#include "server/hooks.h"
#include "session/manager.h"
#include "versions/store.h"
#include "wire/hub.h"

namespace pageloom::server {

// Who is calling a wire endpoint: a browser page (it sent Sec-Fetch-Site or
// Origin) or a local process, and whether it may.
struct wireCaller {
  bool isPage = false;
  bool allowed = false;
};
wireCaller classifyWireCaller(const net::Request& r);


class Server {
 public:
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

  session::Manager* sessions() const { return sessions_; }
  logging::Logger* logger() const { return logger_; }
  versions::Store* versions() const { return versions_; }
  broker& permissions() { return *broker_; }
  wire::wireHub& wireHub() { return *wire_; }
  const Hooks& hooks() const { return hooks_; }

 private:
  Server(net::Listener listener, session::Manager* sessions, logging::Logger* logger, versions::Store* versions,
         livesync::LiveSync* ls, BrokerTimings timings);
  void registerRoutes();

  // Page and asset serving.
  void handleServeFile(net::ResponseWriter& w, net::Request& r);
  // `mode` other than 0 answers with data extracted by `rules` instead of
  // the file (the data API).
  void serveFile(net::ResponseWriter& w, net::Request& r, const std::string& path, int mode = 0,
                 const std::string& rules = "");
  void serveRegistered(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<session::File>& f,
                       int mode = 0, const std::string& rules = "");
  // `resolved`, when given, is the request path already resolved through
  // symbolic links by the caller;
  // `opened`, when valid, is that path already opened by its own name under
  // a read root, and found not internal.
  void serveAsset(net::ResponseWriter& w, net::Request& r, const std::string& path,
                  const std::string* resolved = nullptr, int mode = 0, const std::string& rules = "",
                  util::UniqueFd opened = util::UniqueFd());
  // The checks and the read prompt before an asset is opened; false when an
  // answer was written. Sets `resolved` to the file's real path and `opened`.
  bool openAsset(net::ResponseWriter& w, net::Request& r, const std::string& path, const std::string* resolvedByCaller,
                 std::string& resolved, session::OpenedAsset& opened);
  // A regular file's answer: ETag, encoded sidecars, ranges.
  void serveAssetContent(net::ResponseWriter& w, net::Request& r, int fd, struct stat st, const std::string& resolved);
  // The asset's ETag, remembered by the file's identity and times.
  util::Result<std::string> cachedAssetETag(int fd, const struct stat& st, const std::string* content);

  // The data API: its two routes, the ?data= question page serving asks
  // first, and the JSON answer from a file's bytes.
  struct dataRequest {
    int mode = 0;
    std::string rules;
    bool handled = false;  // an error answer was written
  };
  void handleDataAPI(net::ResponseWriter& w, net::Request& r);
  dataRequest dataModeForQuery(net::ResponseWriter& w, const net::Request& r, const std::string& filePath);
  void writeExtracted(net::ResponseWriter& w, std::string_view content, int mode, const std::string& rules);
  // An internal path (logged) or one with a hidden component is never an asset.
  bool assetRefused(const std::string& path) const;
  bool shouldAutoRegister(const net::Request& r, const std::string& resolved);
  // A File of this registry to serve, or nullptr (after answering with a
  // redirect when `redirected` is set).
  std::shared_ptr<session::File> autoRegister(net::ResponseWriter& w, const std::string& path, bool& redirected);

 public:
  // The file for the request's {token}, or nullptr after answering 401.
  std::shared_ptr<session::File> lookupSession(net::ResponseWriter& w, const net::Request& r);
  // Opens a registered file, refusing one whose real location is outside
  // home, internal or hidden (refusedLocation()).
  util::Result<util::UniqueFd> openRegisteredFile(const std::string& path) const;
  util::Result<std::string> readRegisteredFile(const std::string& path) const;
  // (history key, identity newly created); the file's write lock is held.
  std::pair<std::string, bool> ensureHistoryKeyLocked(session::File& f, const std::string& content);
  // The history key for the version endpoints; the file's write lock is held.
  std::string historyKey(session::File& f);
  // The folder of a registered file that is gone still lies inside home and
  // is neither hidden nor internal, so writing the file anew stays there.
  bool folderStillSafe(const std::string& path) const;
  // The file's folder was untrusted and it was only ever reached by link.
  bool trustedWriteRevoked(const session::File& f) const;

  // Live sync. The page names its file by its own URL: an http URL of this
  // very host whose path leads to a file of this site's registry.
  std::shared_ptr<session::File> resolvePageURL(const net::Request& r, const std::string& pageURL) const;
  // Sends what the server wrote to disk to the file's saved-lane tabs.
  void broadcastDiskHTML(const std::shared_ptr<session::File>& f, std::string_view content);
  // The server itself replaced the file on disk with `content`: the hub keeps
  // the file's generation and its tabs receive the new content.
  void announceServerWrite(const std::shared_ptr<session::File>& f, std::string_view content);

 private:
  // The read-only banner and the two ways a page asks for its folder to be trusted.
  bool shouldOfferOpen(const net::Request& r, const std::string& realPath);
  void serveReadOnlyWithBanner(net::ResponseWriter& w, int fd, const std::string& realPath);
  util::Result<std::string> mintOpenNonce(const std::string& realPath);
  std::optional<std::string> redeemOpenNonce(const std::string& nonce);
  bool deniedCovers(const std::vector<std::string>& list, const std::string& path);
  void handleOpenRequest(net::ResponseWriter& w, net::Request& r);
  void handleTrustRequest(net::ResponseWriter& w, net::Request& r);

  // A registered file that could not be opened or read: 404 "not found" for a
  // refused location (logged as REFUSING PATH: ...), else 500 MESSAGE
  // (logged as FAILING PATH: error).
  void answerUnreadable(net::ResponseWriter& w, const session::File& f, const util::Error& e,
                        std::string_view refusing, std::string_view failing, const std::string& message);
  void handleSave(net::ResponseWriter& w, net::Request& r);
  // Removes save temporary files over a minute old from `folder`, at most
  // once a minute per folder: no save takes that long, so a crash left them.
  void removeOldSaveStrays(const std::string& folder);
  void handleRead(net::ResponseWriter& w, net::Request& r);
  void handleMeta(net::ResponseWriter& w, net::Request& r);
  void handleListVersions(net::ResponseWriter& w, net::Request& r);
  void handleReadVersion(net::ResponseWriter& w, net::Request& r);
  void handleRestoreVersion(net::ResponseWriter& w, net::Request& r);
  void handleLiveSyncStream(net::ResponseWriter& w, net::Request& r);
  void handleLiveSyncSave(net::ResponseWriter& w, net::Request& r);
  // Wire: the caller guard in front of its own router, the subscription
  // stream and the send endpoint.
  void registerWireRoutes();
  void handleWireSubscribe(net::ResponseWriter& w, net::Request& r);
  void handleWireSend(net::ResponseWriter& w, net::Request& r);
  // The file a wire request is about: a page's own URL, or a process's
  // absolute path inside home (not internal, not hidden) that is registered.
  std::shared_ptr<session::File> wireTarget(const net::Request& r, bool isPage, const std::string& file) const;
  std::shared_ptr<session::File> resolveWireFile(const std::string& file) const;
  // A handler attaches: the file's history gets its key, a baseline backup
  // and, when due, a prune. An unreadable file is an error; a missing one is not.
  util::Status openHistoryForHandler(const std::shared_ptr<session::File>& f);
  // The history key ("" when the file does not exist); holds the file's lock.
  util::Result<std::string> seedHandlerHistory(const std::shared_ptr<session::File>& f);

  // /_/pageloom.js: the page script, revalidated by its ETag.
  void handlePageScript(net::ResponseWriter& w, net::Request& r);

  net::Listener listener_;
  session::Manager* const sessions_;
  logging::Logger* const logger_;
  versions::Store* const versions_;
  livesync::LiveSync* const ls_;
  std::string internalDir_;
  Hooks hooks_;
  std::unique_ptr<broker> broker_;
  std::unique_ptr<wire::wireHub> wire_;
  net::Router router_;
  net::Router wireRouter_;
  std::unique_ptr<net::HttpServer> http_;

  // openMu_ guards the fields below; it is never held while a dialog shows.
  std::mutex openMu_;
  int autoRegistered_ = 0;  // files registered on the fly, never decremented
  struct openNonce {
    std::string realPath;
    std::chrono::steady_clock::time_point expires;
  };
  std::unordered_map<std::string, openNonce> openNonces_;  // banner offers, single use
  std::vector<std::string> openDenied_;   // folders whose banner request the user denied
  std::vector<std::string> trustDenied_;  // folders whose trust request the user denied

  // ETags of assets by device, inode, size, modification and change time:
  // an asset that did not change is not read again to answer a request.
  struct etagKey {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime, ctime;
    bool operator==(const etagKey&) const = default;
  };
  struct etagKeyHash {
    size_t operator()(const etagKey& k) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 1000003u ^ static_cast<uint64_t>(k.mtime) ^
                                   static_cast<uint64_t>(k.ctime) * 31u ^ static_cast<uint64_t>(k.size));
    }
  };
  std::mutex strayMu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> strayChecked_;  // guarded by strayMu_
  std::shared_mutex etagMu_;
  std::unordered_map<etagKey, std::string, etagKeyHash> etags_;
};

// The file part of a URL path that may continue past the file name
// ("notes.pageloom/items/3" gives "notes.pageloom").
std::string extractFilePath(const std::string& path);
// An If-None-Match value matches the ETag ("*", equal, or W/ and equal).
bool etagMatches(const std::string& header, const std::string& etag);
// "c<size>-<first 16 digest bytes>" in quotes, or "m<mtime ns>-<size>" above 32 MiB.
util::Result<std::string> assetETag(int fd, const struct stat& st);
// The same ETag computed from the file's bytes already in memory.
std::string assetETagOf(std::string_view content, const struct stat& st);

// The bar a read-only page shows at the bottom of the window, offering to
// trust its folder with the single-use `nonce`.
std::string bannerBlock(const std::string& nonce);

}  // namespace pageloom::server
