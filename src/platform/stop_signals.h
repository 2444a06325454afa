// SIGINT and SIGTERM as events: a thread of its own waits for them and calls
// back, so that a signal is seen at every moment of the process's life,
// whatever the other threads are doing (starting up, waiting for a dialog or
// a program).
#pragma once

#include <functional>
#include <thread>

#include "util/fs.h"

namespace pageloom::platform {

// Blocks SIGINT and SIGTERM in the calling thread. Call it in main() before
// any thread starts: every thread inherits the mask, so the signals neither
// interrupt nor end any of them and reach StopSignals alone. Programs the
// process runs start with an empty mask.
void BlockStopSignals();

class StopSignals {
 public:
  // Calls `onSignal` with the signal's number, on the watcher's thread, for
  // each SIGINT or SIGTERM, including one that arrived (blocked) before.
  explicit StopSignals(std::function<void(int sig)> onSignal);
  // Stops watching and joins the thread; signals that come later stay
  // pending.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void watch();

  std::function<void(int)> onSignal_;
  util::UniqueFd signals_;  // signalfd for SIGINT and SIGTERM
  util::UniqueFd stop_;     // eventfd: written once by the destructor
  std::thread thread_;
};

}  // namespace pageloom::platform
