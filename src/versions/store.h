// The version store: dated copies of every file the application serves and
// saves, one history folder per history key under "versions" in the
// configuration directory.
//
// Every disk access goes through directory handles opened so that nothing
// resolves outside the store root; a symbolic link in place of the root or a
// history folder is refused and nothing is written through it.
//
// Thread-safety: each history has its own mutex, held by every operation on
// that history from start to end, file I/O included; operations on different
// histories run side by side. mu_ guards the store-wide state (index_,
// loaded_, lastPrune_, historyLocks_, newestSeen_) and is only ever taken after a
// history's mutex, never before. The store calls out to nothing that takes
// other locks, so callers may hold a per-file lock while calling in (never
// the reverse).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/dir_handle.h"
#include "util/error.h"
#include "util/sha256.h"
#include "util/time_format.h"
#include "versions/entry_name.h"
#include "versions/key.h"

namespace pageloom::versions {

inline constexpr size_t kKeepNewest = 20;
inline constexpr auto kMaxAge = std::chrono::seconds(60 * 86400);
inline constexpr auto kPruneSpacing = std::chrono::seconds(3600);
inline constexpr auto kProvisionalLifetime = std::chrono::seconds(7 * 86400);
inline constexpr int64_t kMaxVersionBytes = 52428800;
inline constexpr int kNameAttempts = 1000;

// Why a version was kept, as Backup is told and List tells.
namespace Why {
inline constexpr std::string_view Save = "save";                   // a save's new content
inline constexpr std::string_view OutsideEdit = "outside-edit";    // another program's change, seen on disk
inline constexpr std::string_view ReplacedOutsideEdit = "replaced-outside-edit";  // the same, before a save wrote over it
inline constexpr std::string_view BeforeFirstSave = "before-first-save";          // the file before its first save
inline constexpr std::string_view BeforeRestore = "before-restore";
inline constexpr std::string_view FirstOpen = "first-open";
inline constexpr std::string_view HandlerAttached = "handler-attached";  // a wire handler's baseline
}  // namespace Why

// The clock and time zone the store stamps with; replaceable in tests.
struct Clock {
  std::function<util::SysTime()> now = [] { return std::chrono::system_clock::now(); };
  std::function<int(util::SysTime)> offsetAt = util::localOffsetSeconds;
};

struct ResolvedIdentity {
  std::string identity;
  bool fresh = false;  // a new identity was generated
};

// What a backup did: `stored` tells whether a new entry exists, which can be
// true together with an error from the steps after publishing.
struct BackupOutcome {
  bool stored = false;
  std::optional<util::Error> error;
};

class Store {
 public:
  // `root` is the configuration directory joined with "versions". Its folder
  // is resolved through symbolic links now; nothing is created.
  static std::unique_ptr<Store> New(const std::string& root, Clock clock = Clock());

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates and checks the store root, returns its path.
  util::Result<std::string> Dir();
  // A handle to the checked store root (created first, with missing
  // parents, when `create`): files of its own kept there are reached through
  // it, never through a symbolic link in the root's place.
  util::Result<util::DirHandle> Root(bool create);

  // The identity a .pageloom file at `absPath` should carry. An identity the
  // store already has for that path wins; else a UUID-shaped `claimed` value
  // is kept unless another existing file owns it; else a new one (fresh).
  util::Result<ResolvedIdentity> ResolveIdentity(const std::string& absPath, const std::string& claimed);

  // Writes `provisional` into the history's meta.json.
  util::Status SetProvisional(const std::string& key, const std::string& absPath, bool provisional);

  // The key has a history folder with at least one version.
  bool HasHistory(const std::string& key, const std::string& absPath);

  // No error when the cleaned path lies strictly inside the store root
  // (compared without regard to case).
  util::Status contain(const std::string& path) const;
  bool holds(const std::string& path) const;

  // Stores `content` as the newest version unless it equals the newest one.
  // `digest`: content's SHA-256, when the caller has it already. `why`, one
  // of the Why texts, is kept beside the version (in the history's
  // "reasons" file, a line "NAME<TAB>WHY" each) and listed with it.
  BackupOutcome Backup(const std::string& key, const std::string& absPath, std::string_view content,
                       const util::Sha256Digest* digest = nullptr, std::string_view why = {});
  // Newest first; no history is an empty list.
  util::Result<std::vector<Entry>> List(const std::string& key, const std::string& absPath);
  // One version's bytes (at most kMaxVersionBytes).
  util::Result<std::string> Read(const std::string& key, const std::string& absPath, const std::string& name);
  // Prunes the key's history unless that happened less than an hour ago.
  void MaybePrune(const std::string& key, const std::string& absPath);
  // Sweeps every history: expired provisional ones go whole, the rest are pruned.
  void PruneAll();
  // Removes the temporary files of version writes that never finished from
  // every history folder: all of them with a zero `minAge` (at start, when
  // nothing writes yet), else those older. Returns how many went.
  int SweepStrays(std::chrono::seconds minAge);
  // The bytes of every version of every history.
  int64_t TotalBytes();

  const std::string& baseDir() const { return baseDir_; }

