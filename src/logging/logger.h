// The application log: one line per message, "2006-01-02T15:04:05.000Z message",
// optionally copied to standard error, rotated to "<path>.1" at 10 MiB.
//
// Lines that can wait (one per request served) are queued and written
// together with others: when a server worker is about to wait for work
// (TryFlushQueued), when 16 KB have gathered, before any line written at once,
// and at Close.
//
// Thread-safety: every method may be called from any thread. Lines are
// formatted on the caller's stack and written with one append each (queued
// lines one append per batch), side by side; rotation and closing swap the
// file without waiting for writers. queueMu_ is taken before rotateMu_.
#pragma once

#include <cstdint>
#include <cstdio>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "util/error.h"

namespace pageloom::logging {

inline constexpr int64_t kRotateBytes = 10 * 1024 * 1024;

class Logger {
 public:
  // Opens `path` for appending (created with mode 0600).
  static util::Result<std::unique_ptr<Logger>> New(const std::string& path);
  // The same, with every line also copied to standard error.
  static util::Result<std::unique_ptr<Logger>> NewDualWrite(const std::string& path);

  // A logger that writes nothing, for components that were given no log:
  // they log without asking whether there is one.
  static Logger& Discard();

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer line;
    appendTimestamp(line);
    fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
    line.push_back('\n');
    writeLine({line.data(), line.size()});
  }

  // Writes one line with the current time. Safe from any thread.
  void writeMessage(std::string_view message);
  // The same line, written later with others (see above).
  void Queue(std::string_view message);
  // Writes the queued lines now.
  void FlushQueued();
  // The same, unless another thread holds the queue at this moment: for
  // callers that come back soon (a server's workers before each wait).
  void TryFlushQueued();

  // Writes the queued lines and closes the file; later lines are dropped.
  void Close();

  const std::string& path() const { return path_; }

 private:
  static util::Result<std::unique_ptr<Logger>> open(const std::string& path, bool tee);
  Logger(int fd, std::string path, int64_t size, bool tee);
  Logger() : teeStderr_(false) {}  // no sink: lines are dropped
  // "2006-01-02T15:04:05.000Z ", the time now in UTC.
  static void appendTimestamp(fmt::memory_buffer& out);
  // Writes whole lines, newline included, after the queued ones.
  void writeLine(std::string_view line);
  // Writes whole lines now.
  void append(std::string_view lines);
  void appendQueuedLocked();
  void rotateLocked();

  // The file lines go to. Writers hold it while they write; a rotation puts
  // a new one in its place, and the old one is closed by its last writer.
  struct sink {
    sink(int f, bool o, int64_t w) : fd(f), owned(o), written(w) {}
    ~sink();
    const int fd;      // STDERR_FILENO after a failed rotation
    const bool owned;  // opened here: rotated at the limit, closed at the end
    std::atomic<int64_t> written;  // bytes in the file
  };
  std::atomic<std::shared_ptr<sink>> sink_;  // null after Close
  std::mutex rotateMu_;  // one rotation or Close at a time
  std::mutex queueMu_;
  std::string queued_;                    // guarded by queueMu_
  std::atomic<size_t> queuedBytes_{0};    // queued_.size(), read without the lock
  const std::string path_;
  const bool teeStderr_;
};

}  // namespace pageloom::logging
