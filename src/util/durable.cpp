/*
 * Writes files so that a reader finds either the old content or the new, and reads descriptors up
 * to a size limit. Both atomic writers fill a temporary file in the target's own folder, flush it,
 * rename it over the target and then flush the folder; one works by path, the other through a
 * DirHandle. The order matters: a rename ahead of the flush could leave the target with incomplete
 * content after a crash.
 */
#include "util/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "util/random.h"

namespace pageloom::util {
namespace {

constexpr int kNameAttempts = 100;

// Writes, flushes and closes; errors say which of the three failed.
Status writeFlushClose(UniqueFd fd, std::string_view content, std::string_view name) {
  if (auto st = writeAll(fd.get(), content); !st.ok()) return Error::wrap("write " + std::string(name), std::move(st).error());
  if (::fsync(fd.get()) != 0) return Error::fromErrno("sync " + std::string(name));
  // release() gives up ownership first, so the descriptor is not closed twice and the result of
  // close can be reported.
  if (::close(fd.release()) != 0) return Error::fromErrno("close " + std::string(name));
  return okStatus();
}

Status renameWithRetries(const std::string& from, const std::string& to, bool retry) {
  // Five tries with at most 160 ms of waiting in total; without `retry` the first failure is
  // final.
  static constexpr int kWaitMs[] = {0, 5, 15, 40, 100};
  Error last("rename failed");
  for (int wait : kWaitMs) {
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    if (::rename(from.c_str(), to.c_str()) == 0) return okStatus();
    last = Error::fromErrno("rename " + from + " " + to);
    if (!retry) break;
  }
  return last;
}

// Where a write of `target` goes: the target itself, or with `throughLink`
// the end of its chain of symbolic links (a link to a missing file is
// followed to where that file would be).
Result<std::string> writePlace(const std::string& target, bool throughLink) {
  if (!throughLink) return target;
  std::string place = target;
  // The limit ends a cycle such as two links pointing at each other, which is then reported as
  // ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    char buf[4096];
    const ssize_t n = ::readlink(place.c_str(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINVAL || errno == ENOENT) return place;  // not a link, or nothing there yet
      return Error::fromErrno("readlink " + place);
    }
    const std::string link(buf, static_cast<size_t>(n));
    // A relative link counts from the folder holding the link: "/a/x" pointing to "y" leads to
    // "/a/y".
    place = !link.empty() && link[0] == '/' ? cleanPath(link) : joinPath(dirName(place), link);
  }
  return Error::fromErrno("resolve " + target, ELOOP);
}

}  // namespace

