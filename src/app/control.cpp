// The menu's actions as commands: those that other instances send over the
// single-instance socket and the one of this process's own command line,
// the status report, start on login, and the notice that there is no tray.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/app.h"
#include "platform/dialogs.h"
#include "platform/dir_identity.h"
#include "util/fs.h"
#include "util/json_writer.h"

namespace pageloom::app {
namespace {

// The path of the running binary, as the login entry needs it. readlink adds no terminating NUL,
// so the string is built from the count it returns.
util::Result<std::string> ownExecutable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return util::Error::wrap("cannot determine executable path", util::Error::fromErrno("readlink /proc/self/exe"));
  return std::string(buf, static_cast<size_t>(n));
}

// A copy of what the report says about one site, taken under mu_ so that the text can be put
// together after the lock is released.
struct SiteInfo {
  std::string folder;
  int port = 0;
  bool trusted = false;
  std::vector<std::string> files;
};

struct FolderInfo {
  std::string path;
  // False when the folder is gone, is no directory, or is a different directory from the one that
  // was trusted.
  bool present = false;
  // The outer trusted folder that takes this one in; set only for a folder that is present.
  std::optional<std::string> coveredBy;
};

}  // namespace

// Answers a message from the socket. The reply's text goes back to the sender, and a refusal is
// logged here too, so both sides see the same reason.
platform::Reply app::handleCommand(const std::string& message) {
  auto c = parseCommand(message);
  if (!c.ok()) {
    rt_.logger->Printf("Refused a command from another instance: {}", c.error().message());
    return {false, "refused: " + c.error().message()};
  }
  rt_.logger->Printf("Received command from another instance: {}", describeCommand(*c));
  // Once a stop is requested, nothing new may open pages or dialogs. Quit still gets its usual
  // answer when it is sent twice, and Status can still be asked.
  if (stopRequested() && c->kind != CommandKind::Quit && c->kind != CommandKind::Status) {
    return {false, "Page Loom is quitting"};
  }
  return execute(*c);
}

// Carries out a command for handleCommand and runOwnCommand alike and turns its outcome into a
// reply. An error of kind Closed from the trust and untrust steps means that the user said no, and
// is worded as a cancellation and not as a failure.
platform::Reply app::execute(const Command& c) {
  switch (c.kind) {
    case CommandKind::Quit:
      // As the menu's Quit and a signal do.
      requestStop();
      return {true, "Page Loom is quitting"};
    case CommandKind::Status:
      return {true, statusReport(c.json)};
    case CommandKind::OpenExample:
      if (auto st = openExample(); !st.ok()) return {false, "Could not open the example page: " + st.error().message()};
      return {true, "Opening the example page"};
    case CommandKind::Backups: {
      // As from the menu, the file manager opens on a task of its own: a
      // launcher that stays holds up nothing.
      background([this] { openBackups(); });
      // Asked only for the wording: if it fails, the answer leaves out the path and still counts
      // as carried out. What becomes of the background task is not part of the answer.
      auto dir = rt_.versions->Dir();
      return {true, "Opening the backups folder" + (dir.ok() ? " " + *dir : "")};
    }
    case CommandKind::History: {
      std::string file = c.file;
      if (file.empty()) {
        // The chooser can end in two ways without a page: an error when it could not be shown, or
        // a good result with `chosen` false when the user cancelled.
        auto chosen = platform::SelectFile("Page History: choose a page");
        if (!chosen.ok()) return {false, "Could not show the file chooser: " + chosen.error().message()};
        if (!chosen->chosen) return {false, "No history was opened: cancelled"};
        file = chosen->path;
      }
      if (auto st = openHistory(file); !st.ok()) return {false, "Could not open the history: " + st.error().message()};
      return {true, "Opening the history of " + util::baseName(file)};
    }
    case CommandKind::TrustFolder: {
      auto trusted = chooseAndTrustFolder(c.folder);
      if (trusted.ok()) return {true, "Trusted folder added: " + *trusted};
      if (trusted.error().is(util::ErrorKind::Closed)) return {false, "No folder was trusted: cancelled"};
      return {false, "Could not trust the folder: " + trusted.error().message()};
    }
    case CommandKind::UntrustFolder: {
      // From here on the stored entry is used and not the folder as it was sent, so the question
      // and the answer name what is in the list.
      const auto entry = trustedEntryFor(c.folder);
      if (!entry) {
        rt_.logger->Printf("Not untrusting {}: it is not a trusted folder", c.folder);
        return {false, c.folder + " is not a trusted folder"};
      }
      auto st = confirmAndUntrustFolder(*entry);
      if (st.ok()) return {true, "Trusted folder removed: " + *entry};
      if (st.error().is(util::ErrorKind::Closed)) return {false, *entry + " stays trusted: cancelled"};
      return {false, "Could not untrust " + *entry + ": " + st.error().message()};
    }
    case CommandKind::StartOnLogin:
      if (auto st = setStartOnLogin(c.on); !st.ok()) {
        return {false, "Could not switch start on login: " + st.error().message()};
      }
      return {true, std::string("Start on login is ") + (c.on ? "on" : "off")};
  }
  // Each case above returns, so this is reached only by a kind outside the enumeration.
  return {false, "unknown command"};
}

