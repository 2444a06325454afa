// Page and asset serving, save, read and metadata.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <simdjson.h>

#include "htmlutil/markers.h"
#include "net/sniff.h"
#include "net/static_content.h"
#include "platform/anchor.h"
#include "server/responses.h"
#include "server/security.h"
#include "server/server.h"
#include "session/path_rules.h"
#include "util/durable.h"
#include "util/fs.h"
#include "util/json_writer.h"
#include "util/sha256.h"
#include "util/strays.h"
#include "util/strings.h"
#include "util/time_format.h"

namespace pageloom::server {
namespace {

// Serves pages and assets and answers saves, reads and metadata requests for registered pages. A
// page request goes from handleServeFile to serveFile, which resolves the path and hands it to
// serveRegistered for a registered file or to serveAsset otherwise; both turn to writeExtracted
// when a data mode is set. handleSave, handleRead and handleMeta start from a session token
// instead. Registered files are opened through one check on where the descriptor really leads, and
// a file's writeMutex keeps its history key, recorded digest and disk content in step between
// serving and saving.
constexpr std::string_view kRefusedLocation = "registered file resolves to a refused location";
constexpr size_t kMaxAutoRegistered = 256;
// 32 MiB. Up to and including this size the tag comes from the content, above it from modification
// time and size.
constexpr int64_t kContentETagLimit = 33554432;
// Assets up to this size are read into memory and leave in one write with
// their head; larger ones are sent from the file.
constexpr off_t kSmallAsset = 64 * 1024;
constexpr size_t kETagCacheEntries = 4096;

// The refusal is recognised by its text, so openRegisteredFile must build its error from this same
// constant. A reworded message would count as a plain read failure and give 500 instead of 404.
bool isRefused(const util::Error& e) { return e.message() == kRefusedLocation; }

bool hasExtensionFold(std::string_view name, std::string_view ext) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && util::toLower(name.substr(dot)) == ext;
}

// Sec-Fetch-Dest absent or "document": a top-level page load.
bool isDocumentLoad(const net::Request& r) {
  return !r.header.Has("Sec-Fetch-Dest") || r.header.Get("Sec-Fetch-Dest") == "document";
}

void notFound(net::ResponseWriter& w) { net::Error(w, "Not Found", 404); }

// A subresource fetch (not a navigation) that the browser says did not come
// from this origin.
bool foreignSubresource(const net::Request& r) {
  // Both headers are needed to judge: same-site with no-cors is foreign, same-site with navigate
  // is not, and a request without either header is not treated as foreign.
  const std::string site = r.header.Get("Sec-Fetch-Site");
  const std::string mode = r.header.Get("Sec-Fetch-Mode");
  return !site.empty() && site != "same-origin" && !mode.empty() && mode != "navigate";
}

void write403(net::ResponseWriter& w) {
  net::Headers& h = w.Header();
  h.Set("Content-Type", "application/problem+json");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-PageLoom-Error", "read-access-required");
  w.WriteHeader(403);
  w.Write(
      "{\"type\":\"about:blank\",\"title\":\"Read access required\",\"status\":403,"
      "\"detail\":\"This page requested a file outside its permitted folder; access was not granted.\"}");
}

}  // namespace

// Cuts what follows a page's file name, so that a page can own the paths beneath it. In
// site/notes.html/items/3 the extension starts at 10 and ends at 15, before a slash, which gives
// site/notes.html. A path without such an extension comes back whole.
std::string extractFilePath(const std::string& path) {
  // The extensions are ASCII: folding ASCII letters alone keeps every offset
  // in `path` where it was.
  const auto findFold = [&](std::string_view ext) -> size_t {
    // Every extension starts with a dot: only dots are looked at.
    for (size_t at = path.find('.'); at != std::string::npos && at + ext.size() <= path.size();
         at = path.find('.', at + 1)) {
      if (net::equalFoldASCII(std::string_view(path).substr(at, ext.size()), ext)) return at;
    }
    return std::string::npos;
  };
  for (std::string_view ext : {std::string_view(".pageloom"), std::string_view(".html")}) {
    const size_t at = findFold(ext);
    if (at == std::string::npos) continue;
    const size_t end = at + ext.size();
    if (end == path.size()) return path;
    if (path[end] == '/') return path.substr(0, end);
  }
  return path;
}

