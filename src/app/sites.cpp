// Sites, routing and ports: which site serves a file, creating sites on
// demand, remembering each anchor's port, and the open-a-file action.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/app.h"
#include "net/http.h"
#include "platform/dialogs.h"
#include "platform/dir_identity.h"
#include "session/path_rules.h"
#include "util/fs.h"

namespace pageloom::app {

std::string fileURL(int port, const std::string& rel) {
  std::string out = fmt::format("http://127.0.0.1:{}/", port);
  const std::string cleaned = util::cleanPath(rel);
  size_t i = 0;
  bool first = true;
  // For "q/z.html", 8 characters long, the first pass takes "q" and sets i to 2. The second finds
  // no slash, takes "z.html" up to 8 and sets i to 9, which ends the loop.
  while (i <= cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string::npos) j = cleaned.size();
    const std::string part = cleaned.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (!first) out += '/';
    first = false;
    // One path segment: "/" inside it cannot occur, everything reserved is escaped.
    std::string seg = net::escapePath(part);
    std::string escaped;
    // A bare "?" or "#" would start the query or the fragment and cut the path short, so any that
    // escapePath left in place are replaced here.
    for (char c : seg) {
      if (c == '/') {
        escaped += "%2F";
      } else if (c == '?') {
        escaped += "%3F";
      } else if (c == '#') {
        escaped += "%23";
      } else {
        escaped += c;
      }
    }
    out += escaped;
  }
  return out;
}

site::~site() { close(); }

void site::start(logging::Logger* logger) {
  // The thread keeps a pointer to this site, so the site must stay at its address until close has
  // joined the thread. Owning sites through unique_ptr ensures that, even when sites_ grows.
  serving = std::thread([this, logger] {
    auto st = srv->Start();
    if (!st.ok()) logger->Printf("Server error on site {}: {}", anchor, st.error().message());
  });
}

// The server is closed first so that Start returns and the join can finish. Only then is the
// listener closed and every session revoked, when the serving thread is no longer running. A site
// that was never started has no thread to join.
void site::close() {
  if (srv) srv->Close();
  if (serving.joinable()) serving.join();
  if (srv) srv->closeListener();
  if (sessions) sessions->RevokeAll();
}

// The outermost trusted folder wins, so nested trusted folders share one site. With /h/p and
// /h/p/q both trusted, /h/p/q/z.html belongs to /h/p, because 4 characters are fewer than 6. The
// comparison of equal lengths keeps the result independent of the list's order.
std::optional<std::string> app::trustedAnchor(const std::string& path) const {
  std::optional<std::string> best;
  for (const auto& f : rt_.cfg->TrustedFolderList()) {
    if (!session::EqualOrUnder(path, f.Path)) continue;
    // A folder whose recorded identity no longer matches the one on disk does not count, so a
    // replacement at the same path gets no trust. An empty identity means none was recorded, and
    // the check is skipped.
    if (!f.Identity.empty() && f.Identity != platform::DirIdentity(f.Path)) continue;
    if (!best || f.Path.size() < best->size() || (f.Path.size() == best->size() && f.Path < *best)) best = f.Path;
  }
  return best;
}

// A file without live trust is anchored at its own directory, so files opened from the same folder
// get the same anchor and remembered port.
std::pair<std::string, bool> app::anchorFor(const std::string& path) const {
  if (auto a = trustedAnchor(path)) return {*a, true};
  return {util::dirName(path), false};
}

// Looks only at the paths in the list, not at identities. It can be true where trustedLive is
// false, as for a folder that was replaced since it was trusted.
bool app::trustedCovers(const std::string& path) const {
  for (const auto& f : rt_.cfg->TrustedFolderList()) {
    if (session::EqualOrUnder(path, f.Path)) return true;
  }
  return false;
}

bool app::trustedLive(const std::string& path) const { return trustedAnchor(path).has_value(); }

// Refuses a file outside live trust before calling route, because route would otherwise start a
// site for the file's own directory. A trusted file may start its site here, registered as reached
// by a link.
std::pair<std::string, bool> app::routeTrusted(const std::string& path) {
  if (!anchorFor(path).second) return {"", false};
  auto routed = route(path, session::ViaLink);
  if (!routed) return {"", false};
  return {fileURL(routed->s->port, routed->rel), true};
}

