// The configuration directory and config.json: trusted folders, remembered
// site ports and the start-on-login switch.
//
// Thread-safety: every Config operation takes the record's own mutex, so a
// Save writes a consistent snapshot. Config calls nothing outside this module
// while holding it (it does examine the disk during a load and while saving).
// Callers may hold their own locks while calling in; never the reverse.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace pageloom::config {

struct TrustedFolder {
  std::string Path;      // absolute, canonical folder path
  std::string Identity;  // "dev:ino" when trusted; empty matches any folder at Path
  bool operator==(const TrustedFolder&) const = default;
};

// What a load found.
struct Result {
  bool HadAppMode = false;      // the file's "mode" key was exactly "app"
  bool PromotedLegacy = false;  // the file had a non-empty "trustedFolders" list
};

// Maps a folder path to its identity string ("" when it cannot be examined).
using IdentityFunc = std::function<std::string(const std::string&)>;

// Site-port limit after a load.
inline constexpr size_t kMaxSitePorts = 32;

struct Loaded;

class Config {
 public:
  // Defaults, with config.json at baseDir/pageloom/config.json.
  explicit Config(std::string baseDir) : baseDir_(std::move(baseDir)) {}
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Appends an entry; false (and no change) if one with exactly this path exists.
  bool AddTrustedFolder(const std::string& path, const std::string& identity);
  // Removes the first entry with exactly this path, keeping the order of the rest.
  std::pair<TrustedFolder, bool> RemoveTrustedFolder(const std::string& path);
  // Replaces the identity of the first entry with this path; returns the old one.
  std::pair<std::string, bool> SetTrustedIdentity(const std::string& path, const std::string& identity);
  std::vector<TrustedFolder> TrustedFolderList() const;

  int SitePort(const std::string& folder) const;
  void RememberSitePort(const std::string& folder, int port);
  // Removes the entry and returns the port it had, 0 if none.
  int ForgetSitePort(const std::string& folder);
  std::map<std::string, int> SitePortList() const;

  bool StartOnLoginEnabled() const;
  void SetStartOnLogin(bool on);

  // Writes config.json atomically (temporary ".config-*.json", mode 0600,
  // rename). Errors are returned; the file is never written in place.
  util::Status Save() const;

  // The file's bytes as Save would write them.
  std::string Encode() const;

  const std::string& baseDir() const { return baseDir_; }

 private:
  friend util::Result<struct Loaded> LoadFrom(const std::string& base, const IdentityFunc& identity);

  // Fills the record from config.json's bytes; an error means the file is corrupt.
  util::Status decode(std::string_view bytes);
  // Moves legacy "trustedFolders" entries that exist as folders into the
  // trusted list; true when the file had any.
  bool promoteLegacyTrusted(const IdentityFunc& identity);
  // Drops later entries that name an earlier entry's path or folder.
  void dedupeTrustedFolders();
  // Evicts remembered ports of untrusted folders, missing ones first, until
  // at most kMaxSitePorts remain.
  void capSitePorts();
  std::string encodeLocked() const;

  // mu_ guards every field below except baseDir_, which never changes.
  mutable std::mutex mu_;
  bool startOnLogin_ = false;
  std::map<std::string, int> sitePorts_;
  std::vector<TrustedFolder> trustedFolders_;
  std::vector<std::string> legacyTrusted_;  // read on load, promoted, never written back
  const std::string baseDir_;
};

struct Loaded {
  std::unique_ptr<Config> config;
  Result result;
};

// The folder that holds "pageloom": $XDG_CONFIG_HOME when it is an absolute
// path, else HOME/.config (macOS: HOME/Library/Application Support).
util::Result<std::string> BaseDir();
// BaseDir joined with "pageloom".
util::Result<std::string> Dir();
// Dir joined with "config.json".
util::Result<std::string> Path();
// Creates Dir with mode 0755, parents included.
util::Status EnsureDir();

// LoadFrom of BaseDir.
util::Result<Loaded> Load(const IdentityFunc& identity);

// Loads base/pageloom/config.json. A missing file gives the defaults. A file
// that does not decode is renamed to "config.json.corrupt-<unix seconds>"
// (reported on standard error) and the defaults are used. Legacy trusted
// folders are promoted, duplicate trusted folders dropped and remembered
// ports capped at kMaxSitePorts. Nothing is saved.
util::Result<Loaded> LoadFrom(const std::string& base, const IdentityFunc& identity);

}  // namespace pageloom::config
