/*
 * Opens, lists and changes files relative to an open folder, keeping lookups inside it.
 * openBeneath and openExactName try openat2 first and fall back to walkBeneath once the kernel
 * reports that it lacks the call, which a process-wide flag remembers. The operations on one entry
 * accept a single component only, so they need no path resolution. removeAllAt combines these
 * pieces, going down one handle per level.
 */
#include "util/dir_handle.h"

#include "util/durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "util/fs.h"

namespace pageloom::util {
namespace {

// Starts optimistic and is cleared at the first ENOSYS. Relaxed order is enough because no other
// data depends on it: a thread that sees the old value just gets ENOSYS itself and falls back too.
std::atomic<bool> haveOpenat2{true};

Error badName(std::string_view name) {
  return Error("invalid name " + std::string(name), ErrorKind::Invalid, EINVAL);
}

// The fallback walk: every component opened with O_NOFOLLOW relative to the
// previous one, ".." refused, so nothing can step outside.
Result<UniqueFd> walkBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  // Empty parts and "." are dropped, so "a//./b" becomes "a" and "b".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string_view part = rel.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  // Refuses ".." even where it would stay inside, as in "a/../b". EXDEV is also what openat2
  // reports for a name that leads out.
  for (auto p : parts) {
    if (p == "..") return Error::fromErrno("open " + std::string(rel), EXDEV);
  }
  // The name means the folder itself, which already exists, so the creation flags are dropped.
  if (parts.empty()) {
    const int fd = ::openat(dirfd, ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("open " + std::string(rel));
    return UniqueFd(fd);
  }
  // `cur` owns the latest folder on the way, while `at` is only borrowed, so the caller's `dirfd`
  // is never closed here. The next folder is opened before reset() closes the one it was looked up
  // in.
  UniqueFd cur;
  int at = dirfd;
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    const std::string name(parts[k]);
    // O_PATH suffices for looking up names and needs no read permission on the folder. With
    // O_NOFOLLOW and O_DIRECTORY together a symbolic link fails as not being a folder.
    const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("open " + std::string(rel));
    cur.reset(fd);
    at = cur.get();
  }
  const std::string last(parts.back());
  // The caller's flags and mode apply to this last component alone.
  const int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::fromErrno("open " + std::string(rel));
  return UniqueFd(fd);
}

}  // namespace

Result<UniqueFd> openExactName(const std::string& path, int flags) {
  // A NUL would cut the name short in c_str(), so a different file than the one named could be
  // opened.
  if (path.empty() || path.front() != '/' || !isCleanPath(path) || path.find('\0') != std::string::npos) {
    return badName(path);
  }
  if (haveOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // Only ENOSYS leads to the fallback; any other error is the answer for this path.
    if (errno != ENOSYS) return Error::fromErrno("open " + path);
    haveOpenat2.store(false, std::memory_order_relaxed);
  }
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return Error::fromErrno("open /");
  // Without its leading "/", "/a/b" is walked as "a/b" from the root; "/" itself becomes empty and
  // opens the root.
  return walkBeneath(root.get(), std::string_view(path).substr(1), flags, 0);
}

void setOpenat2ForTesting(bool use) { haveOpenat2.store(use); }

bool isSingleComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Symbolic links in `path` are followed here; confinement applies to names looked up through the
// handle afterwards.
Result<DirHandle> DirHandle::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + path);
  return DirHandle(UniqueFd(fd));
}

Result<UniqueFd> DirHandle::openBeneath(std::string_view rel, int flags, mode_t mode, bool noSymlinks) const {
  if (rel.find('\0') != std::string_view::npos) return badName(rel);
  // Has to be refused before the fallback, which would drop the empty part before the slash and
  // take "/etc" for "etc" in this folder.
  if (!rel.empty() && rel.front() == '/') return Error::fromErrno("open " + std::string(rel), EXDEV);
  if (haveOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // Unlike open, openat2 fails with EINVAL when a mode comes without a creating flag, so a plain
    // file open passes 0.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (noSymlinks ? RESOLVE_NO_SYMLINKS : 0);
    // An empty name would fail with ENOENT; "." opens the folder itself, as the fallback does.
    const std::string name = rel.empty() ? "." : std::string(rel);
    const long fd = ::syscall(SYS_openat2, fd_.get(), name.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS) return Error::fromErrno("open " + name);
    haveOpenat2.store(false, std::memory_order_relaxed);
  }
  // `noSymlinks` need not be handed on: the walk follows no symbolic link in either case.
  return walkBeneath(fd_.get(), rel, flags, mode);
}

Result<DirHandle> DirHandle::openDirBeneath(std::string_view rel, bool noSymlinks) const {
  ASSIGN_OR_RETURN(UniqueFd fd, openBeneath(rel, O_RDONLY | O_DIRECTORY, 0, noSymlinks));
  return DirHandle(std::move(fd));
}