util::Result<net::Listener> app::listenForAnchor(const std::string& anchor) {
  if (const int port = rt_.cfg->SitePort(anchor); port > 0) {
    auto l = net::listenLoopback(port);
    if (l.ok()) return l;
    rt_.logger->Printf("Remembered port {} for {} is taken, picking another", port, anchor);
  }
  // Port 0 lets the system pick a free port. The caller records the choice through rememberPort,
  // which replaces the port that was taken.
  return net::listenLoopback(0);
}

// Binds the port and wires the site up, but neither starts it nor adds it to sites_. That is left
// to the caller, which can still drop the result and so close it.
util::Result<std::unique_ptr<site>> app::buildSite(const std::string& anchor, bool trusted) {
  ASSIGN_OR_RETURN(net::Listener listener, listenForAnchor(anchor));
  auto s = std::make_unique<site>();
  s->anchor = anchor;
  s->trusted = trusted;
  // Read now, because the listener is moved into the server below.
  s->port = listener.port;
  s->sessions = session::Manager::NewManagerWithHome(rt_.home);
  s->sessions->SetGuard(rt_.guard);
  s->srv = server::Server::NewWithLiveSync(std::move(listener), s->sessions.get(), rt_.logger.get(),
                                           rt_.versions.get(), rt_.ls.get());
  s->srv->SetInternalDir(rt_.configDir);
  s->srv->SetSiteLabel(util::baseName(anchor));
  server::Hooks hooks;
  // The hooks hold a plain pointer to the app, so the app must outlive the server that calls them.
  hooks.TrustedCovers = [this](const std::string& p) { return trustedCovers(p); };
  hooks.TrustedLive = [this](const std::string& p) { return trustedLive(p); };
  hooks.Route = [this](const std::string& p) { return routeTrusted(p); };
  hooks.MayTrustFolder = [this](const std::string& f) { return mayTrustFromPrompt(f); };
  hooks.TrustFolder = [this](const std::string& f) { return trustFromPrompt(f); };
  hooks.TrustRequest = [this](const std::string& p, bool userOpened) { return trustFromPage(p, userOpened); };
  hooks.Notify = [this](const std::string& title, const std::string& message) {
    // The strings are captured by value because the references given to the hook may be gone by
    // the time the notification runs.
    background([this, title, message] { notifyUser(title, message); });
  };
  s->srv->SetHooks(std::move(hooks));
  // A trusted site opens its folder's handle when a browser first connects.
  site* raw = s.get();
  logging::Logger* logger = rt_.logger.get();
  s->srv->setOnAccept([raw, logger] {
    // Connections after the first skip this. A failed installation returns normally, so it is
    // logged once and not tried again for the life of the site.
    std::call_once(raw->armOnce, [raw, logger] {
      if (!raw->trusted) return;
      if (auto st = raw->sessions->InstallTrustedRoot(raw->anchor); !st.ok()) {
        logger->Printf("Could not install trusted root {}: {}", raw->anchor, st.error().message());
      }
    });
  });
  return s;
}

void app::rememberPort(const std::string& anchor, int port) {
  // The home folder itself is left out, so files directly in it get no remembered port. An
  // unchanged port is not saved again.
  if (anchor == rt_.home || rt_.cfg->SitePort(anchor) == port) return;
  rt_.cfg->RememberSitePort(anchor, port);
  if (auto st = rt_.cfg->Save(); !st.ok()) {
    rt_.logger->Printf("Could not persist port for {}: {}", anchor, st.error().message());
  }
}

// Expects the caller to hold mu_, like the other methods ending in Locked, since they walk sites_
// and return pointers into it.
std::optional<app::Routed> app::lookupLocked(const std::string& path) {
  for (auto& s : sites_) {
    if (auto f = s->sessions->LookupByPath(path)) return Routed{s.get(), f->RelPath};
  }
  return std::nullopt;
}

site* app::siteAtLocked(const std::string& anchor) {
  for (auto& s : sites_) {
    if (s->anchor == anchor) return s.get();
  }
  return nullptr;
}

// Among the sites with an opened root that covers the path, the deepest root wins, and on a tie
// the lower port. This is the opposite of trustedAnchor, which prefers the outermost folder.
site* app::openedSiteForLocked(const std::string& path) {
  site* best = nullptr;
  size_t bestLen = 0;
  for (auto& s : sites_) {
    auto root = s->sessions->AssetRootOpened(path);
    if (!root || !root->opened) continue;
    if (best == nullptr || root->path.size() > bestLen || (root->path.size() == bestLen && s->port < best->port)) {
      best = s.get();
      bestLen = root->path.size();
    }
  }
  return best;
}

