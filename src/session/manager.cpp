/*
 * Keeps the registered pages and the folders whose files may be read, all guarded by one shared
 * mutex. A page is found by its token, or by its path through a second map that leads to the
 * token. Folders are held separately as open directory handles with flags for why each was let in,
 * and a handle closes when its last reason is withdrawn. Opening a page also admits its folder,
 * and assets are then opened through the deepest folder that covers them. Methods whose names end
 * in Locked expect the caller to hold the mutex.
 */
#include "session/manager.h"

#include <fcntl.h>

#include "session/path_rules.h"
#include "util/base64.h"
#include "util/fs.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace pageloom::session {

using util::Error;

util::Result<std::string> generateToken() {
  auto bytes = util::randomBytes(32);
  if (!bytes.ok()) return Error::wrap("cannot generate token", std::move(bytes).error());
  return util::base64URLEncode(*bytes);
}

std::unique_ptr<Manager> Manager::NewManagerWithHome(const std::string& home) {
  return std::unique_ptr<Manager>(new Manager(normalizeHome(home)));
}

void Manager::SetGuard(Guard guard) {
  std::unique_lock lock(mu_);
  guard_ = std::move(guard);
}

// Registering the same file again returns the existing object with its token and adds the new
// provenance bits. Path resolution comes first, so two spellings of one file lead to one entry.
util::Result<std::shared_ptr<File>> Manager::Register(const std::string& path, Provenance via) {
  ASSIGN_OR_RETURN(const std::string resolved, resolveAndValidate(path, homeDir_));
  if (HasHiddenComponent(homeDir_, resolved)) {
    return Error("path " + util::quote(resolved) + " contains a hidden component", util::ErrorKind::Invalid);
  }
  std::unique_lock lock(mu_);
  // The guard runs with the mutex held exclusively, so it must not call back into this manager or
  // it would deadlock.
  if (guard_ && guard_(resolved)) {
    return Error("path " + util::quote(resolved) + " is in a forbidden location", util::ErrorKind::Permission);
  }
  if (auto it = byPath_.find(resolved); it != byPath_.end()) {
    std::shared_ptr<File> f = byToken_.at(it->second);
    f->via_ |= via;
    // The result is dropped on purpose: the page stays registered even if its folder cannot be
    // opened as a read root.
    if ((via & ViaOpen) != 0) (void)installReadRootLocked(util::dirName(resolved), RootKind::Opened);
    return f;
  }
  ASSIGN_OR_RETURN(std::string token, generateToken());
  const std::string rel = relativePath(homeDir_, resolved);
  // Like the token above, this is settled before either map is touched, so a failure leaves no
  // half-made registration.
  if (util::startsWith(rel, "..")) return Error("cannot compute relative path: " + rel + " leaves home");
  auto f = std::make_shared<File>(token, resolved, rel, util::baseName(resolved), via);
  byToken_[token] = f;
  // Both maps change under the same lock. Lookups by path use at() on the token and would throw if
  // the two fell out of step.
  byPath_[resolved] = token;
  if ((via & ViaOpen) != 0) (void)installReadRootLocked(util::dirName(resolved), RootKind::Opened);
  return f;
}

std::vector<RegistrationInfo> Manager::Registrations() const {
  std::shared_lock lock(mu_);
  std::vector<RegistrationInfo> out;
  out.reserve(byPath_.size());
  for (const auto& [path, token] : byPath_) out.push_back({path, byToken_.at(token)->via_});
  return out;
}

Provenance Manager::Via(const std::string& path) const {
  std::shared_lock lock(mu_);
  const auto it = byPath_.find(path);
  return it == byPath_.end() ? 0 : byToken_.at(it->second)->via_;
}

std::shared_ptr<File> Manager::Lookup(const std::string& token) const {
  std::shared_lock lock(mu_);
  const auto it = byToken_.find(token);
  return it == byToken_.end() ? nullptr : it->second;
}

// Compares the exact bytes when they were kept and falls back to the SHA-256 hash otherwise.
bool File::IsLastServerWrite(std::string_view content) const {
  if (lastServerBytes_) return *lastServerBytes_ == content;
  return util::sha256Hex(content) == lastServerWrite_;
}

std::shared_ptr<File> Manager::LookupByPath(const std::string& path) const {
  std::shared_lock lock(mu_);
  const auto it = byPath_.find(path);
  return it == byPath_.end() ? nullptr : byToken_.at(it->second);
}

// The caller must hold the mutex exclusively. A folder is opened once, and further kinds only set
// their flag on the existing entry. If opening fails, no entry is made.
util::Status Manager::installReadRootLocked(const std::string& folder, RootKind kind) {
  // Home itself is not made a root, yet this counts as success. Opening a page that lies directly
  // in home therefore adds no folder.
  if (folder == homeDir_) return util::okStatus();
  auto it = readRoots_.find(folder);
  if (it == readRoots_.end()) {
    ASSIGN_OR_RETURN(util::DirHandle handle, util::DirHandle::open(folder));
    it = readRoots_.emplace(folder, readRoot{folder, false, false, false, std::move(handle)}).first;
  }
  switch (kind) {
    case RootKind::Opened: it->second.opened = true; break;
    case RootKind::Granted: it->second.granted = true; break;
    case RootKind::Trusted: it->second.trusted = true; break;
  }
  return util::okStatus();
}