// The command this process was started with, run by the primary itself. There is no client to
// answer, so a failure goes to the log. The task holds its own copy of the command, since it can
// outlive the caller's.
void app::runOwnCommand(const Command& c) {
  if (c.kind == CommandKind::OpenExample) {
    (void)openExample();
    return;
  }
  if (c.kind == CommandKind::Quit || c.kind == CommandKind::Status) return;  // never start Page Loom
  // Dialogs may stay up for long: start-up and the tray go on meanwhile.
  background([this, c] {
    const platform::Reply r = execute(c);
    if (!r.ok) rt_.logger->Printf("{}: {}", describeCommand(c), r.text);
  });
}

namespace {

// "512 bytes", "1.4 KB", "230 MB": as file managers write sizes.
std::string sizeText(int64_t n) {
  if (n < 1024) return fmt::format("{} bytes", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  size_t unit = 0;
  // Divides until the value is below 1024 or the units run out. For 241172480 bytes: 235520 KB,
  // then 230 with `unit` at 1, so "230 MB". 1434 bytes stop at once at 1.4 KB. TB is the last
  // unit, so larger sizes just grow in number.
  for (v /= 1024; v >= 1024 && unit + 1 < std::size(kUnits); v /= 1024) ++unit;
  return v < 10 ? fmt::format("{:.1f} {}", v, kUnits[unit]) : fmt::format("{:.0f} {}", v, kUnits[unit]);
}

}  // namespace

// Gathers everything into local copies first and then writes one of two forms from them, so the
// JSON and the plain text agree on what counts as present, covered or served.
std::string app::statusReport(bool json) {
  std::vector<SiteInfo> sites;
  // Three states: nullopt while it is not yet known whether there is a tray, an empty string when
  // the icon is there, and otherwise the reason why it is not.
  std::optional<std::string> tray;
  {
    // Held only while the tray state, the sites and their files are copied. The disk, the
    // configuration and loginMu_ are turned to after it is released, so a slow folder does not
    // hold up other users of mu_.
    std::lock_guard lock(mu_);
    tray = trayState_;
    for (const auto& s : sites_) {
      SiteInfo info{s->anchor, s->port, s->trusted, {}};
      for (const auto& reg : s->sessions->Registrations()) info.files.push_back(reg.Path);
      sites.push_back(std::move(info));
    }
  }
  std::vector<FolderInfo> folders;
  for (const auto& f : rt_.cfg->TrustedFolderList()) {
    struct stat st {};
    FolderInfo info;
    info.path = f.Path;
    // An entry without a recorded identity passes on being a directory alone. The identity is
    // looked up last, and so only for a directory that exists.
    info.present = ::stat(f.Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                   (f.Identity.empty() || f.Identity == platform::DirIdentity(f.Path));
    // With /home/u/proj and /home/u/proj/inner both trusted, the inner one gets the outer as its
    // anchor and is reported as covered. A folder that is its own anchor is not.
    if (auto outer = trustedAnchor(f.Path); info.present && outer && *outer != f.Path) info.coveredBy = *outer;
    folders.push_back(std::move(info));
  }
  const bool login = startOnLogin();
  const int64_t versionBytes = rt_.versions ? rt_.versions->TotalBytes() : 0;
  const auto url = [](int port) { return fmt::format("http://127.0.0.1:{}/", port); };

  if (json) {
    util::JsonWriter w({.indent = false, .escapeHTML = false});
    w.beginObject();
    w.key("running").boolean(true);
    w.key("version").string(kVersion);
    w.key("pid").number(static_cast<int64_t>(::getpid()));
    w.key("tray");
    if (tray) {
      // The three tray states become true, false and null; the reason follows under a key of its
      // own only when there is one.
      w.boolean(tray->empty());
    } else {
      w.null();
    }
    if (tray && !tray->empty()) w.key("trayUnavailable").string(*tray);
    w.key("sites").beginArray();
    for (const auto& s : sites) {
      w.beginObject();
      w.key("folder").string(s.folder);
      w.key("port").number(s.port);
      w.key("url").string(url(s.port));
      w.key("trusted").boolean(s.trusted);
      w.key("files").beginArray();
      for (const auto& f : s.files) w.string(f);
      w.endArray();
      w.endObject();
    }
    w.endArray();
    w.key("trustedFolders").beginArray();
    for (const auto& f : folders) {
      w.beginObject();
      w.key("path").string(f.path);
      w.key("present").boolean(f.present);
      w.key("coveredBy");
      if (f.coveredBy) {
        w.string(*f.coveredBy);
      } else {
        w.null();
      }
      w.endObject();
    }
    w.endArray();
    w.key("startOnLogin").boolean(login);
    w.key("versionBytes").number(versionBytes);
    w.endObject();
    return w.take() + "\n";
  }

  std::string out = fmt::format("Page Loom {} is running (process {})", kVersion, ::getpid());
  if (!tray) {
    out += ", starting up.\n";
  } else if (tray->empty()) {
    out += " with its tray icon.\n";
  } else {
    out += " without a tray icon: " + *tray + ".\n";
  }
  out += "Sites:\n";
  if (sites.empty()) out += "  none\n";
  for (const auto& s : sites) {
    out += fmt::format("  {} serves {}{}\n", url(s.port), s.folder, s.trusted ? " (trusted)" : "");
    for (const auto& f : s.files) out += "    " + f + "\n";
  }
  out += "Trusted folders:\n";
  if (folders.empty()) out += "  none\n";
  for (const auto& f : folders) {
    out += "  " + f.path;
    if (!f.present) {
      out += " (missing or replaced)";
    } else if (f.coveredBy) {
      out += " (covered by " + *f.coveredBy + ")";
    }
    out += "\n";
  }
  out += std::string("Start on login: ") + (login ? "on" : "off") + "\n";
  out += "Versions kept: " + sizeText(versionBytes) + "\n";
  return out;
}

util::Status app::setStartOnLogin(bool on) {
  std::lock_guard lock(loginMu_);
  return setStartOnLoginLocked(on);
}

// Reads and switches under one lock, so two toggles at the same moment undo each other instead of
// both reading the same old value. Returns the new setting, or nullopt when nothing was switched.
std::optional<bool> app::toggleStartOnLogin() {
  std::lock_guard lock(loginMu_);
  const bool on = !rt_.cfg->StartOnLoginEnabled();
  if (!setStartOnLoginLocked(on).ok()) return std::nullopt;
  return on;
}

bool app::startOnLogin() {
  std::lock_guard lock(loginMu_);
  return rt_.cfg->StartOnLoginEnabled();
}

// The caller holds loginMu_. The login entry is changed first and the configuration after it, so a
// failure on the entry leaves the configuration untouched, and a failure to save takes back both.
util::Status app::setStartOnLoginLocked(bool on) {
  auto exe = ownExecutable();
  if (!exe.ok()) {
    rt_.logger->Printf("Could not switch start on login: {}", exe.error().message());
    return std::move(exe).error();
  }
  // Read before anything changes, as it is what a failed save goes back to.
  const bool was = rt_.cfg->StartOnLoginEnabled();
  if (auto st = platform::SetLoginItem(on, *exe); !st.ok()) {
    rt_.logger->Printf("Could not switch start on login: {}", st.error().message());
    return st;
  }
  rt_.cfg->SetStartOnLogin(on);
  if (auto st = rt_.cfg->Save(); !st.ok()) {
    // Both as they were before the line below says so.
    rt_.cfg->SetStartOnLogin(was);
    (void)platform::SetLoginItem(was, *exe);
    rt_.logger->Printf("Could not save the start-on-login setting: {}", st.error().message());
    return util::Error::wrap("could not save config", std::move(st).error());
  }
  rt_.logger->Printf("Start on login switched {}", on ? "on" : "off");
  return util::okStatus();
}

// Runs as a background task, so the caller does not wait for the notification to be sent.
void app::notifyNoTray() {
  background([this] {
    notifyUser("Page Loom is running without a tray icon",
               "No tray has appeared on this desktop, so Page Loom has no menu of its own here (its icon shows if one "
               "comes later). To quit it, right-click "
               "Page Loom among your applications and choose \u201cQuit Page Loom\u201d, or run: pageloom --quit");
  });
}

}  // namespace pageloom::app
