#include "logging/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "util/fs.h"
#include "util/time_format.h"

namespace pageloom::logging {
namespace {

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
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return util::Error::fromErrno("stat " + path, e);
  }
  return std::unique_ptr<Logger>(new Logger(fd, path, st.st_size, tee));
}

Logger::Logger(int fd, std::string path, int64_t size, bool tee)
    : fd_(fd), path_(std::move(path)), written_(size), ownsFile_(true), teeStderr_(tee) {}

Logger::~Logger() { Close(); }

void Logger::writeMessage(std::string_view message) {
  std::string line = util::formatLogTimestamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  line += '\n';

  // Standard error gets its copy outside the lock: only the log file's
  // writes and its rotation need to be in order.
  bool tee = false;
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    tee = teeStderr_ && fd_ != STDERR_FILENO;
  }
  if (tee) writeStderr(line);
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  if (!util::writeAll(fd_, line).ok()) return;
  written_ += static_cast<int64_t>(line.size());
  if (ownsFile_ && written_ >= kRotateBytes) rotateLocked();
}

void Logger::rotateLocked() {
  ::close(fd_);
  const std::string old = path_ + ".1";
  if (::rename(path_.c_str(), old.c_str()) != 0) {
    writeStderr("[pageloom] log rotation rename failed: " +
                util::Error::fromErrno("rename " + path_ + " " + old).message() + "\n");
  }
  const int fd = openAppend(path_);
  if (fd < 0) {
    writeStderr("[pageloom] log rotation failed, falling back to stderr: " +
                util::Error::fromErrno("open " + path_).message() + "\n");
    fd_ = STDERR_FILENO;
    ownsFile_ = false;
  } else {
    fd_ = fd;
  }
  written_ = 0;
}

void Logger::Close() {
  std::lock_guard lock(mu_);
  if (ownsFile_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace pageloom::logging
