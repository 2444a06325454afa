// One site's registry: the files its server may serve and save, keyed by an
// unguessable token, and the read roots whose files it may hand out as page
// assets.
//
// Thread-safety: mu_ (a reader/writer lock) guards byToken_, byPath_,
// readRoots_, guard_ and every File's `via`. homeDir_ never changes. A File's
// write lock may be taken while mu_ is not held; the registry never takes a
// File's write lock, so holders of one may call the registry's read
// operations. The guard is called with mu_ held and must not call back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/dir_handle.h"
#include "util/error.h"

namespace pageloom::session {

// How a file reached the registry; bits accumulate over registrations.
using Provenance = uint8_t;
inline constexpr Provenance ViaOpen = 1;  // the user opened it
inline constexpr Provenance ViaLink = 2;  // reached from a page

class Manager;

// One registered file, shared by reference. The digests and the history key
// are guarded by the file's own write lock (Lock/Unlock), which callers hold
// while they use them.
class File {
 public:
  File(std::string token, std::string absPath, std::string relPath, std::string name, Provenance via)
      : Token(std::move(token)), AbsPath(std::move(absPath)), RelPath(std::move(relPath)), Name(std::move(name)),
        via_(via) {}

  const std::string Token;    // 43 URL-safe characters; the page's credential
  const std::string AbsPath;  // symlinks resolved, inside home, home's letter case
  const std::string RelPath;  // relative to the registry's home folder
  const std::string Name;     // last component

  void Lock() { writeMu_.lock(); }
  void Unlock() { writeMu_.unlock(); }
  std::mutex& writeMutex() { return writeMu_; }

  const std::string& HistoryKey() const { return historyKey_; }
  // Stores the key only if none is stored yet: the first computed key wins.
  void SetHistoryKey(const std::string& key) {
    if (historyKey_.empty()) historyKey_ = key;
  }
  const std::string& LastServerWrite() const { return lastServerWrite_; }
  bool Observed() const { return !lastServerWrite_.empty(); }
  void NoteFirstObservation(const std::string& digest) {
    if (lastServerWrite_.empty()) lastServerWrite_ = lastStableObservation_ = digest;
  }
  // `bytes`, when given, are what was written: a page found holding them
  // is known unchanged without its digest.
  void RecordServerWrite(const std::string& digest, std::shared_ptr<const std::string> bytes = nullptr) {
    lastServerWrite_ = lastStableObservation_ = digest;
    lastServerBytes_ = std::move(bytes);
  }
  // Whether `content` is what this server wrote last, by its bytes when
  // they are kept, else by its digest.
  bool IsLastServerWrite(std::string_view content) const;
  const std::string& LastStableObservation() const { return lastStableObservation_; }
  void RecordStableObservation(const std::string& digest) { lastStableObservation_ = digest; }

 private:
  friend class Manager;
  Provenance via_;  // guarded by the registry's mu_

  std::mutex writeMu_;
  std::string lastServerWrite_;
  std::shared_ptr<const std::string> lastServerBytes_;
  std::string lastStableObservation_;
  std::string historyKey_;
};

struct RegistrationInfo {
  std::string Path;
  Provenance Via = 0;
};

// What OpenAsset found: whether a read root covers the path and, if so, the
// open file or the error of opening it.
struct OpenedAsset {
  bool covered = false;
  util::UniqueFd file;
  std::optional<util::Error> error;
};

using Guard = std::function<bool(const std::string& path)>;

class Manager {
 public:
  // An empty registry for `home` (normalised: symlinks resolved, cleaned).
  static std::unique_ptr<Manager> NewManagerWithHome(const std::string& home);

  void SetGuard(Guard guard);
  const std::string& HomeDir() const { return homeDir_; }

  // Registers the file (or adds `via` to an existing registration of the same
  // resolved path, keeping its token). ViaOpen also makes its folder an
  // opened read root.
  util::Result<std::shared_ptr<File>> Register(const std::string& path, Provenance via);
  std::vector<RegistrationInfo> Registrations() const;
  Provenance Via(const std::string& path) const;
  std::shared_ptr<File> Lookup(const std::string& token) const;
  std::shared_ptr<File> LookupByPath(const std::string& path) const;

  // The folder must already be symlink-resolved and cleaned.
  util::Status GrantCanonicalRoot(const std::string& folder);
  util::Status InstallTrustedRoot(const std::string& folder);
  void RevokeReadRoot(const std::string& folder);
  void RevokeTrustedRoot(const std::string& folder);

  bool TrustedCovers(const std::string& path) const;
  bool CanGrant(const std::string& path) const;
  bool AssetRoot(const std::string& path) const;
  struct CoveringRoot {
    std::string path;
    bool opened = false;
  };
  std::optional<CoveringRoot> AssetRootOpened(const std::string& path) const;
  // Opens the path read-only through the read root that covers it best
  // (longest); nothing resolves outside that root.
  // With `noSymlinks` (for paths already resolved), the file is opened by
  // its full name and a symbolic link anywhere on the way fails the open:
  // the file opened really is at `path`.
  OpenedAsset OpenAsset(const std::string& path, bool noSymlinks = false) const;

  // Forgets every file and closes every read root.
  void RevokeAll();

 private:
  enum class RootKind { Opened, Granted, Trusted };
  struct readRoot {
    std::string path;
    bool opened = false;
    bool granted = false;
    bool trusted = false;
    util::DirHandle root;
  };

  explicit Manager(std::string home) : homeDir_(std::move(home)) {}
  util::Status installReadRootLocked(const std::string& folder, RootKind kind);
  util::Status installCanonical(const std::string& folder, RootKind kind);
  void revokeLocked(const std::string& folder, RootKind kind);
  // The covering root with the longest path and the remainder under it.
  const readRoot* bestRootLocked(const std::string& path, std::string* remainder) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<File>> byToken_;
  std::unordered_map<std::string, std::string> byPath_;
  std::unordered_map<std::string, readRoot> readRoots_;
  Guard guard_;
  const std::string homeDir_;
};

// 32 secure random bytes as 43 URL-safe base64 characters.
util::Result<std::string> generateToken();

}  // namespace pageloom::session
