// Wire over HTTP: the event stream on which pages and processes receive a
// page's wire frames, and the POST through which they send one. Both sit
// behind their own caller guard: a browser page must be of this very
// origin, a request without browser headers counts as a local process (the
// server only accepts connections of its own user).
//
// Thread-safety: any thread.
#pragma once

#include <memory>
#include <string>

#include "livesync/live_sync.h"
#include "logging/logger.h"
#include "net/http.h"
#include "net/router.h"
#include "pages/page_files.h"
#include "pages/page_writer.h"
#include "session/manager.h"
#include "wire/hub.h"

namespace pageloom::server {

// Who is calling a wire endpoint: a browser page (it sent Sec-Fetch-Site or
// Origin) or a local process, and whether it may.
struct wireCaller {
  bool isPage = false;
  bool allowed = false;
};
wireCaller classifyWireCaller(const net::Request& r);

class WireRoutes {
 public:
  WireRoutes(session::Manager& sessions, pages::PageFiles& files, pages::PageWriter& writer, wire::wireHub& hub,
             livesync::LiveSync* ls, logging::Logger& log);

  // GET and POST /_/wire/...: the caller guard, then the wire routes.
  void handle(net::ResponseWriter& w, net::Request& r);

 private:
  void subscribe(net::ResponseWriter& w, net::Request& r);
  void send(net::ResponseWriter& w, net::Request& r);
  // The page a wire request is about: a page's own URL, or a process's
  // absolute path inside home (not internal, not hidden) that is registered.
  std::shared_ptr<session::File> target(const net::Request& r, bool isPage, const std::string& file) const;

  session::Manager& sessions_;
  pages::PageFiles& files_;
  pages::PageWriter& writer_;
  wire::wireHub& hub_;
  livesync::LiveSync* const ls_;
  logging::Logger& log_;
  net::Router router_;
};

}  // namespace pageloom::server
