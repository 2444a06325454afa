#include "server/put_routes.h"

#include <fmt/format.h>

#include "server/page_lookup.h"
#include "server/responses.h"
#include "server/security.h"
#include "server/token_routes.h"
#include "util/fs.h"
#include "util/strings.h"

namespace pageloom::server {
namespace {

constexpr auto kNoticeSpacing = std::chrono::minutes(1);

// What a path that is no registered page answers to PUT and OPTIONS: the
// methods it had before pages took PUT.
void notAPage(net::ResponseWriter& w) {
  w.Header().Set("Allow", "GET, HEAD");
  net::Error(w, "Page Loom saves only pages it has opened; open this file with Page Loom to edit it.", 405);
}

// The plain-text answer to a PUT that did not save: the status the save
// route gives the same failure, and a sentence a person understands.
void refused(net::ResponseWriter& w, const util::Error& e, const session::File& f) {
  w.Header().Set("Cache-Control", "no-store");
  if (e.is(util::ErrorKind::Refused)) {
    net::Error(w, fmt::format("Page Loom did not save {}: it now leads to a protected location.", f.Name), 404);
    return;
  }
  const Answer a = answerFor(e, "save", f.Name);
  // Failures of the disk or the store are full sentences already; the
  // refusals of a body are short phrases.
  net::Error(w, a.status >= 500 ? a.message : fmt::format("Page Loom did not save {}: {}.", f.Name, a.message),
             a.status);
}

// If-Match holds for a page that has no tags: "*" matches a page that is on
// disk, and no tag can match any other value.
bool ifMatchHolds(const std::string& header, const pages::PageFiles& files, const session::File& f) {
  for (std::string_view rest = header; !rest.empty();) {
    const size_t comma = rest.find(',');
    if (util::trimSpace(rest.substr(0, comma)) == "*") return files.Open(f.AbsPath).ok();
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

}  // namespace

PutRoutes::PutRoutes(session::Manager& sessions, pages::PageFiles& files, pages::PageWriter& writer,
                     const Hooks& hooks, logging::Logger& log)
    : sessions_(sessions), files_(files), writer_(writer), hooks_(hooks), log_(log) {}

std::shared_ptr<session::File> PutRoutes::pageAt(const net::Request& r) const {
  auto abs = ValidatePath(r.PathValue("path"), sessions_.HomeDir());
  if (!abs.ok() || files_.internal(*abs)) return nullptr;
  // A page replaced by a link is still found under its own name; the save
  // then refuses it where the link leads.
  if (auto f = sessions_.LookupByPath(*abs)) return f;
  auto resolved = util::resolveSymlinks(*abs);
  if (!resolved.ok()) return nullptr;
  return sessions_.LookupByPath(*resolved);
}

void PutRoutes::options(net::ResponseWriter& w, net::Request& r) {
  if (!pageAt(r)) {
    notAPage(w);
    return;
  }
  w.Header().Set("DAV", "1");
  w.Header().Set("Allow", "GET, HEAD, PUT, OPTIONS");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
}

void PutRoutes::put(net::ResponseWriter& w, net::Request& r) {
  auto f = pageAt(r);
  if (!f) {
    log_.Printf("Refusing PUT of {}: not a page Page Loom opened", util::quote(r.PathValue("path")));
    notAPage(w);
    return;
  }
  if (trustedWriteRevoked(sessions_, *f)) {
    w.Header().Set("Cache-Control", "no-store");
    net::Error(w,
               fmt::format("Page Loom did not save {}: it is read-only now that its folder is no longer trusted.",
                           f->Name),
               403);
    return;
  }
  if (const std::string cond = r.header.Get("If-Match"); !cond.empty() && !ifMatchHolds(cond, files_, *f)) {
    w.Header().Set("Cache-Control", "no-store");
    net::Error(w, fmt::format("Page Loom did not save {}: the page on disk is not the one this save was meant for.",
                              f->Name),
               412);
    return;
  }
  auto doc = savedDocument(r, /*jsonEnvelope=*/false);
  if (!doc.ok()) {
    refused(w, doc.error(), *f);
    return;
  }
  auto done = writer_.Save(f, *doc);
  if (!done.ok()) {
    refused(w, done.error(), *f);
    return;
  }
  if (done->changedOutside) {
    tell(*f, fmt::format("{} was changed by another program while it was open. The page's save went through; the "
                         "other program's version is in its history.",
                         f->RelPath));
  } else if (!done->versionKept) {
    tell(*f, fmt::format("{} was saved, but no version of it could be kept in Backups ({}).", f->RelPath,
                         failureReason(*done->notKept, "save", f->Name)));
  }
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

void PutRoutes::tell(const session::File& f, const std::string& message) {
  if (!hooks_.Notify) return;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(noticeMu_);
    auto [it, fresh] = lastNotice_.try_emplace(f.AbsPath, now);
    if (!fresh) {
      if (now - it->second < kNoticeSpacing) return;
      it->second = now;
    }
  }
  hooks_.Notify("Page Loom", message);
}

}  // namespace pageloom::server