// Compares a comma-separated list weakly: for the tag "c5-ab" the list "x", W/"c5-ab" matches, and
// * matches whatever the tag is. An empty header never matches.
bool etagMatches(const std::string& header, const std::string& etag) {
  if (header.empty()) return false;
  size_t start = 0;
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    if (comma == std::string::npos) comma = header.size();
    const std::string_view item = util::trimSpace(std::string_view(header).substr(start, comma - start));
    if (item == "*" || item == etag) return true;
    if (util::startsWith(item, "W/") && item.substr(2) == etag) return true;
    start = comma + 1;
  }
  return false;
}

// A file of 18 bytes gets c12- and 32 hex digits, the first 16 bytes of its SHA-256. A file above
// the limit gets m with its time in nanoseconds and its size, which avoids reading it; the leading
// letter keeps the two kinds apart.
util::Result<std::string> assetETag(int fd, const struct stat& st) {
  if (st.st_size > kContentETagLimit) {
    const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return fmt::format("\"m{:x}-{:x}\"", ns, static_cast<int64_t>(st.st_size));
  }
  util::Sha256 h;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    // pread leaves the descriptor's own offset alone and continues from off, so earlier reads do
    // not affect the hash.
    const ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Error::fromErrno("read");
    }
    if (n == 0) break;
    h.update(std::string_view(buf, static_cast<size_t>(n)));
    off += n;
  }
  const auto digest = h.finish();
  return fmt::format("\"c{:x}-{}\"", static_cast<int64_t>(st.st_size),
                     util::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16)));
}

// Must give the same text as assetETag for the same bytes and size, or a client's stored tag would
// stop matching when the content comes from memory.
std::string assetETagOf(std::string_view content, const struct stat& st) {
  util::Sha256 h;
  h.update(content);
  const auto digest = h.finish();
  return fmt::format("\"c{:x}-{}\"", static_cast<int64_t>(st.st_size),
                     util::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16)));
}

// The key holds device, inode, size and both times, so a file replaced under the same name is not
// given the old one's tag. Hashing runs without the lock: two threads may repeat the work, but
// neither blocks the cache meanwhile.
util::Result<std::string> Server::cachedAssetETag(int fd, const struct stat& st, const std::string* content) {
  const auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  const etagKey key{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  {
    std::shared_lock lock(etagMu_);
    if (auto it = etags_.find(key); it != etags_.end()) return it->second;
  }
  util::Result<std::string> etag = content != nullptr ? util::Result<std::string>(assetETagOf(*content, st))
                                                      : assetETag(fd, st);
  if (!etag.ok()) return etag;
  // File times are coarse: a file changed in the last second could change
  // again without its times moving, so only a settled file's tag is kept.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (ns(now) - key.ctime > 1'000'000'000 && ns(now) - key.mtime > 1'000'000'000) {
    std::unique_lock lock(etagMu_);
    if (etags_.size() >= kETagCacheEntries) etags_.clear();
    etags_.emplace(key, *etag);
  }
  return etag;
}

// On null the 401 has already been written, so callers just return.
std::shared_ptr<session::File> Server::lookupSession(net::ResponseWriter& w, const net::Request& r) {
  auto f = sessions_->Lookup(r.PathValue("token"));
  if (!f) writeError(w, 401, "invalid token");
  return f;
}

// Opens first and then checks where the descriptor leads, so the file that was checked is the one
// that is read even if the name is switched in between. The target must lie in the home folder,
// must not be internal and must have no hidden component.
util::Result<util::UniqueFd> Server::openRegisteredFile(const std::string& path) const {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return util::Error::fromErrno("open " + path);
  auto real = platform::RealPath(fd.get());
  if (!real.ok()) return std::move(real).error();
  const std::string cleaned = util::cleanPath(*real);
  const std::string& home = sessions_->HomeDir();
  if (!session::ContainWithinHome(home, cleaned).second || isInternal(cleaned) ||
      session::HasHiddenComponent(home, cleaned)) {
    return util::Error(std::string(kRefusedLocation), util::ErrorKind::Permission);
  }
  return fd;
}

util::Result<std::string> Server::readRegisteredFile(const std::string& path) const {
  ASSIGN_OR_RETURN(util::UniqueFd fd, openRegisteredFile(path));
  return util::ReadAll(fd.get(), path);
}

