// Live sync over HTTP: the event stream a tab keeps open for its page, and
// the relay through which a tab sends its unsaved HTML to the other tabs.
// A page names itself by its own URL. Without a live-sync service both
// answer 404.
//
// Thread-safety: any thread.
#pragma once

#include "livesync/live_sync.h"
#include "logging/logger.h"
#include "net/http.h"
#include "session/manager.h"

namespace pageloom::server {

class LiveSyncRoutes {
 public:
  LiveSyncRoutes(session::Manager& sessions, livesync::LiveSync* ls, logging::Logger& log);

  void stream(net::ResponseWriter& w, net::Request& r);
  void relay(net::ResponseWriter& w, net::Request& r);

 private:
  session::Manager& sessions_;
  livesync::LiveSync* const ls_;
  logging::Logger& log_;
};

}  // namespace pageloom::server
