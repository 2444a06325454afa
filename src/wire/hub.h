// The wire hub of one site: fans wire frames out to the streams subscribed
// to a file. One subscriber per file may be the handler (a process that
// acts on requests); the others are observers. Terminal frames ("wire/done",
// "wire/error") are retained for five minutes so that a stream that
// reconnects with its last event id still learns the outcome. A subscriber
// that falls 32 frames behind is dropped instead of blocking a publisher.
//
// Thread-safety: mu_ guards chans_, seq_, closed_ and terminalBytes_, and
// every wireSub's `removed` flag. The hub calls nothing outside itself while
// holding mu_; subscribers are stopped after it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/event.h"
#include "util/frame_queue.h"
#include "wire/frame.h"

namespace pageloom::wire {

inline constexpr size_t kSubscribersPerFile = 8;
inline constexpr size_t kQueueFrames = 32;
inline constexpr auto kTerminalLife = std::chrono::seconds(300);
inline constexpr size_t kTerminalsPerFile = 32;
inline constexpr size_t kTerminalBytes = 8 * 1024 * 1024;

using Frame = std::shared_ptr<const std::string>;
using Clock = std::chrono::steady_clock;

// One stream. The hub offers it frames; its stream takes them.
//
// Thread-safety: the queue and the done flag have their own mutex;
// `removed` is guarded by the hub's mutex.
class wireSub : public util::FrameQueue {
 public:
  wireSub(std::string key, bool handler) : FrameQueue(kQueueFrames), key(std::move(key)), handler(handler) {}

  const std::string key;  // the file's absolute path
  const bool handler;

  bool removed = false;  // guarded by the hub's mutex
};

class wireHub {
 public:
  using NowFunc = std::function<Clock::time_point()>;
  // `now` replaces the steady clock for retention (tests).
  explicit wireHub(NowFunc now = nullptr) : now_(std::move(now)) {}
  ~wireHub() { shutdown(); }
  wireHub(const wireHub&) = delete;
  wireHub& operator=(const wireHub&) = delete;

  // Attaches the subscriber; returns the stream bytes of the retained
  // terminal frames numbered above `lastEventID`, in ascending order.
  // Errors: "shutting down", "too many wire subscribers", "a handler is
  // already attached".
  util::Result<std::vector<Frame>> add(const std::shared_ptr<wireSub>& s, int64_t lastEventID);
  // Detaches the subscriber once and stops it.
  void remove(const std::shared_ptr<wireSub>& s);

  struct Delivered {
    int handler = 0;    // 0 or 1
    int observers = 0;
  };
  // Publishes the frame (v, from and file already set) to the subscribers
  // of `path`. A file nobody subscribed to gets nothing, terminal or not.
  Delivered publish(const std::string& path, const wireEnvelope& frame);

  void shutdown();
  const util::Event& closing() const { return closing_; }

  // For tests.
  size_t channelCount();
  size_t retainedBytes();

 private:
  struct wireTerminal {
    int64_t seq;
    Frame frame;
    Clock::time_point at;
  };
  struct wireChannel {
    std::vector<std::shared_ptr<wireSub>> subs;
    std::shared_ptr<wireSub> handler;
    // Retained terminal frames by id; `order` keeps ids in retention order
    // so that ties between equal times go to the first retained.
    std::unordered_map<std::string, wireTerminal> terminal;
    std::vector<std::string> order;
  };

  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  int64_t nextSeqLocked();
  void dropTerminalLocked(wireChannel& ch, const std::string& id);
  void expireLocked(wireChannel& ch);
  void enforceTerminalBytesLocked();
  void sweepLocked();
  // Takes the subscriber out of its channel (and the handler slot), deleting
  // the channel once it holds nothing.
  void detachLocked(const std::shared_ptr<wireSub>& s);

  const NowFunc now_;
  std::mutex mu_;
  std::unordered_map<std::string, wireChannel> chans_;
  int64_t seq_ = 0;
  bool closed_ = false;
  size_t terminalBytes_ = 0;
  util::Event closing_;
};

}  // namespace pageloom::wire
