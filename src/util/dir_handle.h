// An open folder through which files are reached by relative names that can
// never resolve outside it: no "..", no absolute name and no symbolic link
// may lead out. Uses openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) where
// the kernel has it, else walks the name one component at a time and refuses
// every symbolic link on the way.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fs.h"

namespace pageloom::util {

class DirHandle {
 public:
  DirHandle() = default;
  explicit DirHandle(UniqueFd fd) : fd_(std::move(fd)) {}

  // Opens the folder at `path` (an absolute path the caller trusts).
  static Result<DirHandle> open(const std::string& path);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  // Opens `rel` beneath this folder with open(2) `flags` and `mode`.
  // `noSymlinks` refuses a symbolic link anywhere on the way.
  Result<UniqueFd> openBeneath(std::string_view rel, int flags, mode_t mode = 0,
                               bool noSymlinks = false) const;
  // Opens the folder `rel` beneath this one.
  Result<DirHandle> openDirBeneath(std::string_view rel, bool noSymlinks = false) const;

  // Operations on one entry of this folder; `name` must be a single
  // component (no "/", not "." or "..").
  Result<struct stat> lstatAt(std::string_view name) const;
  Status mkdirAt(std::string_view name, mode_t mode) const;
  Status unlinkAt(std::string_view name) const;
  // Renames within this folder; never replaces an existing `to` unless
  // `replace` is set.
  Status renameAt(std::string_view from, std::string_view to, bool replace) const;
  // A hard link named `to` to the entry `from`; fails with Exists if `to` is taken.
  Status linkAt(std::string_view from, std::string_view to) const;
  // Removes the entry `name` with everything in it (through handles, never
  // following a symbolic link).
  Status removeAllAt(std::string_view name) const;

  struct Entry {
    std::string name;
    unsigned char type;  // DT_* from the folder listing; DT_UNKNOWN when not given
  };
  Result<std::vector<Entry>> list() const;
  // Calls `visit` with each entry's name and DT_* type, "." and ".." left out;
  // nothing is kept, so a large folder costs no memory.
  Status forEach(const std::function<void(std::string_view name, unsigned char type)>& visit) const;
  Result<struct stat> stat() const;
  // Flushes the folder; EINVAL and ENOTSUP count as success.
  Status sync() const;

 private:
  UniqueFd fd_;
};

// Opens the absolute, clean `path` with open(2) `flags`, refusing a symbolic
// link anywhere on the way: what is opened is the file that very name
// denotes.
Result<UniqueFd> openExactName(const std::string& path, int flags);

// Tests only: use (true) or avoid (false) openat2, to exercise the fallback.
void setOpenat2ForTesting(bool use);

// A single path component: not empty, no "/", no NUL, not "." or "..".
bool isSingleComponent(std::string_view name);

}  // namespace pageloom::util
