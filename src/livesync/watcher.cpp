/*
 * Polls the watched files on one background thread and announces content that changed outside the
 * server once it has held still for the quiet time. Each tick copies the entry list; check()
 * compares file status, then content hashes, and publish() confirms the content under the file's
 * write lock, backs it up and hands it to the coordinator. mu_ guards the entry map, the counts
 * and the request flags, and is released during disk reads and publication.
 */
#include "livesync/watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <vector>

#include "htmlutil/markers.h"
#include "livesync/stream_coordinator.h"
#include "util/durable.h"
#include "util/fs.h"
#include "util/sha256.h"
#include "versions/key.h"

namespace pageloom::livesync {
namespace {

// Larger files are not pages anybody edits in a tab; they are not read
// into memory (the server refuses to save documents of this size too).
constexpr int64_t kMaxWatchedBytes = 52428800;

// The whole regular file at `path`, without following a symbolic link in
// its last component.
util::Result<std::string> readRegular(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the type and size are then
  // taken from the open descriptor, so they describe the very file being read.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return util::Error::fromErrno("open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::Error::fromErrno("stat " + path);
  if (!S_ISREG(st.st_mode)) return util::Error("not a regular file: " + path);
  if (st.st_size > kMaxWatchedBytes) return util::Error("too large: " + path, util::ErrorKind::TooLarge);
  return util::ReadAll(fd.get(), path, static_cast<size_t>(kMaxWatchedBytes));
}

}  // namespace

watcher::watcher(versions::Store* versions, logging::Logger* logger, WatcherTimings timings)
    : versions_(versions), log_(logger != nullptr ? *logger : logging::Logger::Discard()), timings_(timings) {}

watcher::~watcher() { shutdown(); }

watcher::statKey watcher::keyOf(const struct stat& st) {
  statKey k;
  k.size = st.st_size;
  k.modTime = st.st_mtim;
  k.ident = fmt::format("{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  return k;
}

void watcher::watch(const std::shared_ptr<session::File>& file) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto it = entries_.find(file->AbsPath);
  if (it != entries_.end()) {
    ++it->second->refs;
    // Makes the next check read the file even if its status is unchanged, so a change that reached
    // no stream earlier can be announced to the new holder.
    it->second->rearm = true;
    return;
  }
  auto e = std::make_shared<watchEntry>();
  e->file = file;
  e->refs = 1;
  entries_.emplace(file->AbsPath, std::move(e));
  if (!poller_.joinable()) poller_ = std::thread([this] { loop(); });
  cv_.notify_all();
}

void watcher::unwatch(const std::shared_ptr<session::File>& file) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(file->AbsPath);
  if (it == entries_.end()) return;
  if (--it->second->refs > 0) return;
  // A tick may still hold this entry through its copied list; the mark tells check() and publish()
  // to leave it alone.
  it->second->removed = true;
  entries_.erase(it);
}

void watcher::poke(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it != entries_.end()) it->second->poke = true;
}

uint64_t watcher::rounds() {
  std::lock_guard lock(mu_);
  return rounds_;
}

int watcher::refs(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  return it == entries_.end() ? 0 : it->second->refs;
}

void watcher::shutdown() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [path, e] : entries_) e->removed = true;
    entries_.clear();
  }
  cv_.notify_all();
  // The join happens after mu_ is released, because loop() needs the mutex to see closed_ and
  // return. A thread cannot join itself, hence the id test.
  if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
}

void watcher::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Idle while nothing is watched; otherwise one tick per poll interval.
    cv_.wait(lock, [this] { return closed_ || !entries_.empty(); });
    if (closed_) return;
    // Only closing cuts this wait short; a poke or a newly watched file waits for the next tick.
    if (cv_.wait_for(lock, timings_.poll, [this] { return closed_; })) return;
    lock.unlock();
    tick();
    lock.lock();
    ++rounds_;
  }
}

void watcher::tick() {
  std::vector<std::shared_ptr<watchEntry>> current;
  {
    std::lock_guard lock(mu_);
    current.reserve(entries_.size());
    for (auto& [path, e] : entries_) current.push_back(e);
  }
  for (auto& e : current) check(*e);
}

