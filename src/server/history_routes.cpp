/*
 * Answers requests for a page's history: fills in the view's template, serves its script, and
 * compares two texts of one page as JSON rows. The view and the diff first turn the token into a
 * session file and stop if there is none; the script needs no token. A diff checks both names
 * before reading anything, reads the older side first, and builds its answer only once both reads
 * succeed. The version store may be null: the view then shows a size of 0, and named versions read
 * as not found.
 */
#include "server/history_routes.h"

#include "htmlutil/markers.h"
#include "htmlutil/markup_diff.h"
#include "net/static_content.h"
#include "server/history_view.h"
#include "server/page_lookup.h"
#include "server/responses.h"
#include "util/json_writer.h"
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

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again: "a" to "aa" turns "aba" into "aabaa". The searched text must not be empty,
// or the loop would never end.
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
  // The name is escaped because it lands in markup, where a file name may hold an ampersand or
  // angle brackets.
  std::string html = replaceAll(std::string(kHistoryPage), "@NAME@", htmlutil::EscapeHTML(f->Name));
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
  // Computed on the first request and kept, since the script is constant while the process runs.
  // The quotes are part of an ETag's syntax.
  static const std::string etag = "\"" + util::sha256Hex(kHistoryScript).substr(0, 32) + "\"";
  w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
  // The browser may keep the script but must ask again before using it, with the ETag to compare.
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("ETag", etag);
  net::ServeContent(w, r, "history.js", std::nullopt, net::ContentSource::fromString(std::string(kHistoryScript)));
}

util::Result<std::string> HistoryRoutes::contentOf(const std::shared_ptr<session::File>& f, const std::string& name) {
  if (name.empty()) return files_.Read(f->AbsPath);
  if (versions_ == nullptr) return util::Error("no version store", util::ErrorKind::NotFound);
  // Held from taking the history key through the store's read, so no other holder of this mutex
  // gets in between.
  std::lock_guard lock(f->writeMutex());
  return versions_->Read(files_.HistoryKeyLocked(*f), f->AbsPath, name);
}

void HistoryRoutes::diff(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupToken(w, r, sessions_);
  if (!f) return;
  const std::string from = r.QueryValue("from"), to = r.QueryValue("to");
  // "to" left out: the file as it is now.
  if (!versions::ParseEntryName(from).ok() || (!to.empty() && !versions::ParseEntryName(to).ok())) {
    writeError(w, 400, "invalid version name");
    return;
  }
  auto older = contentOf(f, from);
  // Not read once the older side has failed; the placeholder error is never reported, as the older
  // error is chosen below.
  auto newer = older.ok() ? contentOf(f, to) : util::Result<std::string>(util::Error("not read"));
  if (!older.ok() || !newer.ok()) {
    const util::Error& e = older.ok() ? newer.error() : older.error();
    log_.Printf("Error reading {} of {} to compare: {}", older.ok() ? (to.empty() ? "the file" : to) : from,
                f->RelPath, e.message());
    // "not found" is only for the live file; a failed named version, on either side, gets the
    // other text. The cause itself goes to the log alone.
    writeError(w, 404, older.ok() && to.empty() ? "not found" : "version not found");
    return;
  }
  const htmlutil::MarkupDiff d = htmlutil::DiffMarkup(*older, *newer);
  util::JsonWriter j;
  j.beginObject().key("changes").number(static_cast<int64_t>(d.changes)).key("ok").boolean(true);
  j.key("rows").beginArray();
  for (const auto& row : d.rows) {
    using Kind = htmlutil::DiffRow::Kind;
    j.beginObject();
    j.key("k").string(row.kind == Kind::Same      ? "same"
                      : row.kind == Kind::Removed ? "del"
                      : row.kind == Kind::Added   ? "add"
                                                  : "fold");
    // Besides its kind, a row carries exactly one of "n" (how many were folded), "p" (pairs of a
    // changed flag and its text) or "t" (the whole text).
    if (row.kind == Kind::Folded) {
      j.key("n").number(static_cast<int64_t>(row.folded));
    } else if (!row.pieces.empty()) {
      j.key("p").beginArray();
      for (const auto& p : row.pieces) j.beginArray().boolean(p.changed).string(p.text).endArray();
      j.endArray();
    } else {
      j.key("t").string(row.text);
    }
    // Left out when nothing was clipped, so a reader must take a missing "c" as zero.
    if (row.clipped > 0) j.key("c").number(static_cast<int64_t>(row.clipped));
    j.endObject();
  }
  j.endArray().endObject();
  noStoreJSON(w);
  w.WriteHeader(200);
  w.Write(j.take() + "\n");
}

// Must run before the status is written. It sets neither a content type nor a caching rule; those
// stay with the caller.
void previewHeaders(net::ResponseWriter& w) {
  w.Header().Set("Content-Security-Policy", kPreviewPolicy);
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

}  // namespace pageloom::server
