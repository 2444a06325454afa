/*
 * Guards the frames and the done flag with one mutex, and notifies only after releasing it, so
 * that a woken stream needn't wait for the caller's lock.
 */
#include "util/frame_queue.h"

namespace pageloom::util {

FrameQueue::Offer FrameQueue::offer(Frame f) {
  {
    std::lock_guard lock(mu_);
    if (done_) return Offer::Stopped;
    if (frames_.size() >= capacity_) return Offer::Full;
    frames_.push_back(std::move(f));
  }
  wake_.Notify();
  return Offer::Accepted;
}

FrameQueue::Frame FrameQueue::next() {
  std::lock_guard lock(mu_);
  // The done flag plays no part here: frames queued before stop() can still be taken.
  if (frames_.empty()) return nullptr;
  Frame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

void FrameQueue::stop() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
  }
  wake_.Notify();
}

bool FrameQueue::stopped() const {
  std::lock_guard lock(mu_);
  return done_;
}

}  // namespace pageloom::util
