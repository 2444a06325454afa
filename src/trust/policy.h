// Which folders may become trusted folders, and which are the user's main
// personal folders. Every call re-reads the disk; nothing is cached. The
// policy always ignores letter case, whatever the volume.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace pageloom::trust {

struct Policy {
  std::string Home;                               // symlinks resolved
  std::function<bool(const std::string&)> Guard;  // true: the path is Page Loom's own

  // The folder's canonical path: symlinks resolved, the on-disk letter case,
  // inside home, not hidden, not Page Loom's own. The error texts are shown
  // to the user.
  util::Result<std::string> Canonical(const std::string& path) const;
  // Exactly one of the personal or redirected folders (ignoring case).
  bool IsPersonal(const std::string& path) const;
  // A page's own trust request must be refused: a personal folder or one of
  // its ancestors, or the same folder through another path.
  bool RefuseOwnFolder(const std::string& path) const;
  // "Trust this folder" from a prompt must be refused: inside, equal to or
  // above a personal folder.
  bool RefuseSteered(const std::string& path) const;

  // All personal folders, and those among them that are sync roots.
  std::pair<std::vector<std::string>, std::vector<std::string>> personalDirs() const;
  std::vector<std::string> personalAndRedirected() const;
};

// The recorded identity is empty, or equals the folder's current identity.
bool IdentityOK(const std::string& folder, const std::string& recorded);

}  // namespace pageloom::trust
