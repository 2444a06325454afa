#include "livesync/live_sync.h"

#include "util/fs.h"

namespace pageloom::livesync {

std::unique_ptr<LiveSync> LiveSync::NewLiveSync(versions::Store* versions, logging::Logger* logger,
                                                Options options) {
  const std::string seqPath = util::joinPath(versions->baseDir(), ".livesync-seq");
  auto ls = std::unique_ptr<LiveSync>(new LiveSync(seqPath, versions, logger, std::move(options)));
  ls->hub_.startJanitor();
  return ls;
}

LiveSync::LiveSync(const std::string& seqPath, versions::Store* versions, logging::Logger* logger, Options options)
    : hub_(seqPath, std::move(options.now)), watcher_(versions, logger, options.watcher), coord_(&hub_, &watcher_) {
  watcher_.setCoordinator(&coord_);
}

LiveSync::~LiveSync() { Shutdown(); }

void LiveSync::Shutdown() {
  hub_.shutdown();
  watcher_.shutdown();
}

void LiveSync::DropSubscribers(const std::string& path) { hub_.dropSubscribers(path); }

}  // namespace pageloom::livesync