site* app::siteForLocked(const std::string& path) {
  // A trusted path goes to its anchor's site or nowhere. If that site is not running the result is
  // null, even when an opened root covers the path, and route then builds the right site.
  if (auto a = trustedAnchor(path)) return siteAtLocked(*a);
  return openedSiteForLocked(path);
}

std::optional<std::string> app::registerLocked(site& s, const std::string& path, session::Provenance via) {
  auto f = s.sessions->Register(path, via);
  if (!f.ok()) {
    rt_.logger->Printf("Error registering file: {}", f.error().message());
    return std::nullopt;
  }
  return (*f)->RelPath;
}

// Works in three stages: look for a serving site under the lock, build a new one without it, then
// take the lock again and repeat the search before adding the result. Building binds a port and
// may wait in unpark for a thread, so it is kept outside the lock.
std::optional<app::Routed> app::route(const std::string& path, session::Provenance via) {
  {
    std::unique_lock lock(mu_);
    if (stopping_) return std::nullopt;
    // The file is registered again although it is known, so that the session manager also hears of
    // this way of reaching it, such as the user opening a file first reached by a link.
    if (auto hit = lookupLocked(path)) {
      (void)hit->s->sessions->Register(path, via);
      lock.unlock();
      rt_.logger->Printf("File already open, re-launching window: {}", path);
      return hit;
    }
    if (site* s = siteForLocked(path)) {
      auto rel = registerLocked(*s, path, via);
      if (!rel) return std::nullopt;
      return Routed{s, *rel};
    }
  }
  const auto [anchor, trusted] = anchorFor(path);
  unpark(anchor);  // the remembered port is bound next
  auto built = buildSite(anchor, trusted);
  if (!built.ok()) {
    rt_.logger->Printf("Error creating site for {}: {}", path, built.error().message());
    return std::nullopt;
  }
  // Declared before the lock on purpose. Locals are destroyed in reverse, so on each early return
  // below the lock is released first, and only then does the unused site close itself.
  std::unique_ptr<site> fresh = std::move(*built);
  std::unique_lock lock(mu_);
  // Another thread may have routed this file, or one of the same anchor,
  // while the site was being built: the loser closes what it built.
  if (stopping_) return std::nullopt;
  if (auto hit = lookupLocked(path)) {
    (void)hit->s->sessions->Register(path, via);
    return hit;
  }
  if (site* s = siteForLocked(path)) {
    auto rel = registerLocked(*s, path, via);
    if (!rel) return std::nullopt;
    return Routed{s, *rel};
  }
  // The file is registered before the site starts, so the first request already finds it.
  auto rel = registerLocked(*fresh, path, via);
  if (!rel) return std::nullopt;
  site* s = fresh.get();
  sites_.push_back(std::move(fresh));
  s->start(rt_.logger.get());
  // Remembering the port writes the config file, which should not hold up other threads waiting
  // for mu_.
  lock.unlock();
  rt_.logger->Printf("Site started for {} on 127.0.0.1:{}", s->anchor, s->port);
  rememberPort(s->anchor, s->port);
  return Routed{s, *rel};
}

