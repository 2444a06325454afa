// Folder and file identity: "device:inode" in decimal.
#pragma once

#include <string>

namespace pageloom::platform {

// The identity of the path's target (symlinks followed), or "" when the path
// cannot be examined. Never fails.
std::string DirIdentity(const std::string& path);

}  // namespace pageloom::platform
