/*
 * Keeps the app's settings in memory and stores them as one JSON file in a per-user folder.
 * Loading decodes the file, moves entries of an older list into the current one, drops duplicate
 * folders and limits the remembered ports, in that order; a file that cannot be decoded is renamed
 * and defaults are used. The setters change memory only, so a caller must save afterwards and undo
 * its change if the save fails. One mutex guards all the settings, and the getters return copies
 * that stay usable after it is released.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <simdjson.h>

#include "util/durable.h"
#include "util/fs.h"
#include "util/json_writer.h"
#include "util/random.h"

namespace pageloom::config {

using util::Error;
using util::Status;

namespace {

constexpr const char* kConfigFile = "config.json";

// Follows symbolic links, so a link to a folder counts as a folder. Any failure gives nullopt,
// which callers treat as a folder that is not there.
std::optional<struct stat> statFollow(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

Error typeError(std::string_view key, std::string_view want) {
  return Error(fmt::format("value of \"{}\" is not {}", key, want), util::ErrorKind::Invalid);
}

// Reads an optional string: null leaves `out` unchanged, as a JSON decoder
// into a typed record would.
Status readString(simdjson::dom::element el, std::string_view key, std::string& out) {
  if (el.is_null()) return util::okStatus();
  std::string_view s;
  if (el.get_string().get(s) != simdjson::SUCCESS) return typeError(key, "a string");
  out.assign(s);
  return util::okStatus();
}

}  // namespace

// Compares paths as exact strings; other spellings of the same folder are caught only by
// dedupeTrustedFolders at load. When the path is already listed, the stored identity is left as it
// was.
bool Config::AddTrustedFolder(const std::string& path, const std::string& identity) {
  std::lock_guard lock(mu_);
  for (const auto& f : trustedFolders_) {
    if (f.Path == path) return false;
  }
  trustedFolders_.push_back({path, identity});
  return true;
}

std::pair<TrustedFolder, bool> Config::RemoveTrustedFolder(const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = trustedFolders_.begin(); it != trustedFolders_.end(); ++it) {
    if (it->Path == path) {
      // Copied before erase destroys the element. The caller gets the whole entry, identity
      // included, and can add it again if saving fails.
      TrustedFolder removed = *it;
      trustedFolders_.erase(it);
      return {removed, true};
    }
  }
  return {{}, false};
}

// Returns the previous identity so that a caller can put it back. The flag is needed because an
// empty string can mean both an unlisted folder and a listed one with no identity.
std::pair<std::string, bool> Config::SetTrustedIdentity(const std::string& path, const std::string& identity) {
  std::lock_guard lock(mu_);
  for (auto& f : trustedFolders_) {
    if (f.Path == path) return {std::exchange(f.Identity, identity), true};
  }
  return {"", false};
}

std::vector<TrustedFolder> Config::TrustedFolderList() const {
  std::lock_guard lock(mu_);
  return trustedFolders_;
}

int Config::SitePort(const std::string& folder) const {
  std::lock_guard lock(mu_);
  const auto it = sitePorts_.find(folder);
  // 0 stands for no remembered port; callers test for it before binding or holding one.
  return it == sitePorts_.end() ? 0 : it->second;
}

void Config::RememberSitePort(const std::string& folder, int port) {
  std::lock_guard lock(mu_);
  sitePorts_[folder] = port;
}

int Config::ForgetSitePort(const std::string& folder) {
  std::lock_guard lock(mu_);
  const auto it = sitePorts_.find(folder);
  if (it == sitePorts_.end()) return 0;
  const int port = it->second;
  sitePorts_.erase(it);
  return port;
}

std::map<std::string, int> Config::SitePortList() const {
  std::lock_guard lock(mu_);
  return sitePorts_;
}

bool Config::StartOnLoginEnabled() const {
  std::lock_guard lock(mu_);
  return startOnLogin_;
}

void Config::SetStartOnLogin(bool on) {
  std::lock_guard lock(mu_);
  startOnLogin_ = on;
}

std::string Config::Encode() const {
  std::lock_guard lock(mu_);
  return encodeLocked();
}

// Expects mu_ to be held: Save calls it directly, since Encode would lock the mutex a second time.
// Empty sections are left out, so a default configuration has just the startOnLogin key. The older
// list is still written while it has entries, so a save does not lose it.
std::string Config::encodeLocked() const {
  util::JsonWriter w(util::JsonWriter::Options{.indent = true, .escapeHTML = true});
  w.beginObject();
  w.key("startOnLogin").boolean(startOnLogin_);
  if (!sitePorts_.empty()) {
    // std::map orders keys by byte value, as the file format requires.
    w.key("sitePorts").beginObject();
    for (const auto& [folder, port] : sitePorts_) w.key(folder).number(port);
    w.endObject();
  }
  if (!trustedFolders_.empty()) {
    w.key("workspaceFolders").beginArray();
    for (const auto& f : trustedFolders_) {
      w.beginObject().key("path").string(f.Path);
      if (!f.Identity.empty()) w.key("identity").string(f.Identity);
      w.endObject();
    }
    w.endArray();
  }
  if (!legacyTrusted_.empty()) {
    w.key("trustedFolders").beginArray();
    for (const auto& p : legacyTrusted_) w.string(p);
    w.endArray();
  }
  w.endObject();
  return w.take();
}

// The lock is held until the file is written, so two saves cannot overlap and leave the older
// state on disk. The folder is created on each save, in case it was removed meanwhile.
Status Config::Save() const {
  std::lock_guard lock(mu_);
  const std::string dir = util::joinPath(baseDir_, "pageloom");
  RETURN_IF_ERROR(util::makeDirAll(dir, 0755));
  const std::string data = encodeLocked();

  // A config.json that is a symbolic link (into a folder of dotfiles, say)
  // is written where it leads, and stays a link.
  static constexpr util::AtomicWrite kConfigWrite{
      .tempPrefix = ".config-", .tempSuffix = ".json", .throughLink = true, .folderFlushMatters = false};
  return util::WriteFileAtomically(util::joinPath(dir, kConfigFile), data, kConfigWrite);
}

// Applies the members directly to this object and stops at the first value of a wrong type, so a
// failure can leave some settings applied. LoadFrom therefore discards the object after an error.
// Unknown keys are skipped and are not written back by a later save.
Status Config::decode(std::string_view bytes) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(bytes);
  simdjson::dom::element doc;
  if (const auto err = parser.parse(padded).get(doc); err != simdjson::SUCCESS) {
    return Error(simdjson::error_message(err), util::ErrorKind::Invalid);
  }
  // A file that holds just null counts as an empty configuration, not as a corrupt one.
  if (doc.is_null()) return util::okStatus();
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return Error("top level is not an object", util::ErrorKind::Invalid);

  std::lock_guard lock(mu_);
  // Members are applied in file order, so a repeated key wins the second time.
  for (auto field : obj) {
    const std::string_view key = field.key;
    const simdjson::dom::element value = field.value;
    if (key == "startOnLogin") {
      if (value.is_null()) continue;
      bool b = false;
      if (value.get_bool().get(b) != simdjson::SUCCESS) return typeError(key, "a boolean");
      startOnLogin_ = b;
    } else if (key == "sitePorts") {
      if (value.is_null()) {
        sitePorts_.clear();
        continue;
      }
      simdjson::dom::object ports;
      if (value.get_object().get(ports) != simdjson::SUCCESS) return typeError(key, "an object");
      for (auto port : ports) {
        int64_t n = 0;
        // The range is checked before the cast to int: 2147483648 is refused, as it is one above
        // the largest value that fits.
        if (port.value.get_int64().get(n) != simdjson::SUCCESS || n < INT32_MIN || n > INT32_MAX) {
          return Error(fmt::format("port of \"{}\" is not an integer", port.key), util::ErrorKind::Invalid);
        }
        // Ports are merged into the map, so a second sitePorts object adds to the first and
        // replaces only the folders it repeats. The two lists below are cleared first, so there
        // the later one replaces the earlier entirely.
        sitePorts_[std::string(port.key)] = static_cast<int>(n);
      }
    } else if (key == "workspaceFolders") {
      trustedFolders_.clear();
      if (value.is_null()) continue;
      simdjson::dom::array list;
      if (value.get_array().get(list) != simdjson::SUCCESS) return typeError(key, "a list");
      for (auto item : list) {
        // Fields that are missing or null stay empty, and the entry is still added. An entry
        // without an identity is how a folder trusted without one is stored.
        TrustedFolder f;
        if (!item.is_null()) {
          simdjson::dom::object entry;
          if (item.get_object().get(entry) != simdjson::SUCCESS) return typeError(key, "a list of objects");
          for (auto member : entry) {
            if (member.key == "path") {
              RETURN_IF_ERROR(readString(member.value, "path", f.Path));
            } else if (member.key == "identity") {
              RETURN_IF_ERROR(readString(member.value, "identity", f.Identity));
            }
          }
        }
        trustedFolders_.push_back(std::move(f));
      }
    } else if (key == "trustedFolders") {
      legacyTrusted_.clear();
      if (value.is_null()) continue;
      simdjson::dom::array list;
      if (value.get_array().get(list) != simdjson::SUCCESS) return typeError(key, "a list");
      for (auto item : list) {
        std::string p;
        RETURN_IF_ERROR(readString(item, key, p));
        legacyTrusted_.push_back(std::move(p));
      }
    }
  }
  return util::okStatus();
}

// Moves the older list's folders into the current one, skipping those already listed and those
// that are not folders now. It returns true whenever the older list had entries, even if none was
// moved, because clearing it already makes the file on disk out of date.
bool Config::promoteLegacyTrusted(const IdentityFunc& identity) {
  std::lock_guard lock(mu_);
  if (legacyTrusted_.empty()) return false;
  std::set<std::string> have;
  for (const auto& f : trustedFolders_) have.insert(f.Path);
  for (const auto& p : legacyTrusted_) {
    if (have.count(p) != 0) continue;
    const auto st = statFollow(p);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    // Without an identity function the entry gets an empty identity, which is read elsewhere as
    // nothing to compare.
    trustedFolders_.push_back({p, identity ? identity(p) : std::string()});
    have.insert(p);
  }
  legacyTrusted_.clear();
  return true;
}

// Two paths are the same folder if the strings match or if device and inode match, as with a
// folder and a symbolic link to it. The earlier entry is kept, so the list's order decides which
// spelling remains. Folders that cannot be read by stat are compared by string alone.
void Config::dedupeTrustedFolders() {
  std::lock_guard lock(mu_);
  struct Seen {
    std::string path;
    std::optional<struct stat> info;
  };
  std::vector<Seen> seen;
  std::vector<TrustedFolder> kept;
  for (auto& f : trustedFolders_) {
    const auto info = statFollow(f.Path);
    const bool duplicate = std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
      if (s.path == f.Path) return true;
      return info && s.info && info->st_dev == s.info->st_dev && info->st_ino == s.info->st_ino;
    });
    if (duplicate) continue;
    // The path is copied here before f is moved into the kept list on the next line.
    seen.push_back({f.Path, info});
    kept.push_back(std::move(f));
  }
  trustedFolders_ = std::move(kept);
}

// Drops remembered ports until the limit is met, first those of folders that are gone, then those
// of folders still present. With three too many, two gone and four present, both gone ones go and
// then the first present one in byte order. Trusted folders are spared, so the map can stay above
// the limit if they alone exceed it.
void Config::capSitePorts() {
  std::lock_guard lock(mu_);
  if (sitePorts_.size() <= kMaxSitePorts) return;
  std::set<std::string> trusted;
  for (const auto& f : trustedFolders_) trusted.insert(f.Path);
  // The candidates are copied into lists first, because erasing from the map inside the loop over
  // it would invalidate the iterator in use.
  std::vector<std::string> gone;
  std::vector<std::string> present;
  for (const auto& [folder, port] : sitePorts_) {  // map order: ascending bytes
    if (trusted.count(folder) != 0) continue;
    const auto st = statFollow(folder);
    (st && S_ISDIR(st->st_mode) ? present : gone).push_back(folder);
  }
  for (const auto* group : {&gone, &present}) {
    for (const auto& folder : *group) {
      if (sitePorts_.size() <= kMaxSitePorts) return;
      sitePorts_.erase(folder);
    }
  }
}

util::Result<std::string> BaseDir() {
#if defined(PAGELOOM_DARWIN)
  auto home = util::homeDir();
  if (!home.ok()) return Error::wrap("cannot determine config directory", std::move(home).error());
  return util::joinPath(*home, "Library/Application Support");
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute path is accepted. An unset, empty or relative value falls through to .config
  // in the home folder.
  if (xdg != nullptr && xdg[0] == '/') return util::cleanPath(xdg);
  auto home = util::homeDir();
  if (!home.ok()) return Error::wrap("cannot determine config directory", std::move(home).error());
  return util::joinPath(*home, ".config");
#endif
}

util::Result<std::string> Dir() {
  ASSIGN_OR_RETURN(const std::string base, BaseDir());
  return util::joinPath(base, "pageloom");
}

util::Result<std::string> Path() {
  ASSIGN_OR_RETURN(const std::string dir, Dir());
  return util::joinPath(dir, kConfigFile);
}

Status EnsureDir() {
  ASSIGN_OR_RETURN(const std::string dir, Dir());
  return util::makeDirAll(dir, 0755);
}

util::Result<Loaded> Load(const IdentityFunc& identity) {
  ASSIGN_OR_RETURN(const std::string base, BaseDir());
  return LoadFrom(base, identity);
}

// A missing file is a normal first start and gives defaults. Any other read error is returned,
// since the settings may still be there and a later save would replace them. A file that reads but
// does not decode is set aside, and loading succeeds with defaults.
util::Result<Loaded> LoadFrom(const std::string& base, const IdentityFunc& identity) {
  Loaded loaded{std::make_unique<Config>(base), Result{}};
  const std::string path = util::joinPath(base, "pageloom", kConfigFile);
  auto bytes = util::readFile(path);
  if (!bytes.ok()) {
    if (bytes.error().sysErrno() == ENOENT) return loaded;
    return std::move(bytes).error();
  }

  if (auto decoded = loaded.config->decode(*bytes); !decoded.ok()) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The suffix is the time in whole seconds, for example config.json.corrupt-1700000000, so
    // files set aside at different times keep separate names.
    const std::string aside = path + ".corrupt-" + std::to_string(now.count());
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      std::fprintf(stderr, "[pageloom] config.json is corrupt (%s); saved it as %s and starting from defaults\n",
                   decoded.error().message().c_str(), aside.c_str());
    } else {
      const Error renameErr = Error::fromErrno("rename " + path + " " + aside);
      std::fprintf(stderr, "[pageloom] config.json is corrupt (%s) and could not be set aside (%s), using defaults\n",
                   decoded.error().message().c_str(), renameErr.message().c_str());
    }
    // A new object is made because decode may have filled part of the first one before it failed.
    return Loaded{std::make_unique<Config>(base), Result{}};
  }

  // The older format's "mode" key, read on its own so that a value of the
  // wrong type there does not make the rest of the file corrupt.
  {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(*bytes);
    std::string_view mode;
    // simdjson carries an error through the whole chain, so a missing key, a value that is not a
    // string or a top level that is not an object just leaves the flag false.
    if (parser.parse(padded)["mode"].get_string().get(mode) == simdjson::SUCCESS && mode == "app") {
      loaded.result.HadAppMode = true;
    }
  }
  // Promotion comes first so that the moved folders are also checked for duplicates, and the port
  // limit comes last so that it spares the ports of the final list of trusted folders. The flag
  // tells the caller that memory now differs from the file.
  loaded.result.PromotedLegacy = loaded.config->promoteLegacyTrusted(identity);
  loaded.config->dedupeTrustedFolders();
  loaded.config->capSitePorts();
  return loaded;
}

}  // namespace pageloom::config