// Looks at the folder and not the file, because a missing file has no real path to judge and a
// save may still create it.
bool Server::folderStillSafe(const std::string& path) const {
  auto real = util::resolveSymlinks(util::dirName(path));
  if (!real.ok()) return true;  // a missing folder: the write fails by itself
  const std::string& home = sessions_->HomeDir();
  return session::ContainWithinHome(home, *real).second && !isInternal(*real) &&
         !session::HasHiddenComponent(home, *real);
}

// The caller must hold the file's writeMutex. A key that is already set is returned with false, so
// a fresh identity is reported only by the call that sets it. A .pageloom file gets an id: key;
// other files, and one whose identity cannot be resolved, get a key from path and content.
std::pair<std::string, bool> Server::ensureHistoryKeyLocked(session::File& f, const std::string& content) {
  if (!f.HistoryKey().empty()) return {f.HistoryKey(), false};
  if (hasExtensionFold(f.Name, ".pageloom") && versions_ != nullptr) {
    auto id = versions_->ResolveIdentity(f.AbsPath, htmlutil::ReadPageLoomID(content));
    if (id.ok()) {
      f.SetHistoryKey("id:" + id->identity);
      return {f.HistoryKey(), id->fresh};
    }
    if (logger_ != nullptr) logger_->Printf("Could not resolve identity for {}: {}", f.RelPath, id.error().message());
  }
  f.SetHistoryKey(versions::Key(f.AbsPath, content));
  return {f.HistoryKey(), false};
}

std::string Server::historyKey(session::File& f) {
  if (!f.HistoryKey().empty()) return f.HistoryKey();
  auto content = util::readFile(f.AbsPath);
  // The key for an unreadable file is returned but not stored, so a later call can still settle on
  // one from the real content.
  if (!content.ok()) return versions::Key(f.AbsPath, "");
  f.SetHistoryKey(versions::Key(f.AbsPath, *content));
  return f.HistoryKey();
}

// Via is a set of bits. A file with ViaLink but without ViaOpen may be written only while
// TrustedCovers accepts its path; with ViaOpen set as well, the link no longer matters.
bool Server::trustedWriteRevoked(const session::File& f) const {
  const session::Provenance via = sessions_->Via(f.AbsPath);
  return (via & session::ViaLink) != 0 && (via & session::ViaOpen) == 0 && !sessions_->TrustedCovers(f.AbsPath);
}

void Server::handleServeFile(net::ResponseWriter& w, net::Request& r) {
  const std::string path = r.PathValue("path");
  const dataRequest data = dataModeForQuery(w, r, extractFilePath(path));
  if (data.handled) return;
  serveFile(w, r, path, data.mode, data.rules);
}

// Tries a registered file, then a registration made on the spot, then an asset. Invalid and
// internal paths both get a plain 404, with the reason only in the log. Mode 0 is normal serving;
// any other mode ends the same lookup in extraction.
void Server::serveFile(net::ResponseWriter& w, net::Request& r, const std::string& path, int mode,
                       const std::string& rules) {
  const std::string filePath = extractFilePath(path);
  auto abs = ValidatePath(filePath, sessions_->HomeDir());
  if (!abs.ok()) {
    if (logger_ != nullptr) logger_->Printf("Invalid path {}: {}", util::quote(path), abs.error().message());
    notFound(w);
    return;
  }
  if (isInternal(*abs)) {
    if (logger_ != nullptr) logger_->Printf("Denying request for internal path {}", *abs);
    notFound(w);
    return;
  }
  // A name beneath a read root that opens with no symbolic link on the way
  // is already resolved: it needs no walk through the links, and the asset
  // is served from what was opened here.
  const bool sameName = filePath == path;
  session::OpenedAsset opened;
  util::Result<std::string> resolved = util::Error("not resolved");
  if (sameName) {
    opened = sessions_->OpenAsset(*abs, /*noSymlinks=*/true);
    if (opened.covered && !opened.error) resolved = *abs;
  }
  if (!resolved.ok()) {
    // Drops an uncovered or failed open so that its descriptor is not handed on. The fallback
    // follows links and may still lead to a registered file.
    opened = {};
    resolved = util::resolveSymlinks(*abs);
  }
  if (resolved.ok()) {
    // A registered file that was replaced by a link is still found under its
    // own path, so that serving it notices where it now leads.
    auto f = sessions_->LookupByPath(*resolved);
    if (!f && *resolved != *abs) f = sessions_->LookupByPath(*abs);
    if (f) {
      serveRegistered(w, r, f, mode, rules);
      return;
    }
    if (mode == 0 && shouldAutoRegister(r, *resolved)) {
      bool redirected = false;
      if (auto f = autoRegister(w, *resolved, redirected)) {
        serveRegistered(w, r, f);
        return;
      }
      // The redirect is already written. Null without it means that there was no route, and the
      // file goes on as an asset.
      if (redirected) return;
    }
  }
  // The asset path resolves the same name again unless it was done here.
  serveAsset(w, r, path, resolved.ok() && sameName ? &*resolved : nullptr, mode, rules, std::move(opened.file));
}

