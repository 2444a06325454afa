// A wake-up that can be waited on together with sockets: an eventfd whose
// descriptor turns readable after Notify and stays so until Drain.
#pragma once

#include "util/fs.h"

namespace pageloom::util {

class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Makes fd() readable; safe from any thread, never blocks.
  void Notify() const;
  // Makes fd() unreadable again until the next Notify.
  void Drain() const;
  // For poll(): POLLIN after Notify.
  int fd() const { return fd_.get(); }
  // False when no descriptor could be made (the process is out of them).
  bool valid() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

}  // namespace pageloom::util
