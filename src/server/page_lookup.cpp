/*
 * Finds the registered file a request is about, by its token or by the URL of its page, and
 * classifies files and requests for other handlers. The URL route goes from decoded path to file
 * name to real path and yields null at the first step that fails, leaving the answer to the
 * caller; the token route writes its own 401.
 */
#include "server/page_lookup.h"

#include "server/livesync_input.h"
#include "server/responses.h"
#include "server/security.h"
#include "util/fs.h"

namespace pageloom::server {

std::shared_ptr<session::File> lookupToken(net::ResponseWriter& w, const net::Request& r,
                                           const session::Manager& sessions) {
  auto f = sessions.Lookup(r.PathValue("token"));
  if (!f) writeError(w, 401, "invalid token");
  return f;
}

// True only for a file that has the ViaLink bit, lacks ViaOpen and is not covered by trust; having
// ViaOpen is enough to make it false.
bool trustedWriteRevoked(const session::Manager& sessions, const session::File& f) {
  const session::Provenance via = sessions.Via(f.AbsPath);
  return (via & session::ViaLink) != 0 && (via & session::ViaOpen) == 0 && !sessions.TrustedCovers(f.AbsPath);
}

std::shared_ptr<session::File> resolvePageURL(const session::Manager& sessions, const net::Request& r,
                                              const std::string& pageURL) {
  if (pageURL.empty()) return nullptr;
  auto u = parseAbsoluteURL(pageURL);
  // The host must equal the request's, port included: a localhost URL does not match a request to
  // 127.0.0.1.
  if (!u || u->scheme != "http" || u->host != r.host) return nullptr;
  std::string rel = u->path;
  if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  rel = extractFilePath(rel);
  if (rel.empty()) rel = "index.html";
  auto abs = ValidatePath(rel, sessions.HomeDir());
  if (!abs.ok()) return nullptr;
  auto resolved = util::resolveSymlinks(*abs);
  if (!resolved.ok()) return nullptr;
  return sessions.LookupByPath(util::cleanPath(*resolved));
}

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
  // A path may run on past the file: notes/a.html/x gives notes/a.html, while a.html.bak stays
  // whole. As .pageloom is tried first, b.pageloom/c.html gives b.pageloom.
  for (std::string_view ext : {std::string_view(".pageloom"), std::string_view(".html")}) {
    const size_t at = findFold(ext);
    if (at == std::string::npos) continue;
    const size_t end = at + ext.size();
    if (end == path.size()) return path;
    if (path[end] == '/') return path.substr(0, end);
  }
  return path;
}

// A client that sends no Sec-Fetch-Dest counts as loading a document.
bool isDocumentLoad(const net::Request& r) {
  return !r.header.Has("Sec-Fetch-Dest") || r.header.Get("Sec-Fetch-Dest") == "document";
}

}  // namespace pageloom::server
