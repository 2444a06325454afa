// File identity: an Anchor keeps a regular file open together with the
// device and inode it had when opened, so that its owner can tell whether a
// path still names the same file. While it is open the inode cannot be reused.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "util/error.h"
#include "util/fs.h"

namespace pageloom::platform {

class Anchor {
 public:
  // Opens `path` read-only; it must be a regular file
  // ("anchor PATH: not a regular file" otherwise).
  static util::Result<std::unique_ptr<Anchor>> NewAnchor(const std::string& path);

  // Both anchors hold file information and name the same file.
  bool Same(const Anchor* other) const;
  // Closes the handle once; later calls do nothing. The owner serialises.
  void Close();
  bool closed() const { return !file_.valid(); }
  const struct stat& info() const { return info_; }

 private:
  Anchor(util::UniqueFd file, const struct stat& info) : file_(std::move(file)), info_(info) {}

  util::UniqueFd file_;
  struct stat info_;
};

// The kernel's current path of an open file (the target of /proc/self/fd/N).
util::Result<std::string> RealPath(int fd);

}  // namespace pageloom::platform
