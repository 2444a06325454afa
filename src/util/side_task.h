// Work done beside the caller's own on a thread kept for such work: saves
// write a page's version and its history's meta.json while the page itself
// is written, and starting a thread for each would cost more than the
// hand-over. Threads are started when none is free and leave after a while
// with nothing to do.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace pageloom::util {

// Runs `fn` on a kept thread from construction on; wait() (or the
// destructor) returns once it has run. With no thread to be had, `fn` runs
// in the constructor, on the caller's thread.
//
// Thread-safety: one owner waits for it. A task may start others and wait
// for them: a task never waits in line behind another for a thread.
class SideTask {
 public:
  explicit SideTask(std::function<void()> fn);
  ~SideTask() { wait(); }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  void wait();

 private:
  friend struct SideThreads;
  void run();

  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
};

}  // namespace pageloom::util
