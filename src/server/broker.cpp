/*
 * Holds file requests that no read root covers until the user answers a prompt, and turns the
 * answer into a grant or a refusal. Request threads wait in await, while one timer thread runs
 * flush and decide, so batching, dialog and grant follow one another there. Both sides share the
 * waiter: its answer is written under mu_, and changed_ wakes the request thread. prompting_ keeps
 * flush and runPrompt from showing dialogs together; whoever clears it must call rearmLocked,
 * since requests parked meanwhile set no timer.
 */
#include "server/broker.h"

#include <fmt/format.h>

#include "session/path_rules.h"
#include "util/fs.h"
#include "util/strings.h"

namespace pageloom::server {

using Clock = std::chrono::steady_clock;

std::string topSegment(const std::string& home, const std::string& path) {
  // With home "/h", "/h/Documents/a/b.css" becomes "Documents/a/b.css" and yields "Documents";
  // "/x/y" climbs out of home and yields "".
  const std::string rel = session::relativePath(home, path);
  if (rel == "." || rel == ".." || util::startsWith(rel, "../") || (!path.empty() && path[0] != '/')) return "";
  return rel.substr(0, rel.find('/'));
}

std::string commonDir(const std::vector<std::string>& folders) {
  if (folders.empty()) return "";
  const auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  std::vector<std::string> first = split(folders[0]);
  size_t keep = first.size();
  for (size_t k = 1; k < folders.size(); ++k) {
    const auto other = split(folders[k]);
    size_t n = 0;
    while (n < keep && n < other.size() && session::SamePathComponent(first[n], other[n])) ++n;
    keep = n;
  }
  // The empty part before the leading slash is kept by split and puts that slash back here:
  // "/h/D/a" and "/h/D/b/c" share "", "h", "D" and give "/h/D", while "/a/x" and "/b/y" share only
  // "" and give "".
  std::string out;
  for (size_t i = 0; i < keep; ++i) {
    if (i > 0) out += '/';
    out += first[i];
  }
  return out;
}

broker::broker(session::Manager* sessions, logging::Logger* logger, ConfirmFunc confirm, BrokerTimings timings)
    : sessions_(sessions), log_(logger != nullptr ? *logger : logging::Logger::Discard()), timings_(timings), confirm_(std::move(confirm)) {
  timerThread_ = std::thread([this] { timerLoop(); });
}

broker::~broker() {
  // The timer loop ends only once closed_ is set, so this must come before the join; a dialog
  // still on screen holds up the join until it returns.
  shutdown();
  timerThread_.join();
}

void broker::setLabel(std::string label) {
  std::lock_guard lock(mu_);
  label_ = std::move(label);
}

void broker::setConfirm(ConfirmFunc confirm) {
  std::lock_guard lock(mu_);
  confirm_ = std::move(confirm);
}

void broker::setTrust(std::function<util::Status(const std::string&)> trust,
                      std::function<bool(const std::string&)> mayTrust) {
  std::lock_guard lock(mu_);
  trust_ = std::move(trust);
  mayTrust_ = std::move(mayTrust);
}

bool broker::isSuppressedLocked(const std::string& path) const {
  for (const auto& s : suppressed_) {
    if (session::EqualOrUnder(path, s)) return true;
  }
  return false;
}

bool broker::await(const net::Request& r, const std::string& path) {
  auto w = std::make_shared<parkWaiter>();
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (sessions_->AssetRoot(path)) return true;
    if (isSuppressedLocked(path)) return false;
    if (waiters_.size() >= kMaxParked) {
      log_.Printf("broker: park cap reached, denying {}", path);
      return false;
    }
    w->path = path;
    w->dir = util::dirName(path);
    waiters_.push_back(w);
    armLocked();
  }
  const auto giveUp = Clock::now() + timings_.parkTimeout;
  std::unique_lock lock(mu_);
  for (;;) {
    if (w->answer) return *w->answer;
    if (Clock::now() >= giveUp) break;
    lock.unlock();
    // Asked without mu_, so that other threads can go on; an answer may land meanwhile, hence the
    // second look before acting on a departed client.
    const bool gone = r.Done();
    lock.lock();
    if (w->answer) return *w->answer;
    if (gone) break;
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  // If flush has already moved the waiter into its group, this erases nothing; the shared pointer
  // keeps the waiter valid for the late answer, which nobody reads.
  std::erase(waiters_, w);
  return false;
}

void broker::armLocked() {
  if (prompting_ || closed_) return;
  const auto now = Clock::now();
  // With the default timings the first request sets the flush 250 ms ahead, and each one within
  // 750 ms of that start moves it to 250 ms after itself. Requests at 0, 200, 400, 600 and 740 ms
  // set it to 250, 450, 650, 850 and 990; one at 800 leaves 990, so a steady stream cannot put the
  // prompt off for good.
  if (!timer_) {
    batchAt_ = now;
    timer_ = now + timings_.batchDelay;
  } else if (now - batchAt_ < timings_.stretchWindow) {
    timer_ = now + timings_.batchDelay;
  }
  changed_.notify_all();
}

void broker::rearmLocked() {
  if (closed_ || prompting_ || timer_ || waiters_.empty()) return;
  batchAt_ = Clock::now();
  timer_ = batchAt_ + timings_.batchDelay;
  changed_.notify_all();
}

void broker::timerLoop() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (!timer_) {
      changed_.wait(lock);
      continue;
    }
    const auto due = *timer_;
    if (Clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    lock.unlock();
    flush();
    lock.lock();
  }
}

