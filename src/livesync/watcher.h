// The disk watcher: notices when a watched file is changed by something
// other than the server (an editor, a script), backs the new content up and
// announces it to the file's tabs. It polls every 250 ms and publishes a
// change only after reading the same new content twice, at least 500 ms
// apart, so a half-written file is never published. Files are watched by
// reference count: the stream coordinator holds one count per live-sync
// stream and per wire handler of the file.
//
// Thread-safety: mu_ guards entries_, closed_, rounds_ and the flags of every entry
// (`refs`, `removed`, `rearm`, `poke`). Everything else of an entry belongs
// to the polling thread. The polling thread never holds mu_ while reading a
// file or calling out; a publication holds the file's write lock (the lock
// under which the server writes the file and records its digest), so a
// server write and a publication never interleave.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "logging/logger.h"
#include "session/manager.h"
#include "versions/store.h"

namespace pageloom::livesync {

class streamCoordinator;

struct WatcherTimings {
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds quiet{500};
  // The clock the quiet time is measured with (the steady clock when
  // empty); tests move it by hand. The polls keep the real interval.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class watcher {
 public:
  watcher(versions::Store* versions, logging::Logger* logger, WatcherTimings timings = {});
  ~watcher();
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;

  // Where confirmed changes are published; set once before the first watch.
  void setCoordinator(streamCoordinator* coord) { coord_ = coord; }

  // One more holder of the file; a new holder makes the next check read the
  // file again.
  void watch(const std::shared_ptr<session::File>& file);
  // One holder fewer; the file is forgotten when none is left.
  void unwatch(const std::shared_ptr<session::File>& file);
  // Asks for a prompt confirmation of a change in the file, if watched.
  void poke(const std::string& path);
  // Forgets every file and waits for the polling thread; nothing is
  // watched afterwards.
  void shutdown();

  // For tests: the number of holders of the path (0 when not watched).
  int refs(const std::string& path);
  // For tests: how many rounds of checks have finished. Once it moved on
  // by two, every watched file was looked at after the call that read it.
  uint64_t rounds();

 private:
  struct statKey {
    int64_t size = 0;
    struct timespec modTime {};
    std::string ident;
    bool operator==(const statKey& o) const {
      return size == o.size && modTime.tv_sec == o.modTime.tv_sec && modTime.tv_nsec == o.modTime.tv_nsec &&
             ident == o.ident;
    }
  };
  struct watchEntry {
    std::shared_ptr<session::File> file;
    // Guarded by mu_.
    int refs = 0;
    bool removed = false;
    bool rearm = false;
    bool poke = false;
    // Owned by the polling thread.
    std::string pendingHash;
    std::string pendingData;
    std::chrono::steady_clock::time_point pendingAt;
    bool absent = false;
    statKey lastStat;
    bool haveStat = false;
  };

  void loop();
  void tick();
  void check(watchEntry& e);
  void publish(watchEntry& e, const std::string& digest, const std::string& content);
  static statKey keyOf(const struct stat& st);

  versions::Store* const versions_;
  logging::Logger& log_;  // a discarding one when none was given
  const WatcherTimings timings_;
  streamCoordinator* coord_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::shared_ptr<watchEntry>> entries_;
  bool closed_ = false;
  uint64_t rounds_ = 0;
  std::thread poller_;  // started by the first watch, runs while entries exist, joined by shutdown
};

}  // namespace pageloom::livesync
