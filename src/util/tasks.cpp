/*
 * Owns background threads: spawn joins those whose shared flag says finished, then adds one;
 * joinAll empties the list in rounds.
 */
#include "util/tasks.h"

namespace pageloom::util {

void Tasks::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  reapLocked();
  auto& t = tasks_.emplace_back();
  t.done = std::make_shared<std::atomic<bool>>(false);
  t.thread = std::thread([fn = std::move(fn), done = t.done] {
    fn();
    *done = true;
  });
}

void Tasks::joinAll() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    // Joined without mu_ held, or a task that spawns another would deadlock against this wait.
    for (auto& t : all) t.thread.join();
  }
}

void Tasks::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace pageloom::util
