// File-system helpers: owned descriptors, path texts, whole-file reads and
// folder creation. Paths are byte strings; nothing here follows a locale.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace pageloom::util {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Lexical clean-up of a slash-separated path: repeated slashes, "." and
// "dir/.." are removed; "" becomes ".".
std::string cleanPath(std::string_view path);
// Whether cleanPath would return `path` unchanged (and not empty).
bool isCleanPath(std::string_view path);

// `a` and `b` joined by one slash and cleaned; an empty part is skipped.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);

std::string dirName(std::string_view path);
std::string baseName(std::string_view path);

// `path` made absolute against the working directory, then cleaned.
Result<std::string> absolutePath(std::string_view path);

// The home folder named by HOME.
Result<std::string> homeDir();

// Every symlink of `path` resolved (the path must exist), then cleaned.
Result<std::string> resolveSymlinks(std::string_view path);

// The whole file; errors are "open PATH: ..." / "read PATH: ...".
Result<std::string> readFile(const std::string& path);

// Writes all of `data` to `fd`, retrying short writes.
Status writeAll(int fd, std::string_view data);

// Creates `path` and its missing parents with `mode`. An existing folder is fine.
Status makeDirAll(const std::string& path, mode_t mode);

// Removes `path` and everything under it; a missing path is not an error.
Status removeAll(const std::string& path);

Result<struct stat> statPath(const std::string& path);
Result<struct stat> lstatPath(const std::string& path);
// Equal file times, to the nanosecond.
inline bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace pageloom::util
