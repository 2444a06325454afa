#include "server/site_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "htmlutil/markers.h"
#include "net/sniff.h"
#include "net/static_content.h"
#include "server/open_trust.h"
#include "server/page_lookup.h"
#include "server/security.h"
#include "session/path_rules.h"
#include "util/fs.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace pageloom::server {
namespace {

constexpr size_t kMaxAutoRegistered = 256;
constexpr int64_t kContentETagLimit = 33554432;
// Assets up to this size are read into memory and leave in one write with
// their head; larger ones are sent from the file.
constexpr off_t kSmallAsset = 64 * 1024;
constexpr size_t kETagCacheEntries = 4096;
// The bytes of small assets kept in memory at most.
constexpr size_t kRememberedBytes = 8 * 1024 * 1024;
// Larger settled assets up to this size are kept open, at most kKeptFiles of
// them: a kept file that is deleted holds its space until it is let go (its
// name's next request, or the cache's next clearing).
constexpr off_t kKeptFile = 1024 * 1024;
constexpr size_t kKeptFiles = 64;

bool hasExtensionFold(std::string_view name, std::string_view ext) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && util::toLower(name.substr(dot)) == ext;
}

void notFound(net::ResponseWriter& w) { net::Error(w, "Not Found", 404); }

// File times are coarse: a file changed in the last second could change
// again without its times moving, so only what is known of a settled file
// is kept.
bool settled(const struct stat& st) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto past = [&](const struct timespec& t) {
    const int64_t secs = static_cast<int64_t>(now.tv_sec) - t.tv_sec;  // a file of another century: far off
    if (secs < 0 || secs > 2) return secs > 2;
    return secs * 1'000'000'000 + (now.tv_nsec - t.tv_nsec) > 1'000'000'000;
  };
  return past(st.st_ctim) && past(st.st_mtim);
}

// The same file, not changed in any way its details show (a write, a
// change of its permissions or links, moves the change time).
bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         util::sameTime(a.st_mtim, b.st_mtim) && util::sameTime(a.st_ctim, b.st_ctim);
}