// The other tests come before the lock because the last step uses up a slot: the count rises
// whenever this returns true, whether or not autoRegister then succeeds. After 256 such results,
// further pages are served as assets.
bool Server::shouldAutoRegister(const net::Request& r, const std::string& resolved) {
  if (!hooks_.Route) return false;
  if (!hasExtensionFold(util::baseName(resolved), ".pageloom")) return false;
  if (!isDocumentLoad(r)) return false;
  if (!hooks_.TrustedCovers || !hooks_.TrustedCovers(resolved)) return false;
  if (session::HasHiddenComponent(sessions_->HomeDir(), resolved) || isInternal(resolved)) return false;
  std::lock_guard lock(openMu_);
  if (autoRegistered_ >= static_cast<int>(kMaxAutoRegistered)) return false;
  ++autoRegistered_;
  return true;
}

// Returns the file if the path is registered once Route has run, null with redirected set after a
// 302 to the routed address, or null alone when there is no route and nothing was written.
std::shared_ptr<session::File> Server::autoRegister(net::ResponseWriter& w, const std::string& path,
                                                    bool& redirected) {
  auto [url, ok] = hooks_.Route(path);
  if (!ok) return nullptr;
  if (auto f = sessions_->LookupByPath(path)) return f;
  w.Header().Set("Location", url);
  w.WriteHeader(302);
  redirected = true;
  return nullptr;
}

// Reads, notes and snapshots the page under its writeMutex, so that no save can land between the
// read and the recorded digest. The answer is written after the lock is released, so a slow client
// does not hold up a save.
void Server::serveRegistered(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<session::File>& f,
                             int mode, const std::string& rules) {
  std::string content;
  std::string pruneKey;
  {
    std::unique_lock lock(f->writeMutex());
    auto read = readRegisteredFile(f->AbsPath);
    if (!read.ok()) {
      lock.unlock();
      if (isRefused(read.error())) {
        if (logger_ != nullptr) logger_->Printf("Refusing to serve {}: resolves to a protected location", f->AbsPath);
        notFound(w);
      } else {
        if (logger_ != nullptr) logger_->Printf("Error reading {}: {}", f->AbsPath, read.error().message());
        net::Error(w, "Internal Server Error", 500);
      }
      return;
    }
    content = std::move(*read);
    // Extraction works on the text as read: no identity is added, no snapshot is taken, and the
    // token is injected only further down, after this branch has returned.
    if (mode != 0) {
      lock.unlock();
      writeExtracted(w, content, mode, rules);
      return;
    }
    const bool observed = f->Observed();
    // The digest of what is on disk, before the identity goes in: a save
    // compares against the disk, and a fresh identity is not there yet.
    const std::string diskDigest = observed ? std::string() : versions::Hash(content);
    // Gets the content as read, so that an identity already in the page can be used. The identity
    // then goes into the copy that is served and backed up; the file on disk is not changed here.
    const auto [key, fresh] = ensureHistoryKeyLocked(*f, content);
    if (auto [id, isID] = versions::IDFromKey(key); isID) content = htmlutil::SetPageLoomID(content, id);
    if (!observed) {
      f->NoteFirstObservation(diskDigest);
      // Compares the whole set and not one bit: a page reached by link alone gets no snapshot on
      // viewing, while one that was also opened does.
      if (sessions_->Via(f->AbsPath) != session::ViaLink && versions_ != nullptr) {
        const auto outcome = versions_->Backup(key, f->AbsPath, content);
        if (outcome.error) {
          if (logger_ != nullptr) {
            logger_->Printf("First-open snapshot failed for {}: {}", f->RelPath, outcome.error->message());
          }
        } else if (fresh) {
          if (auto st = versions_->SetProvisional(key, f->AbsPath, true); !st.ok() && logger_ != nullptr) {
            logger_->Printf("Could not mark provisional history for {}: {}", f->RelPath, st.error().message());
          }
        }
        pruneKey = key;
      }
    }
  }
  // Runs outside the lock so that pruning does not delay a save. pruneKey is filled only where
  // versions_ was tested, so the pointer needs no second test.
  if (!pruneKey.empty()) versions_->MaybePrune(pruneKey, f->AbsPath);
  // A request with another Sec-Fetch-Dest, such as iframe or empty, gets the page without its
  // token.
  if (isDocumentLoad(r)) content = htmlutil::InjectToken(content, f->Token);
  w.Header().Add("Set-Cookie", "isAdminOfCurrentResource=true; Path=/; SameSite=Lax");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(content);
}