void broker::answer(const std::vector<Waiter>& waiters, bool allowed) {
  if (waiters.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& w : waiters) w->answer = allowed;
  changed_.notify_all();
}

void broker::flush() {
  std::vector<Waiter> refused, group;
  std::string candidate;
  ConfirmFunc confirm;
  std::function<util::Status(const std::string&)> trust;
  std::function<bool(const std::string&)> mayTrust;
  {
    std::lock_guard lock(mu_);
    // Cleared even if a runPrompt dialog is up and flush returns at once: the end of that dialog
    // calls rearmLocked, which does nothing while a timer is set.
    timer_.reset();
    if (closed_ || prompting_ || waiters_.empty()) return;
    if (!suppressed_.empty()) {
      std::vector<Waiter> keep;
      for (auto& w : waiters_) (isSuppressedLocked(w->path) ? refused : keep).push_back(w);
      waiters_.swap(keep);
    }
    if (waiters_.empty()) {
      rearmLocked();
    } else {
      const std::string& home = sessions_->HomeDir();
      const std::string top = topSegment(home, waiters_.front()->path);
      std::vector<Waiter> others;
      std::vector<std::string> dirs;
      // Only the first waiter's group is taken; the others stay queued for a later batch, so one
      // flush shows at most one dialog.
      for (auto& w : waiters_) {
        if (topSegment(home, w->path) == top) {
          group.push_back(w);
          dirs.push_back(w->dir);
        } else {
          others.push_back(w);
        }
      }
      candidate = commonDir(dirs);
      waiters_.swap(others);
      if (sessions_->CanGrant(candidate)) {
        // Set under the same lock that takes the group, so runPrompt cannot start a dialog in
        // between.
        prompting_ = true;
        confirm = confirm_;
        trust = trust_;
        mayTrust = mayTrust_;
      } else {
        refused.insert(refused.end(), group.begin(), group.end());
        group.clear();
        rearmLocked();
      }
    }
  }
  answer(refused, false);
  if (group.empty()) return;
  decide(group, candidate, confirm, trust, mayTrust);
  std::lock_guard lock(mu_);
  prompting_ = false;
  changed_.notify_all();
  rearmLocked();
}

