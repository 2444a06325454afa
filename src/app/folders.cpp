// The trusted-folder lifecycle: trusting from the menu, a prompt or a page,
// untrusting, and the rows of the menu's trusted list.
#include <sys/stat.h>

#include <fmt/format.h>

#include "app/app.h"
#include "platform/dialogs.h"
#include "platform/dir_identity.h"
#include "util/fs.h"

namespace pageloom::app {

// Keeps the trusted list in the config and the running sites in step. Menu, prompt and page
// requests all end in trustFolder, which saves the config, then either marks an existing site as
// trusted or has bringLive start a new one. untrustFolder goes the other way: it saves the
// removal, takes the site down, and routes the files the user had opened again. mu_ is held while
// the config is edited and sites_ changes; building a site, destroying one and showing dialogs
// happen outside it. Methods ending in Locked expect the caller to hold mu_.
util::Status app::trustFolder(const std::string& folder) {
  // Sites and list entries are compared as plain strings, so one canonical spelling is settled
  // here. A failure returns before anything has changed.
  ASSIGN_OR_RETURN(const std::string canonical, rt_.policy.Canonical(folder));
  const std::string identity = platform::DirIdentity(canonical);
  {
    std::lock_guard lock(mu_);
    const bool added = rt_.cfg->AddTrustedFolder(canonical, identity);
    std::string oldIdentity;
    // The folder was already listed, so only its identity is refreshed. This lets a folder that
    // was deleted and recreated lose its "missing or replaced" label when it is trusted again. The
    // old value is kept for the rollback below.
    if (!added) oldIdentity = rt_.cfg->SetTrustedIdentity(canonical, identity).first;
    if (auto st = rt_.cfg->Save(); !st.ok()) {
      // Undoes exactly the edit made above, so the config in memory does not claim a trust that
      // was never written to disk.
      if (added) {
        rt_.cfg->RemoveTrustedFolder(canonical);
      } else {
        rt_.cfg->SetTrustedIdentity(canonical, oldIdentity);
      }
      return util::Error::wrap("could not save config", std::move(st).error());
    }
    // Runs only after the save succeeded, so a running site does not gain trust that the config
    // failed to record.
    adoptLocked(canonical);
  }
  rt_.logger->Printf("Trusted folder added: {}", canonical);
  // Takes mu_ itself, so it is called after the block above has ended. If no port can be bound,
  // that is only logged: the folder stays trusted and this method still returns ok.
  bringLive(canonical);
  return util::okStatus();
}

// The caller holds mu_. With no site at this folder there is nothing to upgrade, and bringLive
// builds one afterwards. A failed root install is logged and does not undo the saved trust.
void app::adoptLocked(const std::string& folder) {
  site* s = siteAtLocked(folder);
  if (s == nullptr) return;
  s->trusted = true;
  if (auto st = s->sessions->InstallTrustedRoot(folder); !st.ok()) {
    rt_.logger->Printf("Could not install trusted root {}: {}", folder, st.error().message());
  }
}

// A folder gets its own site only if it is its own trust anchor. With /w and /w/sub both trusted,
// the anchor of /w/sub is /w, so /w/sub gets none. The caller holds mu_.
bool app::shouldBindLiveLocked(const std::string& folder) {
  if (stopping_ || siteAtLocked(folder) != nullptr) return false;
  const auto anchor = trustedAnchor(folder);
  return anchor && *anchor == folder;
}

// Checks under the lock, builds without it, then checks again before publishing the site. A folder
// that already has a site, or is covered by an outer one, returns at the first check.
void app::bringLive(const std::string& folder) {
  {
    std::lock_guard lock(mu_);
    if (!shouldBindLiveLocked(folder)) return;
  }
  // Must come before the build. The build failure below and a lost race both call reparkRemembered
  // to restore the parked state.
  unpark(folder);
  auto built = buildSite(folder, true);
  if (!built.ok()) {
    rt_.logger->Printf("Could not bind a port for trusted folder {}: {}", folder, built.error().message());
    reparkRemembered(folder);
    return;
  }
  std::unique_ptr<site> fresh = std::move(*built);
  // Taken before the move below. The site object stays where it is when its unique_ptr moves into
  // sites_, so this pointer remains valid.
  site* s = fresh.get();
  bool stopping = false;
  {
    std::lock_guard lock(mu_);
    // The answer may have changed while the lock was released. If it still holds, fresh is moved
    // away and becomes null; a fresh that is still set after this block means the new site was not
    // used.
    if (shouldBindLiveLocked(folder)) {
      sites_.push_back(std::move(fresh));
    } else {
      // Copied under the lock because stopping_ is needed again after the lock is released.
      stopping = stopping_;
    }
  }
  if (fresh) {  // another thread bound it, or the application is stopping
    // The unused site is destroyed before the folder is parked again. When the application is
    // stopping, nothing is parked.
    fresh.reset();
    if (!stopping) reparkRemembered(folder);
    return;
  }
  rememberPort(folder, s->port);
  // Started only once it is in sites_, so lookups can already find the site when it begins to
  // serve.
  s->start(rt_.logger.get());
  rt_.logger->Printf("Trusted folder {} listening on 127.0.0.1:{}", folder, s->port);
}

// Removing a folder that is not listed counts as success. The site is found by exact comparison
// with its anchor, so pass the path as the list stores it; trustedEntryFor turns other spellings
// into that form.
util::Status app::untrustFolder(const std::string& folder) {
  // Filled under the lock and used after it. rehome is a subset of dropped: with three
  // registrations of which one was opened by the user, dropped holds three paths and rehome one.
  std::vector<std::string> dropped, rehome;
  int port = 0;
  std::unique_ptr<site> closing;
  {
    std::lock_guard lock(mu_);
    auto [removed, found] = rt_.cfg->RemoveTrustedFolder(folder);
    if (!found) return util::okStatus();
    const int oldPort = rt_.cfg->ForgetSitePort(folder);
    if (auto st = rt_.cfg->Save(); !st.ok()) {
      // Restores the stored path and identity, and the port if there was one; 0 means no port was
      // remembered. No site has been touched yet, so this is a full undo.
      rt_.cfg->AddTrustedFolder(removed.Path, removed.Identity);
      if (oldPort != 0) rt_.cfg->RememberSitePort(folder, oldPort);
      return util::Error::wrap("could not save config", std::move(st).error());
    }
    for (auto it = sites_.begin(); it != sites_.end(); ++it) {
      if ((*it)->anchor != folder) continue;
      port = (*it)->port;
      for (const auto& reg : (*it)->sessions->Registrations()) {
        dropped.push_back(reg.Path);
        // Via is a set of flags, so a file reached both by opening and by link still counts as
        // opened. Files reached only by link are not routed again.
        if ((reg.Via & session::ViaOpen) != 0) rehome.push_back(reg.Path);
      }
      // Moved out so that the site is destroyed after the lock is released, not by the erase. The
      // break is required because erase invalidates the iterator, and shouldBindLiveLocked refuses
      // a second site for the same anchor.
      closing = std::move(*it);
      sites_.erase(it);
      break;
    }
    // Other sites may hold this folder as a trusted or readable root, so it is revoked there too,
    // even when the folder had no site of its own.
    for (auto& s : sites_) {
      s->sessions->RevokeTrustedRoot(folder);
      s->sessions->RevokeReadRoot(folder);
    }
  }
  closing.reset();  // every token of the site stops working
  for (const auto& path : dropped) rt_.ls->DropSubscribers(path);
  // Runs after the trust is gone from the config and the old site from sites_, so each file is
  // routed by the new state. One failure is logged and the rest continue.
  for (const auto& path : rehome) {
    if (!route(path, session::ViaOpen)) rt_.logger->Printf("Could not re-home {} after untrusting {}", path, folder);
  }
  // Comes after closing.reset(), since the site that used this port must be gone first. A port of
  // 0 means no site was closed.
  if (port != 0) parkPort(folder, port);
  rt_.logger->Printf("Trusted folder removed: {} ({} registrations dropped, {} re-homed)", folder, dropped.size(),
                     rehome.size());
  return util::okStatus();
}

// Lets a caller find out beforehand whether trustFromPrompt would refuse. That method repeats the
// check, so skipping this one does not get a folder trusted.
bool app::mayTrustFromPrompt(const std::string& folder) const { return !rt_.policy.RefuseSteered(folder); }

// Each failure is both returned to the caller and shown to the user, because the notification
// explains what happened to the folder.
util::Status app::trustFromPrompt(const std::string& folder) {
  if (rt_.policy.RefuseSteered(folder)) {
    reportTrustRefused(folder, "A page picked this folder, and it is one of your main personal folders.");
    return util::Error(folder + " cannot be trusted from a permission prompt", util::ErrorKind::Permission);
  }
  if (auto st = trustFolder(folder); !st.ok()) {
    reportTrustRefused(folder, st.error().message());
    return st;
  }
  return util::okStatus();
}

void app::reportTrustRefused(const std::string& folder, const std::string& reason) {
  const std::string text = folder + " was not added to your trusted folders.\n\n" + reason +
                           "\n\nIt stays readable until you quit. You can add it yourself from the Page Loom menu.";
  // The strings are captured by value because the task can run after this method has returned. It
  // also holds this, so the app must outlive its background tasks.
  background([this, folder, text] {
    if (auto st = platform::Notify("Page Loom", text); !st.ok()) {
      rt_.logger->Printf("Could not notify about the refused trust of {}: {}", folder, st.error().message());
    }
  });
}

// Unlike reportTrustRefused, this text does not say the folder stays readable, since a page
// request grants no such access here.
void app::reportPageTrustRefused(const std::string& folder) {
  const std::string text = folder +
                           " was not trusted.\n\nA page requested it, and it is one of your main personal folders. "
                           "You can add a trusted folder yourself from the Page Loom menu.";
  background([this, folder, text] {
    if (auto st = platform::Notify("Page Loom", text); !st.ok()) {
      rt_.logger->Printf("Could not notify about the refused trust of {}: {}", folder, st.error().message());
    }
  });
}

// Registers the file as reached by link, so this alone does not get it routed again when its
// folder is untrusted. The flag is false, with an empty URL, when no route is found.
std::pair<std::string, bool> app::serveURL(const std::string& path) {
  auto routed = route(path, session::ViaLink);
  if (!routed) return {"", false};
  return {fileURL(routed->s->port, routed->rel), true};
}

util::Result<bool> app::confirmTrustRequest(const std::string& title, const std::string& message,
                                            const std::string& button) {
  return platform::ConfirmWithButtons(title, message, button);
}

// A file that already has an anchor is served without a dialog. Otherwise the user must agree
// first. A refusal, a failed dialog and a cancelled one all return the same empty pair, so only
// the log tells the first two from a cancel.
std::pair<std::string, bool> app::trustFromPage(const std::string& path, bool userOpened) {
  if (anchorFor(path).second) return serveURL(path);
  // Only the file's direct parent is offered: a request from /w/notes/a.html asks for /w/notes,
  // not /w.
  const std::string folder = util::dirName(path);
  auto canonical = rt_.policy.Canonical(folder);
  if (!canonical.ok()) {
    rt_.logger->Printf("Trust request for {} refused: {}", folder, canonical.error().message());
    return {"", false};
  }
  // Checked before the dialog, so the user cannot approve a protected folder by clicking through a
  // page's request.
  if (rt_.policy.RefuseOwnFolder(*canonical)) {
    rt_.logger->Printf("Trust request refused for protected folder {}", *canonical);
    reportPageTrustRefused(*canonical);
    return {"", false};
  }
  // Shows the canonical folder, which is the one passed to trustFolder, so a symlink in the path
  // does not hide what is being approved.
  const std::string message = fmt::format(
      "{}{} wants to trust its folder:\n\n{}\n\nEvery Page Loom file in that folder becomes editable without asking, "
      "including files added later, and any file in it will be able to change any other. Only allow this for a "
      "folder you control completely.",
      userOpened ? "" : "You reached this file from a link rather than opening it yourself.\n\n", path, *canonical);
  auto answer = confirmTrustRequest("Page Loom", message, "Trust Folder");
  if (!answer.ok()) {
    rt_.logger->Printf("Trust dialog error for {}: {}", *canonical, answer.error().message());
    return {"", false};
  }
  if (!*answer) return {"", false};
  if (auto st = trustFolder(*canonical); !st.ok()) {
    rt_.logger->Printf("Could not trust folder {}: {}", *canonical, st.error().message());
    return {"", false};
  }
  rt_.logger->Printf("Folder {} trusted from a page request by {}", *canonical, path);
  return serveURL(path);
}

std::vector<app::Row> app::trustedFolderRows() const {
  std::vector<Row> rows;
  for (const auto& f : rt_.cfg->TrustedFolderList()) {
    struct stat st {};
    // The checks stop at the first failure, so DirIdentity runs only on an existing directory. An
    // entry stored without an identity accepts whatever directory is at that path.
    const bool present = ::stat(f.Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                         (f.Identity.empty() || f.Identity == platform::DirIdentity(f.Path));
    std::string label = f.Path;
    // A missing folder is reported first, even if another trusted folder covers it. If /w and
    // /w/sub are both trusted and present, the second row reads "/w/sub (covered by w)".
    if (!present) {
      label += " (missing or replaced)";
    } else if (auto outer = trustedAnchor(f.Path); outer && *outer != f.Path) {
      label += " (covered by " + util::baseName(*outer) + ")";
    }
    rows.push_back({f.Path, label});
  }
  return rows;
}

// The result is dropped because chooseAndTrustFolder logs its own trust failures and notifies the
// user. The list is read afresh, so it is right after a cancel too.
std::vector<app::Row> app::pickAndTrustFolder() {
  (void)chooseAndTrustFolder("");
  return trustedFolderRows();
}

// An empty folder opens the picker; any other value skips it. Cancelling at either step returns an
// error of kind Closed, which callers can tell from a real failure. Success returns the canonical
// path, which may differ from the one chosen.
util::Result<std::string> app::chooseAndTrustFolder(const std::string& folder) {
  const util::Error cancelled("cancelled", util::ErrorKind::Closed);
  std::string chosen = folder;
  if (chosen.empty()) {
    auto picked = platform::SelectFolder(
        "Choose a folder to trust. Every Page Loom file inside it (including files added later) opens editable with "
        "no prompts, and any file in it can change any other.");
    if (!picked.ok()) {
      rt_.logger->Printf("Folder picker failed: {}", picked.error().message());
      return util::Error::wrap("the folder picker failed", std::move(picked).error());
    }
    if (!picked->chosen) return cancelled;
    chosen = picked->path;
  }
  auto canonical = rt_.policy.Canonical(chosen);
  // If the path could not be made canonical, this question is skipped and the error is handled
  // below.
  if (canonical.ok() && rt_.policy.IsPersonal(*canonical)) {
    auto answer = confirmTrustRequest(
        "Page Loom",
        *canonical + " is one of your main personal folders.\n\nTrusting it makes every Page Loom file anywhere "
                     "inside it editable with no prompts, and lets any of them change any other. Most people want a "
                     "single project folder instead.",
        "Trust Folder");
    if (!answer.ok()) return util::Error::wrap("the dialog failed", std::move(answer).error());
    if (!*answer) return cancelled;
  }
  // Joins both kinds of failure, a bad path and a failed trust, so they share one log line and one
  // notification. Past this check canonical is known to hold a value.
  util::Status st = canonical.ok() ? trustFolder(*canonical) : util::Status(canonical.error());
  if (!st.ok()) {
    rt_.logger->Printf("Could not trust folder {}: {}", chosen, st.error().message());
    const std::string text = st.error().message();
    background([this, text] { notifyUser("Page Loom can't trust this folder", text); });
    return std::move(st).error();
  }
  return *canonical;
}

std::vector<app::Row> app::removeTrustedFolder(const std::string& folder) {
  (void)confirmAndUntrustFolder(folder);
  return trustedFolderRows();
}

// The wording depends on what removal changes. If /w is also trusted, removing /w/sub leaves its
// files editable, so the user is told that instead of being warned about open pages.
util::Status app::confirmAndUntrustFolder(const std::string& folder) {
  const auto outer = trustedAnchor(folder);
  std::string message, button;
  if (!outer || *outer == folder) {
    message = "Stop trusting this folder?\n\n" + folder +
              "\n\nFiles in it will stop opening editable, and any of its pages you have open now will need to be "
              "opened again.";
    button = "Stop Trusting";
  } else {
    message = "Remove this folder from your trusted list?\n\n" + folder + "\n\nIt sits inside " + *outer +
              ", which you also trust, so its files stay editable and its pages stay open. Removing it here takes "
              "effect if you stop trusting that folder too.";
    button = "Remove";
  }
  auto answer = confirmTrustRequest("Page Loom", message, button);
  if (!answer.ok()) return util::Error::wrap("the dialog failed", std::move(answer).error());
  if (!*answer) return util::Error("cancelled", util::ErrorKind::Closed);
  if (auto st = untrustFolder(folder); !st.ok()) {
    rt_.logger->Printf("Could not untrust folder {}: {}", folder, st.error().message());
    return st;
  }
  return util::okStatus();
}

// Finds the list entry for a folder given in any of three spellings: cleaned, with symlinks
// resolved, or canonical. Spellings that fail to resolve are left out, so an entry whose folder
// was deleted can still match by its cleaned path. The stored spelling is returned, or nullopt if
// nothing matches.
std::optional<std::string> app::trustedEntryFor(const std::string& folder) const {
  std::vector<std::string> names{util::cleanPath(folder)};
  if (auto resolved = util::resolveSymlinks(names[0]); resolved.ok()) names.push_back(*resolved);
  if (auto canonical = rt_.policy.Canonical(names[0]); canonical.ok()) names.push_back(*canonical);
  for (const auto& f : rt_.cfg->TrustedFolderList()) {
    for (const auto& name : names) {
      if (f.Path == name) return f.Path;
    }
  }
  return std::nullopt;
}

}  // namespace pageloom::app