util::Status Manager::installCanonical(const std::string& folder, RootKind kind) {
  auto [contained, ok] = ContainWithinHome(homeDir_, folder);
  if (!ok) return Error::wrap("read root " + util::quote(folder) + " is outside home directory", errOutsideHome());
  if (HasHiddenComponent(homeDir_, contained)) {
    return Error("read root " + util::quote(contained) + " contains a hidden component", util::ErrorKind::Invalid);
  }
  std::unique_lock lock(mu_);
  if (guard_ && guard_(contained)) {
    return Error("read root " + util::quote(contained) + " is a forbidden root", util::ErrorKind::Permission);
  }
  if (auto st = installReadRootLocked(contained, kind); !st.ok()) {
    return Error::wrap("cannot open read root " + util::quote(contained), std::move(st).error());
  }
  return util::okStatus();
}

util::Status Manager::GrantCanonicalRoot(const std::string& folder) { return installCanonical(folder, RootKind::Granted); }
util::Status Manager::InstallTrustedRoot(const std::string& folder) { return installCanonical(folder, RootKind::Trusted); }

// Withdraws one reason for a root and keeps the root while another remains: a folder both opened
// and granted survives the loss of its grant. kind must be Granted or Trusted, as any other value
// is treated as Trusted.
void Manager::revokeLocked(const std::string& folder, RootKind kind) {
  auto it = readRoots_.find(folder);
  if (it == readRoots_.end()) return;
  readRoot& r = it->second;
  (kind == RootKind::Granted ? r.granted : r.trusted) = false;
  if (!r.opened && !r.granted && !r.trusted) readRoots_.erase(it);  // closes the handle
}

void Manager::RevokeReadRoot(const std::string& folder) {
  std::unique_lock lock(mu_);
  revokeLocked(folder, RootKind::Granted);
}

void Manager::RevokeTrustedRoot(const std::string& folder) {
  std::unique_lock lock(mu_);
  revokeLocked(folder, RootKind::Trusted);
}

bool Manager::TrustedCovers(const std::string& path) const {
  std::shared_lock lock(mu_);
  for (const auto& [folder, r] : readRoots_) {
    if (r.trusted && ContainWithinHome(r.path, path).second) return true;
  }
  return false;
}

// Copies the guard under the lock and calls it after release, so a slow guard does not hold up
// other callers.
bool Manager::CanGrant(const std::string& path) const {
  auto [contained, ok] = ContainWithinHome(homeDir_, path);
  if (!ok || HasHiddenComponent(homeDir_, contained)) return false;
  Guard guard;
  {
    std::shared_lock lock(mu_);
    guard = guard_;
  }
  return !guard || !guard(path);
}

// Picks the longest root that contains the path. With roots /h/a and /h/a/b, the path
// /h/a/b/c.html yields /h/a/b and the remainder c.html, since the slash is skipped.
const Manager::readRoot* Manager::bestRootLocked(const std::string& path, std::string* remainder) const {
  const readRoot* best = nullptr;
  for (const auto& [folder, r] : readRoots_) {
    auto [contained, ok] = ContainWithinHome(r.path, path);
    if (!ok) continue;
    if (best == nullptr || r.path.size() > best->path.size()) {
      best = &r;
      if (remainder != nullptr) *remainder = contained.substr(r.path.size() + 1);
    }
  }
  return best;
}

bool Manager::AssetRoot(const std::string& path) const {
  std::shared_lock lock(mu_);
  return bestRootLocked(path, nullptr) != nullptr;
}

std::optional<Manager::CoveringRoot> Manager::AssetRootOpened(const std::string& path) const {
  std::shared_lock lock(mu_);
  const readRoot* r = bestRootLocked(path, nullptr);
  if (r == nullptr) return std::nullopt;
  // The flag belongs to the deepest root alone, so a granted folder inside an opened one reports
  // false.
  return CoveringRoot{r->path, r->opened};
}

OpenedAsset Manager::OpenAsset(const std::string& path, bool noSymlinks) const {
  std::shared_lock lock(mu_);  // held across the open: a revocation cannot close the handle under it
  std::string remainder;
  const readRoot* r = bestRootLocked(path, &remainder);
  OpenedAsset out;
  if (r == nullptr) return out;
  // Set before the attempt to open, so the caller can tell a path no root covers from a covered
  // file that failed to open.
  out.covered = true;
  // With no symbolic link on the way, the name is where the file really
  // is: under the root by its name, and hidden or internal by its name.
  auto fd = noSymlinks ? util::openExactName(path, O_RDONLY | O_CLOEXEC)
                       : r->root.openBeneath(remainder, O_RDONLY | O_CLOEXEC);
  if (fd.ok()) {
    out.file = std::move(*fd);
  } else {
    out.error = std::move(fd).error();
  }
  return out;
}

// Clearing the roots closes their handles, and the exclusive lock waits for any OpenAsset still
// running. File objects held elsewhere live on but can no longer be looked up.
void Manager::RevokeAll() {
  std::unique_lock lock(mu_);
  readRoots_.clear();
  byToken_.clear();
  byPath_.clear();
}

}  // namespace pageloom::session
