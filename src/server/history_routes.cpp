#include "server/history_routes.h"

#include "net/static_content.h"
#include "server/history_view.h"
#include "server/page_lookup.h"
#include "server/responses.h"
#include "util/sha256.h"
#include "util/strings.h"
#include "versions/entry_name.h"

namespace pageloom::server {
namespace {

// The view talks to this site alone, and no other page may frame it. Its
// address holds the token: no page it links to learns it.
constexpr const char* kViewPolicy =
    "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; connect-src 'self'; frame-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

}  // namespace

HistoryRoutes::HistoryRoutes(session::Manager& sessions, pages::PageFiles& files, versions::Store* versions,
                             logging::Logger& log)
    : sessions_(sessions), files_(files), versions_(versions), log_(log) {}

void HistoryRoutes::page(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupToken(w, r, sessions_);
  if (!f) return;
  const int64_t stored = versions_ != nullptr ? versions_->TotalBytes() : 0;
  std::string html = replaceAll(std::string(kHistoryPage), "@NAME@", escapeHTML(f->Name));
  html = replaceAll(std::move(html), "@STORE_BYTES@", std::to_string(stored));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Security-Policy", kViewPolicy);
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(html);
}

void HistoryRoutes::script(net::ResponseWriter& w, net::Request& r) {
  static const std::string etag = "\"" + util::sha256Hex(kHistoryScript).substr(0, 32) + "\"";
  w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("ETag", etag);
  net::ServeContent(w, r, "history.js", std::nullopt, net::ContentSource::fromString(std::string(kHistoryScript)));
}

void HistoryRoutes::preview(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupToken(w, r, sessions_);
  if (!f) return;
  const std::string name = r.PathValue("name");
  if (!versions::ParseEntryName(name).ok()) {
    writeError(w, 400, "invalid version name");
    return;
  }
  util::Result<std::string> content = util::Error("no version store", util::ErrorKind::NotFound);
  if (versions_ != nullptr) {
    std::lock_guard lock(f->writeMutex());
    content = versions_->Read(files_.HistoryKeyLocked(*f), f->AbsPath, name);
  }
  if (!content.ok()) {
    log_.Printf("Error reading version {} of {}: {}", name, f->RelPath, content.error().message());
    writeError(w, 404, "version not found");
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Security-Policy", kPreviewPolicy);
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(*content);
}

}  // namespace pageloom::server
