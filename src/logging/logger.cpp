/*
 * Stamps messages with the UTC time and gets them into the log file, either at once or gathered in
 * a queue. Both ways end in append, which writes to the current sink, adds to its byte count and
 * starts a rotation at the limit. A direct line first joins the waiting queue, so older lines stay
 * ahead of it. Rotation and Close only swap the shared sink pointer, and a writer that loaded the
 * old one keeps its descriptor open until it is done.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include "util/fs.h"
#include "util/time_format.h"

namespace pageloom::logging {
namespace {

// O_APPEND makes the kernel place each write at the current end, which lets threads write side by
// side without a lock. The mode applies only when the file is created.
int openAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void writeStderr(std::string_view s) { (void)util::writeAll(STDERR_FILENO, s); }

}  // namespace

util::Result<std::unique_ptr<Logger>> Logger::New(const std::string& path) { return open(path, false); }

util::Result<std::unique_ptr<Logger>> Logger::NewDualWrite(const std::string& path) { return open(path, true); }

util::Result<std::unique_ptr<Logger>> Logger::open(const std::string& path, bool tee) {
  const int fd = openAppend(path);
  if (fd < 0) return util::Error::fromErrno("open " + path);
  // The existing size seeds the byte count, so a log reopened after a restart still rotates at the
  // limit.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return util::Error::fromErrno("stat " + path, e);
  }
  return std::unique_ptr<Logger>(new Logger(fd, path, st.st_size, tee));
}

Logger::sink::~sink() {
  // Standard error, used after a failed rotation, is not owned and must stay open.
  if (owned) ::close(fd);
}

Logger::Logger(int fd, std::string path, int64_t size, bool tee)
    : sink_(std::make_shared<sink>(fd, true, size)), path_(std::move(path)), teeStderr_(tee) {}

Logger& Logger::Discard() {
  static Logger none;
  return none;
}

Logger::~Logger() { Close(); }

void Logger::writeMessage(std::string_view message) {
  fmt::memory_buffer line;
  appendTimestamp(line);
  line.append(message);
  line.push_back('\n');
  writeLine({line.data(), line.size()});
}

void Logger::appendTimestamp(fmt::memory_buffer& out) {
  // The date and time of day change once a second: each thread keeps its
  // last one written out.
  struct second {
    time_t at = -1;
    std::string text;  // "2006-01-02T15:04:05"
  };
  thread_local second last;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != last.at) {
    const std::string whole = util::formatLogTimestamp(util::SysTime(std::chrono::seconds(now.tv_sec)));
    // Cuts the fraction off, as the milliseconds are added fresh for each line.
    last.text = whole.substr(0, whole.find('.'));
    last.at = now.tv_sec;
  }
  out.append(last.text);
  // Truncated, not rounded: 7,900,000 ns gives 7, written as "007".
  const auto ms = static_cast<int>(now.tv_nsec / 1'000'000);
  const char tail[] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                       static_cast<char>('0' + ms % 10), 'Z', ' '};
  out.append(tail, tail + sizeof tail);
}

void Logger::Queue(std::string_view message) {
  constexpr size_t kQueueBytes = 16 * 1024;
  if (!sink_.load()) return;
  fmt::memory_buffer line;
  appendTimestamp(line);
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(queueMu_);
  queued_.append(line.data(), line.size());
  queuedBytes_ = queued_.size();
  if (queued_.size() >= kQueueBytes) appendQueuedLocked();
}

void Logger::FlushQueued() {
  std::lock_guard lock(queueMu_);
  appendQueuedLocked();
}

void Logger::TryFlushQueued() {
  // Read without the lock, so a line queued at this very moment may be missed; it stays for a
  // later flush.
  if (queuedBytes_ == 0) return;
  std::unique_lock lock(queueMu_, std::try_to_lock);
  if (lock.owns_lock()) appendQueuedLocked();
}

// The caller holds queueMu_. The queue is emptied even if the write fails, so a failing disk
// cannot make it grow.
void Logger::appendQueuedLocked() {
  append(queued_);
  queued_.clear();
  queuedBytes_ = 0;
}

void Logger::writeLine(std::string_view line) {
  if (queuedBytes_ == 0) return append(line);
  // The queued lines are older: they go first, in the same append.
  std::lock_guard lock(queueMu_);
  queued_.append(line);
  appendQueuedLocked();
}

void Logger::append(std::string_view line) {
  // Each line (or batch) is one append: lines of different threads never
  // mix, and none waits for another's write, nor for a rotation.
  if (line.empty()) return;
  const std::shared_ptr<sink> file = sink_.load();
  if (!file) return;
  // After the fallback the sink is standard error itself, and a copy would print the line twice.
  if (teeStderr_ && file->fd != STDERR_FILENO) writeStderr(line);
  if (!util::writeAll(file->fd, line).ok()) return;
  const int64_t total = file->written += static_cast<int64_t>(line.size());
  if (!file->owned || total < kRotateBytes) return;
  std::lock_guard lock(rotateMu_);
  // Several writers can pass the limit together. Without this comparison the second would rename
  // the fresh file over the ".1" just made.
  if (sink_.load() == file) rotateLocked();  // once, by whoever got there first
}

// The caller holds rotateMu_. If the rename fails, the same file is reopened with its count at
// zero, so the next attempt comes after another 10 MiB.
void Logger::rotateLocked() {
  const std::string old = path_ + ".1";
  if (::rename(path_.c_str(), old.c_str()) != 0) {
    writeStderr("[pageloom] log rotation rename failed: " +
                util::Error::fromErrno("rename " + path_ + " " + old).message() + "\n");
  }
  // Lines still being written go to the old file, now renamed; it closes
  // when the last of them is done.
  const int fd = openAppend(path_);
  if (fd < 0) {
    writeStderr("[pageloom] log rotation failed, falling back to stderr: " +
                util::Error::fromErrno("open " + path_).message() + "\n");
    sink_.store(std::make_shared<sink>(STDERR_FILENO, false, 0));
  } else {
    sink_.store(std::make_shared<sink>(fd, true, 0));
  }
}

void Logger::Close() {
  // Must come before rotateMu_ is taken: this flush may itself rotate, which locks that mutex.
  FlushQueued();
  std::lock_guard lock(rotateMu_);
  sink_.store(nullptr);
}

}  // namespace pageloom::logging
