// Background tasks that are owned: each runs on a thread of its own, finished
// ones are joined as new ones start, and the rest are joined by joinAll (or
// the destructor).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace pageloom::util {

// Thread-safety: spawn and joinAll may be called from any thread; a task may
// spawn another, but never call joinAll.
class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { joinAll(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void spawn(std::function<void()> fn);
  // Waits for every task, including those spawned while it waits.
  void joinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();

  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace pageloom::util
