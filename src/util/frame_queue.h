// The frames waiting for one event stream: bounded, never blocking the one
// who offers, with a wake-up a stream can wait on together with its socket.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "util/event.h"

namespace pageloom::util {

class FrameQueue {
 public:
  using Frame = std::shared_ptr<const std::string>;

  explicit FrameQueue(size_t capacity) : capacity_(capacity) {}

  enum class Offer { Accepted, Full, Stopped };
  // Queues the frame without waiting: Full when `capacity` frames wait.
  Offer offer(Frame f);
  // The oldest queued frame, or nullptr.
  Frame next();
  // Fires the done signal once; the stream ends when it sees it.
  void stop();
  bool stopped() const;
  // Readable when a frame was queued or the queue stopped; a stream drains
  // it, then takes frames until next() gives nullptr.
  const Event& wake() const { return wake_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Frame> frames_;
  bool done_ = false;
  Event wake_;
};

}  // namespace pageloom::util
