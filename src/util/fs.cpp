/*
 * Wraps system calls so that failures come back as Error values naming the step and the path, and
 * works on path texts without touching the disk. The text functions meet in cleanPath, which
 * joinPath, dirName and absolutePath use to give one normal form. makeDirAll and removeAll
 * recurse, upwards to missing parents and downwards through entries, and both accept that another
 * process gets there first.
 */
#include "util/fs.h"

#include "util/durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace pageloom::util {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool isCleanPath(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/" || path == ".") return true;
  if (path.back() == '/') return false;
  // One pass over the bytes: no segment may be empty, "." or "..".
  size_t start = path.front() == '/' ? 1 : 0;
  // The end of the text counts as a closing slash, so the last segment is checked like the others.
  for (size_t i = start;; ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const size_t len = i - start;
    // Length and dots are tested together: ".." is refused, but ".a" and "..." are ordinary names.
    if (len == 0 || (len <= 2 && path[start] == '.' && (len == 1 || path[start + 1] == '.'))) return false;
    if (i == path.size()) return true;
    start = i + 1;
  }
}

std::string cleanPath(std::string_view path) {
  // Most paths met here are clean already.
  if (isCleanPath(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it. With none left it is dropped under "/" and kept
      // otherwise: "/../a" gives "/a", while "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  // An absolute `b` does not replace `a`: "x" and "/y" give "x//y", cleaned to "x/y".
  std::string s(a);
  s += '/';
  s += b;
  if (isCleanPath(s)) return s;
  return cleanPath(s);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

std::string dirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept for the cleaning: "/a" leaves "/", where an empty text would turn into ".".
  return cleanPath(path.substr(0, slash + 1));
}

// Trailing slashes go first, down to one character: "/a/b//" gives "b" and "//" gives "/".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Error::fromErrno("getwd");
  return joinPath(buf, path);
}

Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined", ErrorKind::NotFound);
  return std::string(home);
}

Result<std::string> resolveSymlinks(std::string_view path) {
  const std::string p(path);
  // With a null buffer realpath allocates the result, which has to be freed once cleanPath has
  // copied it.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return Error::fromErrno("lstat " + p);
  std::string out = cleanPath(resolved);
  std::free(resolved);
  return out;
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("open " + path);
  return ReadAll(fd.get(), path);
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted before any byte was written, so the same data is tried again.
      if (errno == EINTR) continue;
      return Error::fromErrno("write");
    }
    // After 4 of 10 bytes, the next round writes the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return okStatus();
}

Status makeDirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return okStatus();
    // stat succeeded and left no errno to report, so the code is given here.
    return Error::fromErrno("mkdir " + path, ENOTDIR);
  }
  const std::string parent = dirName(path);
  // The recursion ends at an existing folder, or at "." or "/", which are not created.
  if (parent != path && parent != "." && parent != "/") RETURN_IF_ERROR(makeDirAll(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    const int e = errno;
    // Someone else may have made it in the meantime.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return okStatus();
    return Error::fromErrno("mkdir " + path, e);
  }
  return okStatus();
}

Status removeAll(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder is itself unlinked and the folder's content
  // stays.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return okStatus();
    return Error::fromErrno("lstat " + path);
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Error::fromErrno("open " + path);
    // The names are collected and the folder closed before anything is removed, so deep trees
    // don't hold one open descriptor per level.
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(dir)) {
      const std::string name = ent->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) RETURN_IF_ERROR(removeAll(path + "/" + name));
    // An entry that vanished since the lstat counts as removed.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Error::fromErrno("remove " + path);
    return okStatus();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::fromErrno("remove " + path);
  return okStatus();
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::fromErrno("stat " + path);
  return st;
}

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::fromErrno("lstat " + path);
  return st;
}


}  // namespace pageloom::util
