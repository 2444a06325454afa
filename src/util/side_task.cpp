#include "util/side_task.h"

#include <chrono>
#include <deque>
#include <system_error>
#include <thread>

namespace pageloom::util {

// The kept threads and the work waiting for one. Never destroyed: a thread
// may still wait on it while the process ends.
struct SideThreads {
  // A thread with nothing to do for this long leaves.
  static constexpr auto kIdleLimit = std::chrono::seconds(30);

  std::mutex mu;
  std::condition_variable work;
  std::deque<SideTask*> queue;  // guarded by mu
  int idle = 0;                 // guarded by mu: threads waiting for work

  static SideThreads& get() {
    static auto* threads = new SideThreads;
    return *threads;
  }

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      const bool got = work.wait_for(lock, kIdleLimit, [&] { return !queue.empty(); });
      --idle;
      if (!got) return;
      SideTask* task = queue.front();
      queue.pop_front();
      lock.unlock();
      task->run();
      lock.lock();
    }
  }

  // False when no thread is free and none can be started.
  bool hand(SideTask* task) {
    std::unique_lock lock(mu);
    if (idle <= static_cast<int>(queue.size())) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
    }
    queue.push_back(task);
    lock.unlock();
    work.notify_one();
    return true;
  }
};

SideTask::SideTask(std::function<void()> fn) : fn_(std::move(fn)) {
  if (!SideThreads::get().hand(this)) run();
}

void SideTask::run() {
  fn_();
  // Told under the lock: once the owner sees it, nothing here touches the
  // task again.
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_one();
}

void SideTask::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

}  // namespace pageloom::util
