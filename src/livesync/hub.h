// The live-sync hub: fans frames of a file out to the streams of its open
// tabs, on two lanes per file ("live" carries unsaved edits and warnings,
// "saved" carries what reached the disk). Every frame gets a sequence number
// that never goes backwards, also across restarts (the high-water mark in
// ".livesync-seq" is written ahead in blocks). Recent frames are retained per
// lane so that a reconnecting tab gets what it missed; a file replaced on
// disk by a different file starts a new generation, and tabs that resume
// across it are told to resynchronise. Tabs that do not read fast enough
// are dropped instead of blocking a publisher.
//
// Thread-safety: one mutex, mu_, guards everything; every operation holds
// it for its whole run except the identity probes (opening the file) and
// the stopping of subscribers in dropSubscribers. Frames reach streams only
// through the subscribers' bounded queues. While holding mu_ the hub calls
// no other component but the sequence file's folder function and, once,
// its refusal function (the version store and the logger, which call
// nothing back); callers may hold a file's write lock and the stream
// coordinator's mutex when they call in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "livesync/frame.h"
#include "platform/anchor.h"
#include "util/dir_handle.h"
#include "util/event.h"
#include "util/frame_queue.h"
#include "util/time_format.h"

namespace pageloom::livesync {

using Frame = std::shared_ptr<const std::string>;
using NowFunc = std::function<util::SysTime()>;
// The folder the sequence file is read and written in, reached only through
// this handle (created first when `create`), or why it may not be used.
using SeqFolderFunc = std::function<util::Result<util::DirHandle>(bool create)>;
// Told of the first failure to reach that folder (a missing folder on
// reading is no failure).
using SeqRefusedFunc = std::function<void(const util::Error&)>;

inline constexpr size_t kQueueFrames = 32;
inline constexpr size_t kMaxRetainedFrame = 16 * 1024 * 1024;
inline constexpr size_t kLaneFrames = 64;
inline constexpr size_t kLaneBytes = 16 * 1024 * 1024;
inline constexpr size_t kTotalFrames = 512;
inline constexpr size_t kTotalBytes = 64 * 1024 * 1024;
inline constexpr auto kFrameAge = std::chrono::seconds(300);
inline constexpr auto kCursorLife = std::chrono::seconds(300);
inline constexpr size_t kDisconnectedCursors = 1024;
inline constexpr size_t kIdleIncarnations = 256;
inline constexpr auto kJanitorPeriod = std::chrono::seconds(30);
inline constexpr int64_t kHighWaterStep = 10'000;
inline constexpr size_t kMaxNotifiedHTML = 12 * 1024 * 1024;

inline constexpr std::string_view kLaneLive = "live";
inline constexpr std::string_view kLaneSaved = "saved";

// One open stream. The hub offers it frames; its stream takes them.
//
// Thread-safety: the queue and the stopped flag have their own mutex;
// `removed` belongs to the stream coordinator and is guarded by its mutex.
class subscriber : public util::FrameQueue {
 public:
  subscriber(std::string key, std::string lane, int64_t lastEventID, std::string resumeID);

  const std::string key;   // the file's absolute path
  const std::string lane;  // "live" or "saved"
  const int64_t lastEventID;
  const std::string resumeID;

  bool removed = false;  // set once by the coordinator's remove
};

class hub {
 public:
  // Reads the high-water mark from the file named like `seqPath`'s last
  // component in the folder `folder` gives (by default `seqPath`'s folder,
  // created when a mark is written). `now` replaces the system clock for
  // retention and cursor times (never for sequence numbers).
  explicit hub(std::string seqPath, NowFunc now = nullptr, SeqFolderFunc folder = nullptr,
               SeqRefusedFunc refused = nullptr);
  ~hub();
  hub(const hub&) = delete;
  hub& operator=(const hub&) = delete;

  // Starts the janitor (expiry every 30 s) once.
  void startJanitor();

  struct Attached {
    int64_t position = 0;       // the stream's resume position N
    std::vector<Frame> replay;  // retained frames after N on its lane, oldest first
    bool resync = false;        // the tab must reload the file
  };
  Attached add(const std::shared_ptr<subscriber>& s);
  void remove(const std::shared_ptr<subscriber>& s);

