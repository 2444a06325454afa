// What saving and restoring tell the live-sync service: that the server
// itself replaced a file (so the disk watcher stays quiet about it), the
// saved document for the file's other tabs, and warning notices. The
// service's streams arrive with live sync; until then servers run without
// one and these calls do nothing.
#pragma once

#include <memory>
#include <string>

#include "session/manager.h"

namespace pageloom::server {

class LiveSync {
 public:
  virtual ~LiveSync() = default;
  virtual void acceptServerReplacement(const std::string& path) = 0;
  virtual void broadcastDiskHTML(const std::shared_ptr<session::File>& file, const std::string& html) = 0;
  virtual void notifyWarning(const std::shared_ptr<session::File>& file, const std::string& message) = 0;
};

}  // namespace pageloom::server
