// Pages that save themselves at their own URL, as single-file wikis do
// through a WebDAV server: OPTIONS on a registered page's path says that PUT
// is taken there ("DAV: 1"), and a PUT of the whole page saves it through the
// same page writer as /_/save (lock, versions, durable write, live sync).
//
// Only a registered page takes a PUT: any other path is answered 405 and
// nothing is created. The routes sit behind the same-origin guard, so only
// the site's own documents reach them (a page of another origin would need a
// CORS preflight, which is never granted). Answers are plain text that such
// a page shows its user as it is.
//
// Pages carry no ETag, so a wiki never sends If-Match and is never locked
// out by a 412; a change another program made meanwhile is kept as a version
// before the write goes on, as /_/save does, and since such a page cannot
// show Page Loom's warning, the user gets a desktop notification instead, at
// most one per page a minute.
//
// Thread-safety: any thread; noticeMu_ guards lastNotice_.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "logging/logger.h"
#include "net/http.h"
#include "pages/page_files.h"
#include "pages/page_writer.h"
#include "server/hooks.h"
#include "session/manager.h"

namespace pageloom::server {

class PutRoutes {
 public:
  PutRoutes(session::Manager& sessions, pages::PageFiles& files, pages::PageWriter& writer, const Hooks& hooks,
            logging::Logger& log);

  // OPTIONS /{path...}: 200 with "DAV: 1" and "Allow" for a registered page.
  void options(net::ResponseWriter& w, net::Request& r);
  // PUT /{path...}: saves a registered page; 204 once it is on disk.
  void put(net::ResponseWriter& w, net::Request& r);

 private:
  // The registered page the request's path names exactly (no path past the
  // page's name), or nullptr.
  std::shared_ptr<session::File> pageAt(const net::Request& r) const;
  // One notification per page and minute at most.
  void tell(const session::File& f, const std::string& message);

  session::Manager& sessions_;
  pages::PageFiles& files_;
  pages::PageWriter& writer_;
  const Hooks& hooks_;
  logging::Logger& log_;

  std::mutex noticeMu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastNotice_;  // guarded by noticeMu_
};

}  // namespace pageloom::server