Status WriteFileAtomically(const std::string& target, std::string_view content, const AtomicWrite& how) {
  ASSIGN_OR_RETURN(const std::string place, writePlace(target, how.throughLink));
  // Taken from the resolved place, not from `target`: rename cannot cross file systems, and a link
  // may lead to another one.
  const std::string dir = dirName(place);
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < kNameAttempts && !fd.valid(); ++attempt) {
    auto r = randomUint32();
    if (!r.ok()) return Error::wrap("create temp file", std::move(r).error());
    tmp = joinPath(dir, fmt::format("{}{}{}", how.tempPrefix, *r, how.tempSuffix));
    // O_EXCL makes a taken name fail with EEXIST, and the loop then draws another number; other
    // errors end the write.
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid() && errno != EEXIST) return Error::wrap("create temp file", Error::fromErrno("open " + tmp));
  }
  if (!fd.valid()) return Error("create temp file: no free name in " + dir);
  bool renamed = false;
  // Removes the temporary file on every return before the rename. It holds references, so it sees
  // `renamed` change later, and being declared after `tmp` it is destroyed before it.
  struct RemoveTemp {
    const std::string& path;
    const bool& renamed;
    ~RemoveTemp() {
      if (!renamed) ::unlink(path.c_str());
    }
  } removeTemp{tmp, renamed};

  mode_t mode = how.mode;
  struct stat st {};
  // An existing file's permission bits win over how.mode; if there is none yet, stat fails and
  // how.mode stays.
  if (how.keepMode && ::stat(place.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // fchmod ignores the umask, which a mode passed to open would not. Doing it before the flush
  // lets the new mode be flushed as well.
  if (::fchmod(fd.get(), mode) != 0) return Error::wrap("chmod temp file", Error::fromErrno("chmod " + tmp));
  RETURN_IF_ERROR(writeFlushClose(std::move(fd), content, tmp));
  if (auto r = renameWithRetries(tmp, place, how.retryRename); !r.ok()) {
    return Error::wrap("rename to target", std::move(r).error());
  }
  renamed = true;
  // The target already has the new content here, so an error means only that the rename may not
  // survive a crash.
  if (auto s = FlushFolder(dir); !s.ok() && how.folderFlushMatters) {
    return Error::wrap("sync directory", std::move(s).error());
  }
  return okStatus();
}

Result<std::string> WriteTempAt(const DirHandle& dir, std::string_view tempPrefix, std::string_view content) {
  std::string tmp;
  Result<UniqueFd> fd = Error("no name tried");
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto r = randomUint32();
    if (!r.ok()) return Error::wrap("create temp file", std::move(r).error());
    // The attempt number changes the name even if the random part repeats: 0xab on the second try
    // gives "000000ab00000001" after the prefix.
    tmp = fmt::format("{}{:08x}{:08x}", tempPrefix, *r, static_cast<uint32_t>(attempt));
    fd = dir.openBeneath(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, true);
    if (fd.ok() || fd.error().sysErrno() != EEXIST) break;
  }
  if (!fd.ok()) return Error::wrap("create temp file", std::move(fd).error());
  if (auto st = writeFlushClose(std::move(*fd), content, tmp); !st.ok()) {
    (void)dir.unlinkAt(tmp);
    return std::move(st).error();
  }
  // The file is closed and flushed; from here the caller has to rename or remove it.
  return tmp;
}

// No mode is set here, so the target takes over the temporary file's 0600 at most, whatever it had
// before.
Status WriteFileAtomicallyAt(const DirHandle& dir, std::string_view tempPrefix, const std::string& target,
                             std::string_view content, bool flushFolder) {
  ASSIGN_OR_RETURN(const std::string tmp, WriteTempAt(dir, tempPrefix, content));
  if (auto st = dir.renameAt(tmp, target, true); !st.ok()) {
    (void)dir.unlinkAt(tmp);
    return Error::wrap("rename to target", std::move(st).error());
  }
  return flushFolder ? dir.sync() : okStatus();
}

Status FlushFolderFd(int fd, std::string_view name) {
  // Some file systems cannot flush a folder and answer with these two codes, which is not treated
  // as a failure.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) return Error::fromErrno("sync " + std::string(name));
  return okStatus();
}

Status FlushFolder(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("open " + path);
  return FlushFolderFd(fd.get(), path);
}

Result<std::string> ReadAll(int fd, std::string_view name, size_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Without a limit, adding 1 would wrap around to 0, so npos is kept as it is.
    out.reserve(std::min(static_cast<size_t>(st.st_size), limit == std::string::npos ? limit : limit + 1));
  }
  char buf[65536];
  bool seekable = true;
  for (;;) {
    // pread at out.size() reads from the start of the file wherever the descriptor stands, and
    // leaves its position alone.
    ssize_t n = seekable ? ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size())) : ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == ESPIPE && seekable) {
      seekable = false;  // a pipe or a socket: read on from where it is
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read " + std::string(name));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Exactly `limit` bytes are accepted. The test follows the append, so `out` can briefly exceed
    // the limit by up to one buffer.
    if (out.size() > limit) {
      return Error(fmt::format("read {}: larger than {} bytes", name, limit), ErrorKind::TooLarge);
    }
  }
}

}  // namespace pageloom::util