Result<struct stat> DirHandle::lstatAt(std::string_view name) const {
  if (!isSingleComponent(name)) return badName(name);
  struct stat st {};
  const std::string n(name);
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::fromErrno("lstat " + n);
  return st;
}

Status DirHandle::mkdirAt(std::string_view name, mode_t mode) const {
  if (!isSingleComponent(name)) return badName(name);
  const std::string n(name);
  if (::mkdirat(fd_.get(), n.c_str(), mode) != 0) return Error::fromErrno("mkdir " + n);
  return okStatus();
}

Status DirHandle::unlinkAt(std::string_view name) const {
  if (!isSingleComponent(name)) return badName(name);
  const std::string n(name);
  // With flags 0 a folder is refused; removeAllAt removes those with AT_REMOVEDIR.
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0) return Error::fromErrno("remove " + n);
  return okStatus();
}

Status DirHandle::renameAt(std::string_view from, std::string_view to, bool replace) const {
  if (!isSingleComponent(from)) return badName(from);
  if (!isSingleComponent(to)) return badName(to);
  const std::string f(from), t(to);
  if (!replace) {
    // The kernel checks and renames in one step, so a `to` that appears meanwhile is not replaced.
    if (::syscall(SYS_renameat2, fd_.get(), f.c_str(), fd_.get(), t.c_str(), RENAME_NOREPLACE) == 0) {
      return okStatus();
    }
    if (errno != EINVAL && errno != ENOSYS) return Error::fromErrno("rename " + f + " " + t);
    // No RENAME_NOREPLACE on this file system: check, then rename.
    struct stat st {};
    if (::fstatat(fd_.get(), t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return Error::fromErrno("rename " + f + " " + t, EEXIST);
    }
  }
  if (::renameat(fd_.get(), f.c_str(), fd_.get(), t.c_str()) != 0) return Error::fromErrno("rename " + f + " " + t);
  return okStatus();
}

Status DirHandle::linkAt(std::string_view from, std::string_view to) const {
  if (!isSingleComponent(from)) return badName(from);
  if (!isSingleComponent(to)) return badName(to);
  const std::string f(from), t(to);
  // With flags 0 a symbolic link at `from` is itself linked, not the file it points to.
  if (::linkat(fd_.get(), f.c_str(), fd_.get(), t.c_str(), 0) != 0) return Error::fromErrno("link " + f + " " + t);
  return okStatus();
}

// Anything but a folder, a symbolic link included, is unlinked directly. The first error stops the
// work, and what was removed until then stays removed.
Status DirHandle::removeAllAt(std::string_view name) const {
  ASSIGN_OR_RETURN(const struct stat st, lstatAt(name));
  const std::string n(name);
  if (!S_ISDIR(st.st_mode)) return unlinkAt(name);
  {
    // Refusing links here covers a folder swapped for a symbolic link after lstatAt looked at it.
    ASSIGN_OR_RETURN(DirHandle child, openDirBeneath(n, true));
    // The listing is complete before the first removal, so entries do not vanish under a running
    // readdir.
    ASSIGN_OR_RETURN(const auto entries, child.list());
    for (const auto& e : entries) RETURN_IF_ERROR(child.removeAllAt(e.name));
  }
  if (::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR) != 0) return Error::fromErrno("remove " + n);
  return okStatus();
}

Status DirHandle::forEach(const std::function<void(std::string_view name, unsigned char type)>& visit) const {
  // Opening "." anew gives the listing its own read position; a dup() would share the position of
  // fd_, and a second listing could start at the end.
  const int dup = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return Error::fromErrno("open .");
  DIR* dir = ::fdopendir(dup);
  // fdopendir takes over the descriptor only on success, so it is closed by hand here, with errno
  // saved first.
  if (dir == nullptr) {
    const int e = errno;
    ::close(dup);
    return Error::fromErrno("readdir", e);
  }
  errno = 0;
  while (dirent* ent = ::readdir(dir)) {
    const std::string_view n = ent->d_name;
    if (n != "." && n != "..") visit(n, ent->d_type);
    // readdir returns null both at the end and on failure, and only errno tells them apart.
    // `visit` may have changed it, so it is cleared before the next call.
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return Error::fromErrno("readdir", e);
  return okStatus();
}

Result<std::vector<DirHandle::Entry>> DirHandle::list() const {
  std::vector<Entry> out;
  // The name points into a buffer that readdir may reuse, hence the copy.
  RETURN_IF_ERROR(forEach([&](std::string_view name, unsigned char type) { out.push_back({std::string(name), type}); }));
  return out;
}

Result<struct stat> DirHandle::stat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Error::fromErrno("stat .");
  return st;
}

Status DirHandle::sync() const { return FlushFolderFd(fd_.get(), "."); }

}  // namespace pageloom::util
