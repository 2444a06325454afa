/*
 * Hands one update from the putting thread to the receiver, whichever of TryPut and Receive comes
 * first, calling the receiver only after mu_ is released so it may use the queue again.
 */
#include "tray/tray.h"

namespace pageloom::tray {

bool UpdateQueue::TryPut(UpdateInfo info) {
  std::function<void(UpdateInfo)> receiver;
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = info;
    receiver = receiver_;
  }
  if (receiver) receiver(std::move(info));
  return true;
}

void UpdateQueue::Receive(std::function<void(UpdateInfo)> receiver) {
  std::optional<UpdateInfo> queued;
  {
    std::lock_guard lock(mu_);
    receiver_ = receiver;
    queued = pending_;
  }
  if (queued && receiver) receiver(std::move(*queued));
}

}  // namespace pageloom::tray
