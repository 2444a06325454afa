// Registered pages on disk: where a page may be (inside the home folder,
// neither hidden nor Page Loom's own), opening and reading it there, and the
// key that names its history in the version store.
//
// Thread-safety: the location checks may be called from any thread; the
// history-key operations expect the file's write lock to be held.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "logging/logger.h"
#include "session/manager.h"
#include "util/error.h"
#include "util/fs.h"
#include "versions/store.h"

namespace pageloom::pages {

// The most a page may hold.
inline constexpr size_t kMaxDocumentBytes = 52428800;  // 50 MiB

class PageFiles {
 public:
  // `internal`: the paths Page Loom keeps to itself (its configuration
  // folder, the version store). `store` may be null (no histories).
  PageFiles(std::string home, std::function<bool(const std::string&)> internal, versions::Store* store,
            logging::Logger& log);

  const std::string& home() const { return home_; }
  bool internal(const std::string& path) const { return internal_(path); }
  // A cleaned absolute path that a page may be at: inside home, neither
  // hidden nor internal.
  bool allowed(const std::string& path) const;

  // Opens a registered page read-only. Its real location (links resolved,
  // from the open file) must be allowed: otherwise an error of kind Refused.
  util::Result<util::UniqueFd> Open(const std::string& path) const;
  util::Result<std::string> Read(const std::string& path) const;
  // The folder of a page that is gone still lies where a page may be, so
  // writing the page anew stays there.
  bool FolderStillSafe(const std::string& path) const;

  // The page's history key: kept on the File once computed; for a
  // .pageloom page from its identity (resolved by the store, possibly a
  // fresh one: the second value), else from its path and `content`.
  std::pair<std::string, bool> HistoryKeyLocked(session::File& f, std::string_view content);
  // The same for the version endpoints, reading the page when no key is
  // kept yet.
  std::string HistoryKeyLocked(session::File& f);

 private:
  const std::string home_;
  const std::function<bool(const std::string&)> internal_;
  versions::Store* const store_;
  logging::Logger& log_;
};

}  // namespace pageloom::pages