  using Dropped = std::vector<std::shared_ptr<subscriber>>;
  // Each publication returns the subscribers dropped as too slow; the
  // caller finishes removing them.
  Dropped relay(const std::string& path, encodedHTML html, std::string_view sender, std::string_view identityMap);
  Dropped broadcastSaved(const std::string& path, std::string_view html, std::string_view sender);
  Dropped notifyWarning(const std::string& path, std::string_view message);
  struct Published {
    bool delivered = false;  // at least one subscriber accepted a frame
    Dropped dropped;
  };
  Published publishExternalChange(const std::string& path, std::string_view message, std::string_view html);

  // The server itself replaced the file: take its new identity without
  // counting it as a different file.
  void acceptServerReplacement(const std::string& path);
  // The file is gone: its retained frames are useless.
  void markAbsent(const std::string& path);
  // Stops every stream of the file.
  void dropSubscribers(const std::string& path);
  void shutdown();

  // Fired once at shutdown.
  const util::Event& closing() const { return closing_; }

  // For tests and benchmarks.
  int64_t lastSeq();
  size_t retainedFrames();
  size_t subscriberCount(const std::string& path);
  uint64_t generation(const std::string& path);
  void expireNow();

 private:
  struct retainedFrame {
    int64_t seq;
    Frame frame;
    util::SysTime publishedAt;
  };
  struct laneBucket {
    std::deque<retainedFrame> frames;
    size_t bytes = 0;
    int64_t droppedThrough = 0;
  };
  struct incarnation {
    uint64_t generation = 1;
    std::unique_ptr<platform::Anchor> anchor;
    util::SysTime lastTouch;
    laneBucket live, saved;
  };
  struct resumeCursor {
    std::string path;
    uint64_t generation = 0;
    std::string lane;
    std::string resumeID;
    int64_t baseline = 0;
    std::optional<util::SysTime> disconnectAt;
    util::SysTime touched;
  };
  using Probe = std::unique_ptr<platform::Anchor>;

  util::SysTime now() const;
  int64_t nextSeqLocked();
  // The sequence file's folder; the first failure is told to refused_.
  util::Result<util::DirHandle> seqFolder(bool create);
  std::optional<int64_t> readSeqHighWaterInFolder();
  void writeSeqHighWater(int64_t value);

  incarnation& ensureIncarnationLocked(const std::string& path);
  static laneBucket& bucketFor(incarnation& inc, std::string_view lane);
  void dropFrontLocked(laneBucket& b);
  void clearBucketsLocked(incarnation& inc);
  void retainLocked(const std::string& path, std::string_view lane, int64_t seq, const Frame& frame);
  void dropGlobalOldestLocked();
  struct enqueued {
    size_t accepted = 0;
    Dropped dropped;
  };
  enqueued enqueueLocked(const std::string& path, std::string_view lane, int64_t seq, const Frame& frame);
  Dropped publish(const std::string& path, std::string_view lane, const payloadTemplate& payload);

  void observeIdentityLocked(const std::string& path, Probe probe);
  void deleteCursorsLocked(const std::string& path);
  std::pair<int64_t, bool> resumePointLocked(const subscriber& s, uint64_t generation);
  static std::string cursorKey(const std::string& path, uint64_t generation, std::string_view lane,
                               const std::string& resumeID);

  void expireLocked();
  void reapIncarnationsLocked();
  void capDisconnectedCursorsLocked();
  void janitor();

  const std::string seqName_;
  const SeqFolderFunc seqFolder_;
  const SeqRefusedFunc seqRefused_;
  bool seqRefusalTold_ = false;  // guarded by mu_ (or owned by the constructor)
  const NowFunc now_;

  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<subscriber>>> subs_;
  int64_t seq_ = 0;
  int64_t persisted_ = 0;
  bool closed_ = false;
  std::unordered_map<std::string, incarnation> incs_;
  std::unordered_map<std::string, resumeCursor> cursors_;
  size_t replayFrames_ = 0;
  size_t replayBytes_ = 0;
  util::Event closing_;

  std::thread janitor_;       // started once by startJanitor
  bool janitorStop_ = false;  // guarded by mu_
  std::condition_variable janitorCv_;
};

// Opens the path read-only and keeps its identity; nullptr when it cannot be
// opened or is not a regular file.
std::unique_ptr<platform::Anchor> probeIdentity(const std::string& path);

// The high-water mark stored in a sequence file, or nullopt when there is no
// file or it does not hold a positive decimal integer.
std::optional<int64_t> readSeqHighWater(const std::string& path);

}  // namespace pageloom::livesync
