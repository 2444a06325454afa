// The live-sync service shared by every site: the hub that fans frames out
// to tabs, the disk watcher that notices outside changes, and the stream
// coordinator that keeps the two in step. One per process, created at start
// and shut down once at exit (hub first, then watcher); servers borrow it.
#pragma once

#include <memory>
#include <string>

#include "livesync/hub.h"
#include "livesync/stream_coordinator.h"
#include "livesync/watcher.h"
#include "logging/logger.h"
#include "versions/store.h"

namespace pageloom::livesync {

struct Options {
  WatcherTimings watcher;
  NowFunc now;  // the hub's clock for retention and cursors; empty: the system clock
};

class LiveSync {
 public:
  // The sequence file is ".livesync-seq" in the store's root; the janitor
  // starts now.
  static std::unique_ptr<LiveSync> NewLiveSync(versions::Store* versions, logging::Logger* logger,
                                               Options options = {});
  ~LiveSync();

  void Shutdown();
  // Ends every stream of the file (its folder stopped being trusted).
  void DropSubscribers(const std::string& path);

  livesync::hub& hub() { return hub_; }
  livesync::watcher& watcher() { return watcher_; }
  streamCoordinator& coord() { return coord_; }

 private:
  LiveSync(versions::Store* versions, logging::Logger* logger, Options options);

  livesync::hub hub_;
  livesync::watcher watcher_;
  streamCoordinator coord_;
};

}  // namespace pageloom::livesync
