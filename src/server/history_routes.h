// A page's history view, reached with the page's token: the view itself
// (/_/history/{token}), its script (/_/history.js), the preview of one
// version (/_/preview/{token}/{name}), sent so that the browser runs none of
// its scripts and loads nothing for it (the version as /_/version answers
// it, with previewHeaders), and what changed between two
// versions or a version and the file as it is now
// (/_/diff/{token}?from=NAME[&to=NAME]), compared here so that only the
// changes travel to the browser. Versions are listed, read and restored
// through the token endpoints.
//
// Thread-safety: any thread.
#pragma once

#include <memory>
#include <string>

#include "logging/logger.h"
#include "net/http.h"
#include "pages/page_files.h"
#include "session/manager.h"
#include "versions/store.h"

namespace pageloom::server {

class HistoryRoutes {
 public:
  HistoryRoutes(session::Manager& sessions, pages::PageFiles& files, versions::Store* versions, logging::Logger& log);

  void page(net::ResponseWriter& w, net::Request& r);
  void script(net::ResponseWriter& w, net::Request& r);
  void diff(net::ResponseWriter& w, net::Request& r);

 private:
  // Version `name` of the page, or the file as it is now for an empty name.
  util::Result<std::string> contentOf(const std::shared_ptr<session::File>& f, const std::string& name);

  session::Manager& sessions_;
  pages::PageFiles& files_;
  versions::Store* const versions_;
  logging::Logger& log_;
};

// The Content-Security-Policy of a version's preview: sandboxed (no script,
// its own origin), nothing loaded from anywhere, framed by this site only.
inline constexpr const char* kPreviewPolicy =
    "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:; frame-ancestors 'self'";
// The headers that make a version's answer its preview.
void previewHeaders(net::ResponseWriter& w);

}  // namespace pageloom::server
