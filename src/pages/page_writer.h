// Replacing a registered page on disk, for a page's save, a restore from a
// version and a wire handler's baseline, and the first look at a page when
// it is served: one place that holds the file's write lock, notices a
// change made by another program, keeps the versions that make every
// replacement undoable, writes the page durably, records the write for the
// disk watcher, clears the history's provisional mark, prunes, and tells
// the page's tabs.
//
// What is kept, and what happens when keeping fails:
// - the content on disk, when another program changed it since Page Loom
//   last wrote it, or when the page has no version yet: it exists nowhere
//   else, so a page whose content cannot be kept is not replaced (an error
//   of kind Aborted);
// - the new content, as the newest version: when that fails the page is
//   still replaced (what it replaces is safe already) and the outcome says
//   that no version was kept.
//
// Thread-safety: any thread. The file's write lock is taken inside; the
// listener is called with it held and must not take it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logging/logger.h"
#include "pages/page_files.h"
#include "session/manager.h"
#include "util/error.h"
#include "util/sha256.h"
#include "versions/store.h"

namespace pageloom::pages {

// Who hears of a page that Page Loom replaced.
struct Listener {
  // The page now holds `content` (the page's tabs get it).
  std::function<void(const std::shared_ptr<session::File>&, std::string_view content)> replaced;
  // A notice for the page's tabs.
  std::function<void(const std::shared_ptr<session::File>&, const std::string& text)> notice;
};

struct Written {
  // The page held content Page Loom had not written; it was kept as a version.
  bool changedOutside = false;
  // The new content was kept as a version; else why not.
  bool versionKept = true;
  std::optional<util::Error> notKept;
};

class PageWriter {
 public:
  // `store` may be null: then nothing is kept and nothing is refused for it.
  PageWriter(PageFiles& files, versions::Store* store, logging::Logger& log, Listener listener);

  // A page's save: `doc` replaces the page. Errors: kind Refused (the page
  // or its folder now lies where no page may be), kind Aborted (the content
  // on disk could not be read or kept as a version; nothing changed), or the
  // write's own error (nothing changed).
  util::Result<Written> Save(const std::shared_ptr<session::File>& f, std::string_view doc);
  // Restores version `name`; what is on disk is kept first. Errors: kind
  // Refused, kind NotFound (no such version), TooLarge, Invalid (not a
  // complete document), Aborted (the current content could not be read or
  // kept; nothing changed), or the write's own error.
  util::Status Restore(const std::shared_ptr<session::File>& f, const std::string& name);
  // A wire handler attaches: the history gets its key and the current
  // content as a version. A missing page is fine; an unreadable one is an
  // error.
  util::Status Baseline(const std::shared_ptr<session::File>& f);
  // The page as it is served: read, its identity put in (for a .pageloom
  // page) and, at the first look of a page the user opened, kept as a
  // version. Errors: kind Refused, or the read's.
  util::Result<std::string> Serve(const std::shared_ptr<session::File>& f, bool snapshot);

 private:
  // Removes save temporary files over a minute old beside the page, at most
  // once a minute per folder: no save takes that long, so a crash left them.
  void removeOldStrays(const std::string& folder);
  // A version of `content`; errors are logged as "WHAT failed for PAGE: ...".
  // `why`: what the version is, as the history lists it (versions::Why).
  versions::BackupOutcome keep(const std::string& key, const session::File& f, std::string_view content,
                               std::string_view what, std::string_view why,
                               const util::Sha256Digest* digest = nullptr);
  void setProvisional(const std::string& key, const session::File& f, bool on);
  // Replaces the page with `doc` (whose SHA-256 is `digest`) and records
  // the write.
  util::Status write(const std::shared_ptr<session::File>& f, std::string_view doc, const util::Sha256Digest& digest);

  PageFiles& files_;
  versions::Store* const store_;
  logging::Logger& log_;
  const Listener listener_;

  std::mutex strayMu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> strayChecked_;  // guarded by strayMu_
};

}  // namespace pageloom::pages
