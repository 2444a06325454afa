/*
 * Joins stat's device and inode numbers into one string, so that two paths to the same file
 * compare equal.
 */
#include "platform/dir_identity.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace pageloom::platform {

std::string DirIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
}

}  // namespace pageloom::platform