// Starts one site for each outermost trusted folder that is present and unchanged, then holds the
// other remembered ports. The set collects the anchors that the last loop must leave alone, either
// because their site runs or because their port is to stay unbound.
void app::startSites() {
  std::set<std::string> handled;
  for (const auto& f : rt_.cfg->TrustedFolderList()) {
    struct stat st {};
    if (::stat(f.Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      rt_.logger->Printf("Trusted folder {} is missing; leaving its port unbound", f.Path);
      handled.insert(f.Path);
      continue;
    }
    if (!f.Identity.empty() && f.Identity != platform::DirIdentity(f.Path)) {
      rt_.logger->Printf("Trusted folder {} failed its identity check; leaving its port unbound", f.Path);
      handled.insert(f.Path);
      continue;
    }
    // A nested folder is served by the outer folder's site. It is not marked as handled, so a port
    // it had earlier is held by the last loop.
    if (auto outer = trustedAnchor(f.Path); outer && *outer != f.Path) continue;
    auto built = buildSite(f.Path, true);
    if (!built.ok()) {
      rt_.logger->Printf("Could not bind a port for trusted folder {}: {}", f.Path, built.error().message());
      // Also left unmarked, so the last loop still tries to hold the remembered port.
      continue;
    }
    site* s = built->get();
    {
      std::lock_guard lock(mu_);
      sites_.push_back(std::move(*built));
      s->start(rt_.logger.get());
    }
    handled.insert(f.Path);
    rememberPort(f.Path, s->port);
    rt_.logger->Printf("Trusted folder {} listening on 127.0.0.1:{}", f.Path, s->port);
  }
  // Remembered ports of per-file sites, nested trusted folders and folders
  // that failed to bind are held with the recovery page.
  for (const auto& [anchor, port] : rt_.cfg->SitePortList()) {
    if (handled.count(anchor) == 0) parkPort(anchor, port);
  }
}

std::string notOpenedText(const std::string& path, bool folder) {
  if (!folder) return path + " does not exist.";
  return fmt::format("{} is a folder. Page Loom opens the pages in it: open one of its .html or .pageloom files "
                     "(pageloom {}/index.html), or trust the folder so that its pages open without prompts "
                     "(pageloom --trust-folder {}).",
                     path, path, path);
}

// The checks run in an order that lets the user get the most exact message: missing file, folder,
// then outside home. Only a path that passes them reaches route, so a refused path does not start
// a site.
util::Result<app::Opened> app::openForUser(const std::string& path) {
  auto abs = util::absolutePath(path);
  if (!abs.ok()) {
    rt_.logger->Printf("Error resolving path: {}", abs.error().message());
    return std::move(abs).error();
  }
  struct stat st {};
  // Only a missing file is reported here. After any other failure st is still zeroed, so the
  // folder test is false and resolving the symbolic links decides the outcome.
  if (::stat(abs->c_str(), &st) != 0 && errno == ENOENT) {
    rt_.logger->Printf("File not found: {}", *abs);
    const std::string message = notOpenedText(*abs, false);
    background([this, message] { notifyUser("Page Loom can't open this file", message); });
    return util::Error(*abs + " does not exist", util::ErrorKind::NotFound);
  }
  if (S_ISDIR(st.st_mode)) {
    rt_.logger->Printf("Not opening {}: it is a folder", *abs);
    const std::string message = notOpenedText(*abs, true);
    background([this, message] { notifyUser("Page Loom opens pages, not folders", message); });
    return util::Error(*abs + " is a folder", util::ErrorKind::Invalid);
  }
  // Links are resolved before the home check, so a link inside home is judged by where it leads.
  // The resolved path is also the one that is registered and looked up.
  auto resolved = util::resolveSymlinks(*abs);
  if (!resolved.ok()) {
    rt_.logger->Printf("Error resolving symlinks: {}", resolved.error().message());
    return std::move(resolved).error();
  }
  if (!session::ContainWithinHome(rt_.home, *resolved).second) {
    rt_.logger->Printf("Refusing file outside home: {}", *resolved);
    const std::string message = fmt::format("{} is outside your home folder. Page Loom only opens files inside {}.",
                                            util::baseName(*resolved), rt_.home);
    background([this, message] { notifyUser("Page Loom can't open this file", message); });
    return util::Error(*resolved + " is outside your home folder", util::ErrorKind::OutsideHome);
  }
  auto routed = route(*resolved, session::ViaOpen);
  if (!routed) return util::Error("Page Loom could not serve " + *resolved + " (see the log)");
  // If the file is no longer registered by now the token stays empty. openFile does not need it,
  // but openHistory refuses to go on without it.
  auto f = routed->s->sessions->LookupByPath(*resolved);
  return Opened{fileURL(routed->s->port, routed->rel), f ? f->Token : std::string(), *resolved};
}

void app::openFile(const std::string& path) {
  auto opened = openForUser(path);
  if (!opened.ok()) return;
  rt_.logger->Printf("Serving {} at {}", util::baseName(opened->path), opened->url);
  launchBrowser(opened->url);
}

util::Status app::openHistory(const std::string& path) {
  ASSIGN_OR_RETURN(const Opened opened, openForUser(path));
  if (opened.token.empty()) return util::Error("Page Loom could not register " + opened.path + " (see the log)");
  // The page's own address up to its path, then the history view's.
  const size_t slash = opened.url.find('/', std::string_view("http://").size());
  const std::string origin = opened.url.substr(0, slash);
  rt_.logger->Printf("Opening the history of {} at {}/_/history/<token>", util::baseName(opened.path), origin);
  // The log line above has a placeholder instead of the token, and logged=false is passed so that
  // this launch does not write the real address either.
  launchBrowser(origin + "/_/history/" + opened.token, /*logged=*/false);
  return util::okStatus();
}

}  // namespace pageloom::app