 private:
  struct history {
    std::string folder;       // empty while claimed without a folder
    std::string absPath;      // the file the key is bound to
    bool hasEntries = false;  // a version was seen or stored in the folder
  };
  struct historyRef {
    std::string folder;
    util::DirHandle root;
  };
  // The newest entry of a history folder as this store last saw it, with the
  // folder's identity and times then. A save uses it instead of listing a
  // folder that has not changed since: a history can hold thousands of
  // versions.
  struct newestSeen {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    std::optional<Entry> entry;
    // When this store wrote that entry: the digest of its bytes, with the
    // file's identity and times then, so that the next backup compares
    // digests instead of reading the entry back while it is unchanged.
    struct written {
      ino_t ino = 0;
      off_t size = 0;
      timespec mtime{}, ctime{};
      util::Sha256Digest digest{};
    };
    std::optional<written> content;
  };
  struct meta {
    std::string name, absPath, key, updatedAt;
    bool provisional = false;
  };
  enum class Claim { Bound, Moved, Conflict };

  Store(std::string parentDir, std::string leaf, Clock clock);

  util::Result<util::DirHandle> openVersionsRootLocked(bool create);
  // The mutex of the key's history (created on first use).
  std::shared_ptr<std::mutex> historyMutex(const std::string& key);
  // openHistoryLocked with mu_ taken for the lookup only; the caller holds
  // the key's history mutex.
  util::Result<historyRef> openHistory(const std::string& key, const std::string& absPath, bool create,
                                       bool rewriteMeta = true);
  void noteEntries(const std::string& key);
  // The newest entry of the key's folder: remembered when the folder is
  // unchanged since, else found by listing it. The caller holds the key's
  // history mutex.
  util::Result<std::optional<Entry>> newestOf(const std::string& key, const util::DirHandle& folder);
  // Remembers `entry` as the newest of the key's folder as it is now, with
  // what it holds when known; a folder whose details cannot be read is
  // forgotten instead.
  void rememberNewest(const std::string& key, const util::DirHandle& folder, std::optional<Entry> entry,
                      std::optional<newestSeen::written> content = std::nullopt);
  // What the key's newest entry `name` holds, when this store wrote it and
  // the file (`st`, its details now) is unchanged since.
  std::optional<newestSeen::written> writtenNewest(const std::string& key, const std::string& name,
                                                   const struct stat& st);
  // Calls `visit` for every history folder with its meta.json (when it
  // reads), holding that history's mutex; `load` fills the index first.
  using historyVisit = std::function<void(const util::DirHandle& root, const std::string& name,
                                          util::DirHandle& folder, const util::Result<meta>& m)>;
  void forEachHistory(bool load, const historyVisit& visit);
  util::Result<util::DirHandle> openVerifiedChild(const util::DirHandle& dir, const std::string& name,
                                                  bool create);
  util::Status loadLocked(const util::DirHandle& root);
  // Opens (or, with `create`, makes) the key's history folder. With `create`
  // and `rewriteMeta` its meta.json is rewritten for `absPath`.
  util::Result<historyRef> openHistoryLocked(const util::DirHandle& root, const std::string& key,
                                             const std::string& absPath, bool create, bool rewriteMeta = true);
  util::Result<std::string> freeFolderLocked(const util::DirHandle& root, const std::string& base);
  // A fresh meta.json (no provisional mark), published atomically; the folder
  // is flushed afterwards unless the caller flushes it itself.
  util::Status writeMeta(const util::DirHandle& folder, const std::string& key, const std::string& absPath,
                         bool syncFolder = true);
  util::Result<meta> readMeta(const util::DirHandle& folder);
  std::string encodeMeta(const meta& m) const;
  util::Result<Claim> claimLocked(const util::DirHandle& root, const std::string& key, const std::string& absPath);
  void pruneDirLocked(const util::DirHandle& folder, util::SysTime now);

  const std::string parentDir_;
  const std::string leaf_;
  const std::string baseDir_;
  const Clock clock_;

  std::mutex mu_;
  std::unordered_map<std::string, history> index_;
  bool loaded_ = false;
  std::unordered_map<std::string, util::SysTime> lastPrune_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> historyLocks_;
  std::unordered_map<std::string, newestSeen> newestSeen_;  // by key

  // The meta.json this store wrote last for a key: its bytes, with the
  // file's identity and times then. Writing the same bytes again over a
  // file nobody changed since would change nothing.
  struct metaSeen {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    std::string bytes;
  };
  std::mutex metaMu_;
  std::unordered_map<std::string, metaSeen> metaSeen_;  // by key, guarded by metaMu_
};

// Entries of a history folder, oldest first: regular files whose names match
// the entry grammar. With `withSizes` each entry's size is read (a file whose
// details cannot be read is kept with size 0); otherwise sizes stay 0.
util::Result<std::vector<Entry>> listEntries(const util::DirHandle& folder, bool withSizes = true);

// 24 lower-case hexadecimal digits from the secure random source (the
// current time in nanoseconds, in hexadecimal, if that fails).
std::string randSuffix();

// Two paths are the same when, both cleaned, they are equal ignoring case.
bool samePath(std::string_view a, std::string_view b);

}  // namespace pageloom::versions
