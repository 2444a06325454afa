// The application log: one line per message, "2006-01-02T15:04:05.000Z message",
// optionally copied to standard error, rotated to "<path>.1" at 10 MiB.
//
// Thread-safety: Printf may be called from any thread. Lines are formatted
// on the caller's stack and written with one append each, side by side
// under a shared lock; rotation and closing take it alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <atomic>
#include <iterator>
#include <memory>
#include <shared_mutex>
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

  // Closes the file; later lines are dropped.
  void Close();

  const std::string& path() const { return path_; }

 private:
  static util::Result<std::unique_ptr<Logger>> open(const std::string& path, bool tee);
  Logger(int fd, std::string path, int64_t size, bool tee);
  // "2006-01-02T15:04:05.000Z ", the time now in UTC.
  static void appendTimestamp(fmt::memory_buffer& out);
  // Writes a whole line, newline included.
  void writeLine(std::string_view line);
  void rotateLocked();

  std::shared_mutex mu_;  // shared: writing a line; alone: rotating, closing
  int fd_;            // -1 after Close; STDERR_FILENO after a failed rotation
  const std::string path_;
  std::atomic<int64_t> written_;  // bytes in the current file
  bool ownsFile_;     // fd_ was opened here, so it may be rotated and closed
  const bool teeStderr_;
};

}  // namespace pageloom::logging