// Applied to the requested name and again to the path it resolves to, since an ordinary name can
// link to an internal or hidden file.
bool Server::assetRefused(const std::string& path) const {
  if (isInternal(path)) {
    if (logger_ != nullptr) logger_->Printf("Denying request for internal path {}", path);
    return true;
  }
  return session::HasHiddenComponent(sessions_->HomeDir(), path);
}

void Server::serveAsset(net::ResponseWriter& w, net::Request& r, const std::string& path,
                        const std::string* resolvedByCaller, int mode, const std::string& rules,
                        util::UniqueFd openedByCaller) {
  const std::string& home = sessions_->HomeDir();
  std::string resolved;
  session::OpenedAsset opened;
  if (resolvedByCaller != nullptr && openedByCaller.valid()) {
    // The caller opened this very name, under a read root, with no symbolic
    // link anywhere on the way (so it is where the file really is), and
    // found it not internal.
    if (session::HasHiddenComponent(home, *resolvedByCaller)) {
      notFound(w);
      return;
    }
    resolved = *resolvedByCaller;
    opened.covered = true;
    opened.file = std::move(openedByCaller);
  } else if (!openAsset(w, r, path, resolvedByCaller, resolved, opened)) {
    return;
  }
  const int fd = opened.file.get();
  struct stat st {};
  // Directories, devices and pipes can be opened too. Testing the descriptor and not the name
  // makes sure it is this very file that is regular.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    notFound(w);
    return;
  }
  if (mode != 0) {
    auto content = util::ReadAll(fd, resolved);
    if (!content.ok()) {
      if (logger_ != nullptr) logger_->Printf("Error reading asset {} for extraction: {}", resolved, content.error().message());
      notFound(w);
      return;
    }
    writeExtracted(w, *content, mode, rules);
    return;
  }
  if (shouldOfferOpen(r, resolved)) {
    serveReadOnlyWithBanner(w, fd, resolved);
    return;
  }
  serveAssetContent(w, r, fd, st, resolved);
}

// Decides whether the path may be read, asks the user if no root covers it, then opens it. On
// false the answer has been written: 404 for an invalid, refused or missing path, 403 for a read
// that was not granted. On true both outputs are set.
bool Server::openAsset(net::ResponseWriter& w, net::Request& r, const std::string& path,
                       const std::string* resolvedByCaller, std::string& resolved, session::OpenedAsset& opened) {
  auto abs = ValidatePath(path, sessions_->HomeDir());
  if (!abs.ok()) {
    notFound(w);
    return false;
  }
  if (assetRefused(*abs)) {
    notFound(w);
    return false;
  }
  const bool covered = sessions_->AssetRoot(*abs);
  if (!covered) {
    // Only the site's own pages may ask the user for a read: a page of
    // another origin (any other port of 127.0.0.1 counts as the same site to
    // the browser) must not put a dialog naming this site in front of them.
    if (foreignSubresource(r)) {
      if (logger_ != nullptr) logger_->Printf("Denying read of {} for a page of another origin", *abs);
      write403(w);
      return false;
    }
    w.SetWriteDeadline(std::nullopt);  // the prompt may outlast the write time-out
    if (!broker_->await(r, *abs)) {
      write403(w);
      return false;
    }
  }
  // After a prompt the path is resolved afresh: it may have changed while
  // the user decided.
  auto found = covered && resolvedByCaller != nullptr ? util::Result<std::string>(*resolvedByCaller)
                                                      : util::resolveSymlinks(*abs);
  if (!found.ok() || assetRefused(*found)) {
    notFound(w);
    return false;
  }
  // The path is resolved already: a symbolic link met on the way now was
  // put there since, and the open fails. What is opened is where the name
  // says.
  opened = sessions_->OpenAsset(*found, /*noSymlinks=*/true);
  if (!opened.covered || opened.error) {
    notFound(w);
    return false;
  }
  resolved = std::move(*found);
  return true;
}

