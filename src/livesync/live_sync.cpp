#include "livesync/live_sync.h"

#include "util/fs.h"

namespace pageloom::livesync {

std::unique_ptr<LiveSync> LiveSync::NewLiveSync(versions::Store* versions, logging::Logger* logger,
                                                Options options) {
  auto ls = std::unique_ptr<LiveSync>(new LiveSync(versions, logger, std::move(options)));
  ls->hub_.startJanitor();
  return ls;
}

// The sequence file lives in the store's root and is reached through the
// root the store checked: where the store refuses its root (a symbolic link
// in its place), nothing is read or written there either.
LiveSync::LiveSync(versions::Store* versions, logging::Logger* logger, Options options)
    : hub_(util::joinPath(versions->baseDir(), ".livesync-seq"), std::move(options.now),
           [versions](bool create) { return versions->Root(create); },
           [logger](const util::Error& e) {
             if (logger != nullptr) logger->Printf("live-sync: sequence file not kept: {}", e.message());
           }),
      watcher_(versions, logger, options.watcher),
      coord_(&hub_, &watcher_) {
  watcher_.setCoordinator(&coord_);
}

LiveSync::~LiveSync() { Shutdown(); }

void LiveSync::Shutdown() {
  hub_.shutdown();
  watcher_.shutdown();
}

void LiveSync::DropSubscribers(const std::string& path) { hub_.dropSubscribers(path); }

}  // namespace pageloom::livesync
