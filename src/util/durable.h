// Files that are never seen half-written, and whole reads: a new content goes
// to a temporary file in the target's folder, is written in full and
// flushed, is renamed over the target, and then the folder is flushed, so
// that after a crash the target holds either the old content or the new.
// On any failure before the rename the temporary file is removed and the
// target is untouched.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/dir_handle.h"
#include "util/error.h"
#include "util/fs.h"

namespace pageloom::util {

struct AtomicWrite {
  // The temporary file's name: this prefix, random digits, `tempSuffix`.
  std::string_view tempPrefix;
  std::string_view tempSuffix;
  // The new file's permission bits; with `keepMode`, the target's own when
  // it exists.
  mode_t mode = 0600;
  bool keepMode = false;
  // A target that is a symbolic link is written where the link leads (the
  // link stays), instead of being replaced by a plain file.
  bool throughLink = false;
  // Renames up to five times, waiting 0, 5, 15, 40 and 100 ms before each
  // attempt: a file a scanner or an editor holds for a moment is written
  // anyway.
  bool retryRename = false;
  // A failed flush of the folder after the rename is an error; otherwise it
  // is ignored (the new content is there, only its durability is unsure).
  bool folderFlushMatters = true;
};

// Replaces `target` with `content` durably. Errors say which step failed:
// "create temp file: ...", "write TEMP: ...", "sync TEMP: ...",
// "rename to target: ...", "sync directory: ...", each keeping the cause's
// errno (ENOSPC, EACCES, EISDIR...).
Status WriteFileAtomically(const std::string& target, std::string_view content, const AtomicWrite& how);

// In a folder reached by handle: a temporary file named `tempPrefix` and
// random digits holding `content`, written in full, flushed and closed.
// Returns its name; on failure nothing is left behind.
Result<std::string> WriteTempAt(const DirHandle& dir, std::string_view tempPrefix, std::string_view content);
// WriteTempAt, then renamed over `target` in the same folder, then the
// folder flushed unless `flushFolder` is false.
Status WriteFileAtomicallyAt(const DirHandle& dir, std::string_view tempPrefix, const std::string& target,
                             std::string_view content, bool flushFolder = true);

// Flushes a folder's entries to disk. EINVAL and ENOTSUP (file systems that
// cannot) count as success.
Status FlushFolder(const std::string& path);
Status FlushFolderFd(int fd, std::string_view name);

// The whole of `fd` from its start (from where it is, for a pipe), at most
// `limit` bytes: more is an error of kind TooLarge. Errors name `name`.
Result<std::string> ReadAll(int fd, std::string_view name, size_t limit = std::string::npos);

}  // namespace pageloom::util