void watcher::check(watchEntry& e) {
  bool rearm = false, poked = false;
  {
    std::lock_guard lock(mu_);
    if (e.removed) return;
    // Both requests are used up here, even if this check returns early.
    rearm = std::exchange(e.rearm, false);
    poked = std::exchange(e.poke, false);
  }
  if (rearm) e.haveStat = false;
  const std::string& path = e.file->AbsPath;
  auto clearPending = [&e] {
    e.pendingHash.clear();
    e.pendingData.clear();
  };

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!e.absent) {
      e.absent = true;
      if (coord_ != nullptr) coord_->markAbsent(path);
    }
    clearPending();
    e.haveStat = false;
    return;
  }
  const statKey k1 = keyOf(st);
  // While a candidate is pending the file is read again despite an equal status, since the quiet
  // time is judged by content.
  if (e.pendingHash.empty() && e.haveStat && k1 == e.lastStat) return;

  auto content = readRegular(path);
  struct stat st2 {};
  // A status that differs before and after the read means the content may mix two states, so it is
  // discarded and the next tick tries again.
  if (!content.ok() || ::lstat(path.c_str(), &st2) != 0 || !(keyOf(st2) == k1)) {
    clearPending();
    // A file too large to read stays as it is until it changes again.
    e.haveStat = !content.ok() && content.error().is(util::ErrorKind::TooLarge);
    if (e.haveStat) e.lastStat = k1;
    return;
  }
  e.lastStat = k1;
  e.haveStat = true;
  e.absent = false;
  const std::string digest = util::sha256Hex(*content);
  const auto now = timings_.now ? timings_.now() : std::chrono::steady_clock::now();

  if (digest == e.pendingHash) {
    if (!poked && now - e.pendingAt < timings_.quiet) return;
    publish(e, digest, *content);
    return;
  }
  e.pendingHash = digest;
  e.pendingData = std::move(*content);
  e.pendingAt = now;
  // A poke leaves only half a poll interval to wait. With quiet 1000 ms and poll 400 ms, the start
  // moves back 800 ms, so the next tick sees about 1200 ms and publishes; unpoked, that takes
  // three ticks.
  const auto head = timings_.quiet - timings_.poll / 2;
  if (poked && head.count() > 0) e.pendingAt -= head;
}

void watcher::publish(watchEntry& e, const std::string& digest, const std::string& content) {
  session::File& f = *e.file;
  std::string pruneKey;
  {
    std::lock_guard fileLock(f.writeMutex());
    {
      // mu_ must be free again before the coordinator is called: removing a dropped stream calls
      // unwatch(), which locks it.
      std::lock_guard lock(mu_);
      e.pendingHash.clear();
      e.pendingData.clear();
      if (e.removed) return;
    }
    if (digest == f.LastStableObservation()) return;
    // The file may have changed while the write lock was awaited; on a mismatch the next check
    // starts over with a new quiet time.
    auto again = readRegular(f.AbsPath);
    if (!again.ok() || util::sha256Hex(*again) != digest) {
      e.haveStat = false;
      return;
    }
    const std::string key = f.HistoryKey();
    if (!key.empty() && versions_ != nullptr) {
      // The outside content is kept before anybody is told about it.
      const auto outcome = versions_->Backup(key, f.AbsPath, content, nullptr, versions::Why::OutsideEdit);
      // A failed backup is logged but does not hold back the announcement.
      if (outcome.error) {
        log_.Printf("Backup of external change to {} failed: {}", f.RelPath, outcome.error->message());
      }
      pruneKey = key;
    }
    const std::string message = f.Name + " changed on disk outside this tab";
    const bool delivered =
        coord_ != nullptr && coord_->publishExternalChange(e.file, message, htmlutil::StripToken(content));
    // Undelivered content stays unrecorded, so a later watch() can still lead to its announcement.
    if (delivered) {
      f.RecordStableObservation(digest);
      log_.Printf("External change detected in {}", f.RelPath);
    }
  }
  // Pruning runs after the write lock is released; a non-empty key implies that versions_ is set.
  if (!pruneKey.empty()) versions_->MaybePrune(pruneKey, f.AbsPath);
}

}  // namespace pageloom::livesync
