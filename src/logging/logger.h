// The application log: one line per message, "2006-01-02T15:04:05.000Z message",
// optionally copied to standard error, rotated to "<path>.1" at 10 MiB.
//
// Thread-safety: Printf may be called from any thread. mu_ serialises
// writing, rotation and closing; formatting happens before it is taken.
#pragma once

#include <cstdint>
#include <cstdio>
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

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    writeMessage(fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes one line with the current time. Safe from any thread.
  void writeMessage(std::string_view message);

  // Closes the file; later lines are dropped.
  void Close();

  const std::string& path() const { return path_; }

 private:
  static util::Result<std::unique_ptr<Logger>> open(const std::string& path, bool tee);
  Logger(int fd, std::string path, int64_t size, bool tee);
  void rotateLocked();

  std::mutex mu_;
  int fd_;            // -1 after Close; STDERR_FILENO after a failed rotation
  const std::string path_;
  int64_t written_;   // bytes in the current file
  bool ownsFile_;     // fd_ was opened here, so it may be rotated and closed
  const bool teeStderr_;
};

}  // namespace pageloom::logging