// st is a copy, so its size can be set to what was read without changing the caller's. serveAsset
// owns fd and keeps it open until this returns.
void Server::serveAssetContent(net::ResponseWriter& w, net::Request& r, int fd, struct stat st,
                               const std::string& resolved) {
  // A small file is read once, for its tag and its answer; a large one is
  // sent straight from the file.
  std::optional<std::string> content;
  if (st.st_size <= kSmallAsset) {
    content.emplace(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // pread may return less than asked, so the loop continues from got. Bytes appended since fstat
    // are not read.
    while (got < content->size()) {
      const ssize_t n = ::pread(fd, content->data() + got, content->size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (logger_ != nullptr) logger_->Printf("Error reading {}: {}", resolved, util::errnoText(errno));
        net::Error(w, "Internal Server Error", 500);
        return;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    content->resize(got);
    st.st_size = static_cast<off_t>(got);  // a file that shrank meanwhile is served as read
  }
  auto etag = cachedAssetETag(fd, st, content ? &*content : nullptr);
  if (!etag.ok()) {
    if (logger_ != nullptr) logger_->Printf("Error computing ETag for {}: {}", resolved, etag.error().message());
    net::Error(w, "Internal Server Error", 500);
    return;
  }
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("ETag", *etag);

  const std::string name = util::baseName(resolved);
  std::string encoding;
  std::string inner;
  // A precompressed file is sent as the type it holds: app.js.br gives the inner name app.js,
  // whose type goes out with Content-Encoding br. Both suffixes are three characters long.
  if (util::endsWith(name, ".br")) {
    encoding = "br";
    inner = name.substr(0, name.size() - 3);
  } else if (util::endsWith(name, ".gz")) {
    encoding = "gzip";
    inner = name.substr(0, name.size() - 3);
  }
  if (!encoding.empty()) {
    const std::string type = net::TypeByExtension(inner);
    w.Header().Set("Content-Type", type.empty() ? "application/octet-stream" : type);
    w.Header().Set("Content-Encoding", encoding);
    w.Header().Set("Accept-Ranges", "none");
    if (r.header.Has("Range") && logger_ != nullptr) {
      logger_->Printf("Declining Range on encoded sidecar {}; serving full representation", resolved);
    }
    if (etagMatches(r.header.Get("If-None-Match"), *etag)) {
      w.WriteHeader(304);
      return;
    }
    w.Header().Set("Content-Length", std::to_string(st.st_size));
    w.WriteHeader(200);
    if (r.method == "HEAD") return;
    const bool sent = content ? w.Write(*content) : w.SendFile(fd, 0, st.st_size);
    if (!sent && logger_ != nullptr) logger_->Printf("Error writing sidecar {}: connection lost", resolved);
    return;
  }
  const auto modtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  net::ServeContent(w, r, name, modtime,
                    content ? net::ContentSource::fromString(std::move(*content))
                            : net::ContentSource::fromFd(fd, st.st_size));
}

// Takes the page as a raw body or as JSON with a content field, strips what serving added and
// replaces the file. A save over outside changes still goes through: the version on disk is
// offered to the backups first and the client gets a warning.
void Server::handleSave(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupSession(w, r);
  if (!f) return;
  if (trustedWriteRevoked(*f)) {
    writeError(w, 401, "invalid token");
    return;
  }
  auto body = r.ReadBody(kMaxDocumentBytes);
  if (!body.ok()) {
    if (body.error().is(util::ErrorKind::TooLarge)) {
      writeError(w, 413, "body too large (max 50MB)");
    } else {
      writeError(w, 500, "read error");
    }
    return;
  }
  if (body->empty()) {
    writeError(w, 400, "empty body");
    return;
  }
  std::string doc = std::move(*body);
  if (isJSONContentType(r.header.Get("Content-Type"))) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(doc);
    simdjson::dom::object obj;
    if (parser.parse(padded).get_object().get(obj) != simdjson::SUCCESS) {
      writeError(w, 400, "invalid json body");
      return;
    }
    std::string content;
    // The key matches in any case, nulls are skipped and the last string wins: with "content":"a"
    // followed by "Content":"b", b is left. The copy is needed because s points into the parser's
    // memory.
    for (auto field : obj) {
      if (!util::equalFold(field.key, "content")) continue;
      if (field.value.is_null()) continue;
      std::string_view s;
      if (field.value.get_string().get(s) != simdjson::SUCCESS) {
        writeError(w, 400, "invalid json body");
        return;
      }
      content.assign(s);
    }
    if (content.empty()) {
      writeError(w, 400, "empty content");
      return;
    }
    doc = std::move(content);
  }
  // A page sent back by the browser may hold the injected token and banner. Both come off before
  // the digest, the backup and the write, and the HTML test then judges what would really be
  // stored.
  doc = htmlutil::StripBanner(htmlutil::StripToken(doc));
  if (!htmlutil::HasHTMLTag(doc)) {
    writeError(w, 400, "body is not an HTML document");
    return;
  }

  removeOldSaveStrays(util::dirName(f->AbsPath));
  bool stale = false;
  std::string key;
  util::Status written;
  {
    // Held from reading the disk until the new digest is recorded. A save or first view in between
    // would make the stale test compare against the wrong version.
    std::lock_guard lock(f->writeMutex());
    auto disk = readRegisteredFile(f->AbsPath);
    // A failed read does not always end the save: a deleted file whose folder still passes the
    // check is written anew. A refused target or folder stops it.
    if (!disk.ok() && (isRefused(disk.error()) || !folderStillSafe(f->AbsPath))) {
      if (logger_ != nullptr) logger_->Printf("Refusing to save {}: resolves to a protected location", f->AbsPath);
      writeError(w, 404, "not found");
      return;
    }
    key = ensureHistoryKeyLocked(*f, doc).first;
    if (disk.ok()) {
      const std::string digest = versions::Hash(*disk);
      if (!f->Observed()) {
        f->NoteFirstObservation(digest);
      } else {
        // A file seen for the first time is not called stale. Later, a digest other than the
        // recorded one means that the file was changed by something else.
        stale = digest != f->LastServerWrite();
      }
      // The disk version is stored when it could otherwise be lost: after an outside change, or
      // when there is no history yet. A repeat save skips this, as the save before it made its own
      // backup.
      if (stale || !versions_->HasHistory(key, f->AbsPath)) {
        if (auto b = versions_->Backup(key, f->AbsPath, *disk); b.error && logger_ != nullptr) {
          logger_->Printf("Pre-write backup failed for {}: {}", f->RelPath, b.error->message());
        }
      }
    }
    // What was on disk is kept (above) before the page is replaced; the copy
    // of the new document is not needed first, so it is written and flushed
    // on a second thread while the page is.
    versions::BackupOutcome backup;
    std::thread backingUp;
    try {
      // The thread writes to backup and reads key, f and doc by reference, so it must be joined
      // before backup is looked at or any of them goes away.
      backingUp = std::thread([&] { backup = versions_->Backup(key, f->AbsPath, doc); });
    } catch (const std::system_error&) {
      backup = versions_->Backup(key, f->AbsPath, doc);  // no thread to be had: one after the other
    }
    written = util::WriteFileAtomically(f->AbsPath, doc, kPageWrite);
    if (backingUp.joinable()) backingUp.join();
    if (backup.error && logger_ != nullptr) logger_->Printf("Backup failed for {}: {}", f->RelPath, backup.error->message());
    // After a failed write the old digest stays, so the next save still compares with the last
    // version recorded as written.
    if (written.ok()) {
      f->RecordServerWrite(versions::Hash(doc));
      // A backup that went through has rewritten meta.json without the
      // provisional mark already; only after a failed one is it cleared here.
      if (backup.error) {
        if (auto st = versions_->SetProvisional(key, f->AbsPath, false); !st.ok() && logger_ != nullptr) {
          logger_->Printf("Could not clear provisional flag for {}: {}", f->RelPath, st.error().message());
        }
      }
      announceServerWrite(f, doc);
    }
  }
  if (!written.ok()) {
    if (logger_ != nullptr) logger_->Printf("Error saving {}: {}", f->AbsPath, written.error().message());
    writeError(w, 500, "write error");
    return;
  }
  versions_->MaybePrune(key, f->AbsPath);
  if (logger_ != nullptr) logger_->Printf("Saved {} ({} bytes)", f->RelPath, doc.size());
  noStoreJSON(w);
  w.WriteHeader(200);
  if (!stale) {
    w.Write("{\"ok\":true,\"msg\":\"Saved\",\"msgType\":\"success\"}");
    return;
  }
  if (logger_ != nullptr) {
    logger_->Printf("Stale write: {} changed on disk since this server last wrote it", f->RelPath);
  }
  // Built with the writer because a file name may hold quotes or other characters that JSON must
  // escape.
  util::JsonWriter j;
  j.beginObject()
      .key("msg")
      .string(f->Name + " had been changed outside this tab. Your version was saved; the previous one is in Backups.")
      .key("msgType")
      .string("warning")
      .key("ok")
      .boolean(true)
      .endObject();
  w.Write(j.take() + "\n");
}

// Checks a folder at most once a minute: after a check at second 0, a save at second 40 returns
// early and leaves the stored time alone, and one at second 60 checks again. The lock covers the
// table only, so a slow scan does not block saves in other folders.
void Server::removeOldSaveStrays(const std::string& folder) {
  constexpr auto kMinute = std::chrono::seconds(60);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(strayMu_);
    auto [it, fresh] = strayChecked_.try_emplace(folder, now);
    if (!fresh && now - it->second < kMinute) return;
    it->second = now;
  }
  auto n = util::removeStrays(folder, util::kSaveTemp, kMinute);
  if (n.ok() && *n > 0 && logger_ != nullptr) {
    logger_->Printf("Removed {} unfinished save file(s) left by an interrupted save in {}", *n, folder);
  }
}

// A refused location gives 404 without the reason, any other failure 500 with the given message.
// Path and cause go only to the log.
void Server::answerUnreadable(net::ResponseWriter& w, const session::File& f, const util::Error& e,
                              std::string_view refusing, std::string_view failing, const std::string& message) {
  if (isRefused(e)) {
    if (logger_ != nullptr) logger_->Printf("{} {}: resolves to a protected location", refusing, f.AbsPath);
    writeError(w, 404, "not found");
    return;
  }
  if (logger_ != nullptr) logger_->Printf("{} {}: {}", failing, f.AbsPath, e.message());
  writeError(w, 500, message);
}

// Returns the bytes on disk, without the token or identity that serveRegistered adds.
void Server::handleRead(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupSession(w, r);
  if (!f) return;
  auto content = readRegisteredFile(f->AbsPath);
  if (!content.ok()) {
    answerUnreadable(w, *f, content.error(), "Refusing to read", "Error reading", "read error");
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(*content);
}

void Server::handleMeta(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupSession(w, r);
  if (!f) return;
  auto fd = openRegisteredFile(f->AbsPath);
  if (!fd.ok()) {
    answerUnreadable(w, *f, fd.error(), "Refusing meta for", "Error stat", "stat error");
    return;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    if (logger_ != nullptr) logger_->Printf("Error stat {}: {}", f->AbsPath, util::errnoText(errno));
    writeError(w, 500, "stat error");
    return;
  }
  std::string identity;
  {
    // Serving and saving set the history key under this mutex, so it is read under it too. If the
    // key holds no identity, the one embedded in the file is used, and without either the field is
    // left out.
    std::lock_guard lock(f->writeMutex());
    identity = versions::IDFromKey(f->HistoryKey()).first;
    if (identity.empty()) {
      if (auto content = util::ReadAll(fd->get(), f->AbsPath); content.ok()) identity = htmlutil::ReadPageLoomID(*content);
    }
  }
  // The offset is looked up for the file's own time and not for now, so a file changed in winter
  // keeps the winter offset when asked about in summer.
  const util::SysTime mtime{std::chrono::seconds(st.st_mtim.tv_sec)};
  util::JsonWriter j;
  j.beginObject();
  j.key("path").string(f->RelPath);
  j.key("absolutePath").string(f->AbsPath);
  j.key("name").string(f->Name);
  j.key("size").number(static_cast<int64_t>(st.st_size));
  j.key("lastModified").string(util::formatRFC3339(mtime, util::localOffsetSeconds(mtime), util::Fraction::None));
  if (!identity.empty()) j.key("pageloomid").string(identity);
  j.endObject();
  noStoreJSON(w);
  w.WriteHeader(200);
  w.Write(j.take() + "\n");
}

}  // namespace pageloom::server
