// History keys: "id:" + a .pageloom file's identity, or "path:" + the
// SHA-256 of the file's absolute path; and the history folder's display base.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace pageloom::versions {

// 8-4-4-4-12 hexadecimal digits of either case, nothing else.
bool isUUIDShape(std::string_view s);

// "id:<identity in lower case>" for a ".pageloom" file (any case) whose html
// start tag carries a UUID-shaped pageloomid; else "path:<sha256 of absPath>".
std::string Key(std::string_view absPath, std::string_view content);

// The identity (lower case) of an "id:" key; found only for that exact prefix
// followed by a UUID shape.
std::pair<std::string, bool> IDFromKey(std::string_view key);

// The history folder name for a file and key before any counter:
// a cleaned stem of at most 40 characters ("file" when nothing is left),
// "-" and the first 8 hex digits of the key's digest.
std::string displayBase(std::string_view absPath, std::string_view key);

}  // namespace pageloom::versions
