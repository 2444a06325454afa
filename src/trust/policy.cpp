/*
 * Judges folders by comparing their paths with a list of personal folders. personalDirs builds
 * that list from fixed names plus sync roots found by listing Home, and personalAndRedirected
 * extends it with subfolders of those roots. IsPersonal, RefuseSteered and RefuseOwnFolder differ
 * in the list they use and the direction they compare. IsPersonal and RefuseSteered compare path
 * text only, so a symlink in their argument is not followed; Canonical yields the resolved form.
 */
#include "trust/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/anchor.h"
#include "platform/dir_identity.h"
#include "session/path_rules.h"
#include "util/dir_handle.h"
#include "util/fs.h"
#include "util/strings.h"

namespace pageloom::trust {
namespace {

constexpr const char* kPersonalNames[] = {"Desktop", "Documents",    "Downloads", "Library", "Movies",
                                          "Music",   "Pictures",     "Public",    "Dropbox", "Google Drive",
                                          "Nextcloud", "Sync",       "Box",       "OneDrive"};
// Prefixes must be lower case, because isSyncRootName lowers the name before comparing.
constexpr const char* kSyncRootPrefixes[] = {"onedrive"};
constexpr const char* kRedirectedNames[] = {"Desktop", "Documents", "Pictures"};

bool isSyncRootName(const std::string& name) {
  const std::string lower = util::toLower(name);
  for (const char* prefix : kSyncRootPrefixes) {
    if (util::startsWith(lower, prefix)) return true;
  }
  return false;
}

// The path, and its symlink-resolved form when that differs.
std::vector<std::string> forms(const std::string& path) {
  std::vector<std::string> out{path};
  if (auto r = util::resolveSymlinks(path); r.ok() && *r != path) out.push_back(*r);
  return out;
}

// True when a is b or lies below it. The added slash keeps /h/Documents2 from counting as under
// /h/Documents.
bool equalOrUnderFold(const std::string& a, const std::string& b) {
  const std::string ca = util::toLower(util::cleanPath(a));
  const std::string cb = util::toLower(util::cleanPath(b));
  return ca == cb || util::startsWith(ca, cb + "/");
}

// The path as the file system spells it (its on-disk letter case), when the
// real path names the same place; otherwise the path unchanged.
std::string onDiskSpelling(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return path;
  auto real = platform::RealPath(fd.get());
  if (!real.ok()) return path;
  const std::string cleaned = util::cleanPath(*real);
  // Each path being equal to or under the other means both name one place, so only the spelling
  // can change here.
  if (session::EqualOrUnder(cleaned, path) && session::EqualOrUnder(path, cleaned)) return cleaned;
  return path;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> Policy::personalDirs() const {
  std::vector<std::string> all, syncRoots;
  // Lower-cased fixed names, so the listing below does not add OneDrive a second time; "OneDrive -
  // Work" is not among them and is added.
  std::set<std::string> seen;
  const auto add = [&](const std::string& name) {
    for (const auto& f : forms(util::joinPath(Home, name))) {
      all.push_back(f);
      if (isSyncRootName(name)) syncRoots.push_back(f);
    }
  };
  for (const char* name : kPersonalNames) {
    seen.insert(util::toLower(name));
    add(name);
  }
  auto home = util::DirHandle::open(Home);
  // An unreadable home still yields the fixed names.
  if (!home.ok()) return {all, syncRoots};
  auto entries = home->list();
  if (!entries.ok()) return {all, syncRoots};
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (seen.count(util::toLower(name)) == 0 && isSyncRootName(name)) add(name);
  }
  return {all, syncRoots};
}

std::vector<std::string> Policy::personalAndRedirected() const {
  auto [all, syncRoots] = personalDirs();
  // A root /h/OneDrive adds /h/OneDrive/Desktop, /h/OneDrive/Documents and /h/OneDrive/Pictures,
  // whether or not they exist.
  for (const auto& root : syncRoots) {
    for (const char* sub : kRedirectedNames) all.push_back(util::joinPath(root, sub));
  }
  return all;
}

util::Result<std::string> Policy::Canonical(const std::string& path) const {
  // Resolving comes first, so a link inside home is judged by its target. The guard comes last and
  // sees the contained path; an unset Guard refuses nothing.
  auto resolved = util::resolveSymlinks(path);
  if (!resolved.ok()) return util::Error::wrap("cannot resolve folder", std::move(resolved).error());
  const std::string spelled = onDiskSpelling(*resolved);
  auto [contained, ok] = session::ContainWithinHome(Home, spelled);
  if (!ok) return util::Error(spelled + " is outside your home folder", util::ErrorKind::OutsideHome);
  if (session::HasHiddenComponent(Home, contained)) {
    return util::Error(contained + " is a hidden folder", util::ErrorKind::Invalid);
  }
  if (Guard && Guard(contained)) {
    return util::Error(contained + " is used by Page Loom and can't be trusted", util::ErrorKind::Permission);
  }
  return contained;
}

bool Policy::IsPersonal(const std::string& path) const {
  for (const auto& p : personalAndRedirected()) {
    if (equalOrUnderFold(p, path) && equalOrUnderFold(path, p)) return true;
  }
  return false;
}

bool Policy::RefuseSteered(const std::string& path) const {
  for (const auto& p : personalDirs().first) {
    // Either direction refuses: /h/Documents/site lies inside a personal folder, /h above one.
    // Redirected folders need no entries, since their sync roots already cover them.
    if (equalOrUnderFold(path, p) || equalOrUnderFold(p, path)) return true;
  }
  return false;
}

bool Policy::RefuseOwnFolder(const std::string& path) const {
  std::vector<std::string> entries = personalAndRedirected();
  // Refuses the GitHub folder itself, while a repository inside it stays allowed because only
  // equal or higher paths match.
  for (const auto& f : forms(util::joinPath(Home, "Documents/GitHub"))) entries.push_back(f);
  struct stat self {};
  // stat follows symlinks, so a link elsewhere to Documents matches by device and inode. If path
  // cannot be read, only the text comparison applies.
  const bool haveSelf = ::stat(path.c_str(), &self) == 0;
  for (const auto& e : entries) {
    if (equalOrUnderFold(e, path)) return true;
    struct stat other {};
    if (haveSelf && ::stat(e.c_str(), &other) == 0 && other.st_dev == self.st_dev && other.st_ino == self.st_ino) {
      return true;
    }
  }
  return false;
}

bool IdentityOK(const std::string& folder, const std::string& recorded) {
  // With nothing recorded, any folder passes and its identity is not read.
  return recorded.empty() || recorded == platform::DirIdentity(folder);
}

}  // namespace pageloom::trust
