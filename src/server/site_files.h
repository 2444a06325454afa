// The site's files over GET: registered pages (with their token and
// identity put in, and a version at the first look), pages of trusted
// folders registered on the fly, and assets beneath the site's read roots,
// with the read-permission prompt for anything else, the read-only banner
// offer, conditional requests and ranges. Asset tags are remembered by the
// file's identity and times, and settled assets by their name: small ones'
// bytes, larger ones' open descriptor.
//
// Thread-safety: any thread; etagMu_, rememberedMu_ and openMu_ guard what
// follows them.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "logging/logger.h"
#include "net/http.h"
#include "pages/page_files.h"
#include "pages/page_writer.h"
#include "server/broker.h"
#include "server/hooks.h"
#include "session/manager.h"
#include "util/error.h"
#include "util/fs.h"

namespace pageloom::server {

class OpenTrust;

// An asset's tag and either its bytes (a small one) or the file kept open
// (a larger one), with the file's details when it was read: while the name
// still leads to a file of the same identity, size and times, these are its
// bytes, or that file.
struct RememberedAsset {
  struct stat st {};
  std::string etag;
  std::shared_ptr<const std::string> bytes;
  util::UniqueFd file;
};

// What a request path leads to: a registered page, or an asset opened
// beneath a read root (or found unchanged since it was remembered, and then
// not opened: `asset` is not valid).
struct FoundFile {
  std::shared_ptr<session::File> page;
  util::UniqueFd asset;
  std::shared_ptr<const RememberedAsset> remembered;
  std::string resolved;  // the asset's real path
  struct stat st {};     // the asset's details

  // The asset's open file (opened here, or kept with what was remembered);
  // -1 for remembered bytes.
  int fd() const { return asset.valid() || !remembered ? asset.get() : remembered->file.get(); }
};

class SiteFiles {
 public:
  SiteFiles(session::Manager& sessions, pages::PageFiles& files, pages::PageWriter& writer, broker& prompts,
            const Hooks& hooks, OpenTrust& banner, logging::Logger& log);

  // GET /{path...}: the page or asset the path names.
  void serve(net::ResponseWriter& w, net::Request& r);

  // Finds the file `path` names and opens it (an asset outside the site's
  // read roots only after the user allowed it). With `mayRegister`, a
  // .pageloom page of a trusted folder that is loaded as a document is
  // registered with that folder's site. False after an answer was written
  // (404, 403, or a redirect to the page's site).
  bool find(net::ResponseWriter& w, net::Request& r, const std::string& path, bool mayRegister, FoundFile& out);

 private:
  void servePage(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<session::File>& f);
  // The checks and the read prompt before an asset is opened; false when an
  // answer was written. `resolvedByCaller` is the path already resolved.
  bool openAsset(net::ResponseWriter& w, net::Request& r, const std::string& path,
                 const std::string* resolvedByCaller, FoundFile& out);
  // A regular file's answer: ETag, encoded sidecars, ranges.
  void serveAssetContent(net::ResponseWriter& w, net::Request& r, FoundFile& found);
  // The asset's ETag, remembered by the file's identity and times.
  util::Result<std::string> cachedAssetETag(int fd, const struct stat& st, const std::string* content);
  // What was remembered of the asset at `path` (a clean absolute name),
  // when the name leads to that very file still, unchanged; else null.
  std::shared_ptr<const RememberedAsset> rememberedAt(const std::string& path);
  void remember(const std::string& path, std::shared_ptr<const RememberedAsset> asset);
  using RememberedMap = std::unordered_map<std::string, std::shared_ptr<const RememberedAsset>>;
  void forgetLocked(RememberedMap::iterator it);
  // An internal path (logged) or one with a hidden component is never an asset.
  bool assetRefused(const std::string& path) const;
  bool shouldAutoRegister(const net::Request& r, const std::string& resolved);

  session::Manager& sessions_;
  pages::PageFiles& files_;
  pages::PageWriter& writer_;
  broker& prompts_;
  const Hooks& hooks_;
  OpenTrust& banner_;
  logging::Logger& log_;

  std::mutex openMu_;
  int autoRegistered_ = 0;  // guarded by openMu_: files registered on the fly, never decremented

  // ETags of assets by device, inode, size, modification and change time:
  // an asset that did not change is not read again to answer a request.
  struct etagKey {
    dev_t dev;
    ino_t ino;
    off_t size;
    uint64_t mtime, ctime;
    bool operator==(const etagKey&) const = default;
  };
  struct etagKeyHash {
    size_t operator()(const etagKey& k) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 1000003u ^ static_cast<uint64_t>(k.mtime) ^
                                   static_cast<uint64_t>(k.ctime) * 31u ^ static_cast<uint64_t>(k.size));
    }
  };
  std::shared_mutex etagMu_;
  std::unordered_map<etagKey, std::string, etagKeyHash> etags_;  // guarded by etagMu_

  // Settled assets by absolute name: a request for one that did not change
  // is answered after one look at the name, without opening the file.
  std::shared_mutex rememberedMu_;
  RememberedMap remembered_;     // guarded by rememberedMu_
  size_t rememberedBytes_ = 0;  // guarded by rememberedMu_
  size_t keptFiles_ = 0;        // guarded by rememberedMu_
};

// An If-None-Match value matches the ETag ("*", equal, or W/ and equal).
bool etagMatches(const std::string& header, const std::string& etag);
// "c<size>-<first 16 digest bytes>" in quotes, or "m<mtime ns>-<size>" above 32 MiB.
util::Result<std::string> assetETag(int fd, const struct stat& st);
// The same ETag computed from the file's bytes already in memory.
std::string assetETagOf(std::string_view content, const struct stat& st);

}  // namespace pageloom::server