// A subresource fetch (not a navigation) that the browser says did not come
// from this origin.
bool foreignSubresource(const net::Request& r) {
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

SiteFiles::SiteFiles(session::Manager& sessions, pages::PageFiles& files, pages::PageWriter& writer, broker& prompts,
                     const Hooks& hooks, OpenTrust& banner, logging::Logger& log)
    : sessions_(sessions), files_(files), writer_(writer), prompts_(prompts), hooks_(hooks), banner_(banner), log_(log) {}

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

util::Result<std::string> assetETag(int fd, const struct stat& st) {
  if (st.st_size > kContentETagLimit) {
    // In unsigned arithmetic, which wraps for files dated after 2262.
    const uint64_t ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
    return fmt::format("\"m{:x}-{:x}\"", ns, static_cast<int64_t>(st.st_size));
  }
  util::Sha256 h;
  char buf[65536];
  off_t off = 0;
  for (;;) {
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

std::string assetETagOf(std::string_view content, const struct stat& st) {
  util::Sha256 h;
  h.update(content);
  const auto digest = h.finish();
  return fmt::format("\"c{:x}-{}\"", static_cast<int64_t>(st.st_size),
                     util::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16)));
}

util::Result<std::string> SiteFiles::cachedAssetETag(int fd, const struct stat& st, const std::string* content) {
  // Nanoseconds in unsigned arithmetic, which wraps for a file dated after
  // 2262: the key only has to change when the time does.
  const auto ns = [](const struct timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
  };
  const etagKey key{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  {
    std::shared_lock lock(etagMu_);
    if (auto it = etags_.find(key); it != etags_.end()) return it->second;
  }
  util::Result<std::string> etag = content != nullptr ? util::Result<std::string>(assetETagOf(*content, st))
                                                      : assetETag(fd, st);
  if (!etag.ok()) return etag;
  if (settled(st)) {
    std::unique_lock lock(etagMu_);
    if (etags_.size() >= kETagCacheEntries) etags_.clear();
    etags_.emplace(key, *etag);
  }
  return etag;
}

std::shared_ptr<const RememberedAsset> SiteFiles::rememberedAt(const std::string& path) {
  std::shared_ptr<const RememberedAsset> kept;
  {
    std::shared_lock lock(rememberedMu_);
    const auto it = remembered_.find(path);
    if (it == remembered_.end()) return nullptr;
    kept = it->second;
  }
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && unchanged(st, kept->st)) return kept;
  // Let go of what no longer is the file (a kept one may be deleted).
  std::unique_lock lock(rememberedMu_);
  if (const auto it = remembered_.find(path); it != remembered_.end() && it->second == kept) forgetLocked(it);
  return nullptr;
}

void SiteFiles::forgetLocked(RememberedMap::iterator it) {
  if (it->second->bytes) rememberedBytes_ -= it->second->bytes->size();
  if (it->second->file.valid()) --keptFiles_;
  remembered_.erase(it);
}

void SiteFiles::remember(const std::string& path, std::shared_ptr<const RememberedAsset> asset) {
  // A .pageloom file may be answered with the read-only banner, which reads
  // it from its open descriptor: it is always opened.
  if (hasExtensionFold(util::baseName(path), ".pageloom")) return;
  const size_t bytes = asset->bytes ? asset->bytes->size() : 0;
  const size_t files = asset->file.valid() ? 1 : 0;
  std::unique_lock lock(rememberedMu_);
  if (auto it = remembered_.find(path); it != remembered_.end()) forgetLocked(it);
  if (rememberedBytes_ + bytes > kRememberedBytes || keptFiles_ + files > kKeptFiles ||
      remembered_.size() >= kETagCacheEntries) {
    remembered_.clear();
    rememberedBytes_ = 0;
    keptFiles_ = 0;
  }
  rememberedBytes_ += bytes;
  keptFiles_ += files;
  remembered_.emplace(path, std::move(asset));
}

void SiteFiles::serve(net::ResponseWriter& w, net::Request& r) {
  FoundFile found;
  if (!find(w, r, r.PathValue("path"), /*mayRegister=*/true, found)) return;
  if (found.page) {
    servePage(w, r, found.page);
  } else if (!banner_.offerTrust(w, r, found.fd(), found.resolved)) {
    serveAssetContent(w, r, found);
  }
}

bool SiteFiles::find(net::ResponseWriter& w, net::Request& r, const std::string& path, bool mayRegister,
                     FoundFile& out) {
  const std::string filePath = extractFilePath(path);
  auto abs = ValidatePath(filePath, sessions_.HomeDir());
  if (!abs.ok()) {
    log_.Printf("Invalid path {}: {}", util::quote(path), abs.error().message());
    notFound(w);
    return false;
  }
  if (files_.internal(*abs)) {
    log_.Printf("Denying request for internal path {}", *abs);
    notFound(w);
    return false;
  }
  // A name beneath a read root that opens with no symbolic link on the way
  // is already resolved: it needs no walk through the links, and the asset
  // is served from what was opened here.
  const bool sameName = filePath == path;
  session::OpenedAsset opened;
  util::Result<std::string> resolved = util::Error("not resolved");
  if (sameName) {
    // An asset found unchanged under its name since it was read beneath a
    // read root is the same file with the same bytes, whatever leads there
    // now: it is not opened again.
    if ((out.remembered = rememberedAt(*abs)) && sessions_.AssetRoot(*abs)) {
      opened.covered = true;
      resolved = *abs;
    } else {
      out.remembered = nullptr;
      opened = sessions_.OpenAsset(*abs, /*noSymlinks=*/true);
      if (opened.covered && !opened.error) resolved = *abs;
    }
  }
  if (!resolved.ok()) {
    opened = {};
    resolved = util::resolveSymlinks(*abs);
  }
  if (resolved.ok()) {
    // A registered file that was replaced by a link is still found under its
    // own path, so that serving it notices where it now leads.
    out.page = sessions_.LookupByPath(*resolved);
    if (!out.page && *resolved != *abs) out.page = sessions_.LookupByPath(*abs);
    if (out.page) return true;
    if (mayRegister && shouldAutoRegister(r, *resolved)) {
      auto [url, ok] = hooks_.Route(*resolved);
      if (ok && (out.page = sessions_.LookupByPath(*resolved))) return true;
      if (ok) {
        w.Header().Set("Location", url);
        w.WriteHeader(302);
        return false;
      }
    }
  }
  const std::string* resolvedHere = resolved.ok() && sameName ? &*resolved : nullptr;
  if (resolvedHere != nullptr && (opened.file.valid() || out.remembered)) {
    // This very name was opened under a read root, with no symbolic link
    // anywhere on the way (so it is where the file really is), and found not
    // internal.
    if (session::HasHiddenComponent(sessions_.HomeDir(), *resolvedHere)) {
      notFound(w);
      return false;
    }
    out.resolved = *resolvedHere;
    out.asset = std::move(opened.file);
  } else if (!openAsset(w, r, path, resolvedHere, out)) {
    return false;
  }
  if (out.remembered) {
    out.st = out.remembered->st;
    return true;
  }
  if (::fstat(out.asset.get(), &out.st) != 0 || !S_ISREG(out.st.st_mode)) {
    notFound(w);
    return false;
  }
  return true;
}

void SiteFiles::servePage(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<session::File>& f) {
  // The first look at a page the user opened keeps it as a version; one
  // only reached by a link is not the user's doing.
  auto content = writer_.Serve(f, sessions_.Via(f->AbsPath) != session::ViaLink);
  if (!content.ok()) {
    if (content.error().is(util::ErrorKind::Refused)) {
      notFound(w);
    } else {
      net::Error(w, "Internal Server Error", 500);
    }
    return;
  }
  if (isDocumentLoad(r)) {
    if (!htmlutil::HasHTMLTag(*content)) {
      log_.Printf("Serving {} without a save token: it has no <html> start tag, so it is not a page that can save "
                  "itself (the file is served as it is)",
                  f->RelPath);
    }
    *content = htmlutil::InjectToken(*content, f->Token);
  }
  w.Header().Add("Set-Cookie", "isAdminOfCurrentResource=true; Path=/; SameSite=Lax");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(*content);
}

bool SiteFiles::shouldAutoRegister(const net::Request& r, const std::string& resolved) {
  if (!hooks_.Route) return false;
  if (!hasExtensionFold(util::baseName(resolved), ".pageloom")) return false;
  if (!isDocumentLoad(r)) return false;
  if (!hooks_.TrustedCovers || !hooks_.TrustedCovers(resolved)) return false;
  if (session::HasHiddenComponent(sessions_.HomeDir(), resolved) || files_.internal(resolved)) return false;
  std::lock_guard lock(openMu_);
  if (autoRegistered_ >= static_cast<int>(kMaxAutoRegistered)) return false;
  ++autoRegistered_;
  return true;
}

bool SiteFiles::assetRefused(const std::string& path) const {
  if (files_.internal(path)) {
    log_.Printf("Denying request for internal path {}", path);
    return true;
  }
  return session::HasHiddenComponent(sessions_.HomeDir(), path);
}

bool SiteFiles::openAsset(net::ResponseWriter& w, net::Request& r, const std::string& path,
                          const std::string* resolvedByCaller, FoundFile& out) {
  auto abs = ValidatePath(path, sessions_.HomeDir());
  if (!abs.ok()) {
    notFound(w);
    return false;
  }
  if (assetRefused(*abs)) {
    notFound(w);
    return false;
  }
  const bool covered = sessions_.AssetRoot(*abs);
  if (!covered) {
    // Only the site's own pages may ask the user for a read: a page of
    // another origin (any other port of 127.0.0.1 counts as the same site to
    // the browser) must not put a dialog naming this site in front of them.
    if (foreignSubresource(r)) {
      log_.Printf("Denying read of {} for a page of another origin", *abs);
      write403(w);
      return false;
    }
    w.SetWriteDeadline(std::nullopt);  // the prompt may outlast the write time-out
    if (!prompts_.await(r, *abs)) {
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
  session::OpenedAsset opened = sessions_.OpenAsset(*found, /*noSymlinks=*/true);
  if (!opened.covered || opened.error) {
    notFound(w);
    return false;
  }
  out.asset = std::move(opened.file);
  out.resolved = std::move(*found);
  return true;
}

void SiteFiles::serveAssetContent(net::ResponseWriter& w, net::Request& r, FoundFile& found) {
  const int fd = found.fd();
  struct stat& st = found.st;
  const std::string& resolved = found.resolved;
  // A small file is read once, for its tag and its answer, and remembered
  // once settled; a large one is sent straight from the file, kept open once
  // settled.
  std::shared_ptr<const std::string> content;
  std::string etag;
  if (found.remembered) {
    content = found.remembered->bytes;
    etag = found.remembered->etag;
  } else {
    bool whole = true;  // all of a small file was read as it was found
    if (st.st_size <= kSmallAsset) {
      std::string read;
      read.resize(static_cast<size_t>(st.st_size));
      size_t got = 0;
      while (got < read.size()) {
        const ssize_t n = ::pread(fd, read.data() + got, read.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          log_.Printf("Error reading {}: {}", resolved, util::errnoText(errno));
          net::Error(w, "Internal Server Error", 500);
          return;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      whole = got == read.size();
      read.resize(got);
      st.st_size = static_cast<off_t>(got);  // a file that shrank meanwhile is served as read
      content = std::make_shared<const std::string>(std::move(read));
    }
    auto tag = cachedAssetETag(fd, st, content.get());
    if (!tag.ok()) {
      log_.Printf("Error computing ETag for {}: {}", resolved, tag.error().message());
      net::Error(w, "Internal Server Error", 500);
      return;
    }
    etag = std::move(*tag);
    if (content && whole && settled(st)) {
      remember(resolved, std::make_shared<const RememberedAsset>(RememberedAsset{st, etag, content, {}}));
    } else if (!content && st.st_size <= kKeptFile && settled(st)) {
      // The descriptor moves into what is remembered, which this answer holds.
      found.remembered = std::make_shared<const RememberedAsset>(RememberedAsset{st, etag, {}, std::move(found.asset)});
      remember(resolved, found.remembered);
    }
  }
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("ETag", etag);

  const std::string name = util::baseName(resolved);
  std::string encoding;
  std::string inner;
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
    if (r.header.Has("Range")) {
      log_.Printf("Declining Range on encoded sidecar {}; serving full representation", resolved);
    }
    if (etagMatches(r.header.Get("If-None-Match"), etag)) {
      w.WriteHeader(304);
      return;
    }
    w.Header().Set("Content-Length", std::to_string(st.st_size));
    w.WriteHeader(200);
    if (r.method == "HEAD") return;
    const bool sent = content ? w.Write(*content) : w.SendFile(fd, 0, st.st_size);
    if (!sent) log_.Printf("Error writing sidecar {}: connection lost", resolved);
    return;
  }
  const std::chrono::sys_seconds modtime{std::chrono::seconds(st.st_mtim.tv_sec)};
  net::ServeContent(w, r, name, modtime,
                    content ? net::ContentSource::fromShared(std::move(content))
                            : net::ContentSource::fromFd(fd, st.st_size));
}

}  // namespace pageloom::server