void broker::decide(const std::vector<Waiter>& group, const std::string& folder, const ConfirmFunc& confirm,
                    const std::function<util::Status(const std::string&)>& trust,
                    const std::function<bool(const std::string&)>& mayTrust) {
  std::string target = folder;
  if (auto r = util::resolveSymlinks(folder); r.ok()) target = *r;
  const bool offer = trust && mayTrust && mayTrust(target);
  const auto [title, message] = dialogText(target, offer);
  // Deny is the starting value, so a prompt that fails counts as a refusal and suppresses the
  // folder.
  platform::ConfirmChoice choice = platform::ConfirmChoice::ConfirmDeny;
  auto asked = confirm ? confirm(title, message, offer) : platform::Confirm(title, message, offer);
  if (asked.ok()) {
    choice = *asked;
  } else {
    log_.Printf("broker: confirm error for {}: {}", target, asked.error().message());
  }
  const auto suppress = [&] {
    std::lock_guard lock(mu_);
    // The requested spelling is stored, not the resolved one, because isSuppressedLocked compares
    // it with paths as the requests spell them.
    suppressed_.push_back(folder);
  };
  if (choice == platform::ConfirmChoice::ConfirmDeny) {
    // Comes before the answer, so a page that retries at once is refused instead of parking again.
    suppress();
    answer(group, false);
    return;
  }
  if (auto st = sessions_->GrantCanonicalRoot(target); !st.ok()) {
    log_.Printf("broker: grant {} failed: {}", target, st.error().message());
    suppress();
    answer(group, false);
    return;
  }
  log_.Printf("broker: granted read access to {}", target);
  answer(group, true);
  if (choice == platform::ConfirmChoice::ConfirmTrustFolder && offer) {
    if (auto st = trust(target); !st.ok()) {
      log_.Printf("broker: could not trust {}: {}", target, st.error().message());
    } else {
      log_.Printf("broker: trusted folder added from prompt: {}", target);
    }
  }
  const bool alsoResolved = target != folder;
  std::vector<Waiter> released;
  {
    std::lock_guard lock(mu_);
    std::vector<Waiter> keep;
    for (auto& w : waiters_) (authorizedNow(w->path, alsoResolved) ? released : keep).push_back(w);
    waiters_.swap(keep);
  }
  answer(released, true);
}

// A grant made through a symlink is for the real path, so a request spelled through the link may
// match only after resolving.
bool broker::authorizedNow(const std::string& path, bool alsoResolved) const {
  if (sessions_->AssetRoot(path)) return true;
  if (!alsoResolved) return false;
  auto r = util::resolveSymlinks(path);
  return r.ok() && sessions_->AssetRoot(*r);
}

// Must not be called from inside an action or a confirm hook: it would wait for prompting_, which
// clears only after that outer call returns.
bool broker::runPrompt(const std::function<void()>& action) {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !prompting_ || closed_; });
    if (closed_) return false;
    prompting_ = true;
  }
  action();
  std::lock_guard lock(mu_);
  prompting_ = false;
  changed_.notify_all();
  rearmLocked();
  return true;
}

void broker::shutdown() {
  std::vector<Waiter> taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    timer_.reset();
    taken.swap(waiters_);
    changed_.notify_all();
  }
  // Outside the block because answer locks mu_ itself. A group whose dialog is on screen has left
  // waiters_ and still gets the user's answer.
  answer(taken, false);
}

std::pair<std::string, std::string> broker::dialogText(const std::string& folder, bool offer) const {
  std::string subject;
  {
    std::lock_guard lock(mu_);
    subject = label_.empty() ? "A page you opened in Page Loom" : label_;
  }
  std::string message = subject + " is trying to read files in:\n\n" + folder + "\n\n";
  if (offer) {
    message +=
        "Allow Once gives it read-only access to that folder until you quit.\n\n"
        "Trust This Folder is permanent: every Page Loom file in it opens editable with no prompts, including "
        "files added later, and any file in it can change any other.";
  } else {
    message += "Allow read-only access to that folder and everything inside it?";
  }
  return {"Page Loom", message};
}

}  // namespace pageloom::server
