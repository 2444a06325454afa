/*
 * Works on open descriptors rather than names: an anchor takes its identity from the file it
 * opened, and RealPath asks the kernel where a descriptor's file lies now.
 */
#include "platform/anchor.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pageloom::platform {

util::Result<std::unique_ptr<Anchor>> Anchor::NewAnchor(const std::string& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the caller.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return util::Error::fromErrno("open " + path);
  struct stat st {};
  // Asks the descriptor, not the path, so the identity belongs to the opened file even if the name
  // was replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return util::Error::fromErrno("stat " + path);
  if (!S_ISREG(st.st_mode)) return util::Error(fmt::format("anchor {}: not a regular file", path));
  return std::unique_ptr<Anchor>(new Anchor(std::move(fd), st));
}

bool Anchor::Same(const Anchor* other) const {
  return other != nullptr && info_.st_dev == other->info_.st_dev && info_.st_ino == other->info_.st_ino;
}

void Anchor::Close() { file_.reset(); }

util::Result<std::string> RealPath(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return util::Error::fromErrno("readlink " + link);
  // readlink adds no terminating NUL; the length must come from `n`.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace pageloom::platform
