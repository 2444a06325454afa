// The application log: one line per message, "2006-01-02T15:04:05.000Z message",
// optionally copied to standard error, rotated to "<path>.1" at 10 MiB.
//
// Thread-safety: Printf may be called from any thread. Lines are formatted
// on the caller's stack and written with one append each, side by side;
// rotation and closing swap the file without waiting for writers.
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

  // Closes the file; later lines are dropped.
  void Close();

  const std::string& path() const { return path_; }

 private:
  static util::Result<std::unique_ptr<Logger>> open(const std::string& path, bool tee);
  Logger(int fd, std::string path, int64_t size, bool tee);
  Logger() : teeStderr_(false) {}  // no sink: lines are dropped
  // "2006-01-02T15:04:05.000Z ", the time now in UTC.
  static void appendTimestamp(fmt::memory_buffer& out);
  // Writes a whole line, newline included.
  void writeLine(std::string_view line);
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
  const std::string path_;
  const bool teeStderr_;
};

}  // namespace pageloom::logging
