#include "app/app.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "app/example_page.h"
#include "platform/dialogs.h"
#include "platform/dir_identity.h"
#include "platform/open_files.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "session/path_rules.h"
#include "update/update.h"
#include "util/flags.h"
#include "util/fs.h"
#include "util/strays.h"
#include "wirecli/cli.h"

#ifndef PAGELOOM_VERSION
#error "PAGELOOM_VERSION must name this build's version"
#endif

namespace pageloom::app {

const char* const kVersion = PAGELOOM_VERSION;

const char* const kCommandUsage =
    "\n"
    "Forms (FILE and DIR follow the options; -name works as well as --name):\n"
    "  pageloom [--no-tray] [--open-example] [FILE]\n"
    "  pageloom --backups | --history [FILE] | --trust-folder [DIR] | --untrust-folder DIR\n"
    "  pageloom --start-on-login on|off\n"
    "  pageloom --quit | --status [--json]\n"
    "  pageloom wire COMMAND FILE [flags]   (pageloom wire help)\n"
    "The menu's actions go to the running Page Loom, which is started for them when\n"
    "none runs (except for --quit and --status). --trust-folder without DIR shows a\n"
    "folder picker, --history without FILE a file chooser.\n"
    "Exit status: 0 done, 1 failed or cancelled (also --quit and --status when\n"
    "Page Loom is not running), 2 a usage error.\n";

namespace {

void say(const std::string& line) {
  const std::string text = "[pageloom] " + line + "\n";
  (void)util::writeAll(STDERR_FILENO, text);
}

std::string resolvedOr(const std::string& path) {
  auto r = util::resolveSymlinks(path);
  return r.ok() ? *r : path;
}

}  // namespace

// Started from the application menu or a file manager, nobody sees
// standard error: the message also goes to the log, when it can be opened,
// and to the desktop as a notification.
void fatal(const std::string& message) {
  say(message);
  if (auto dir = config::Dir(); dir.ok()) {
    if (auto log = logging::Logger::New(util::joinPath(*dir, "pageloom.log")); log.ok()) (*log)->writeMessage(message);
  }
  (void)platform::Notify("Page Loom could not start", message);
  std::_Exit(1);
}

void migrateConfigDir() {
  auto home = util::homeDir();
  if (!home.ok()) return;
  const std::string oldDir = util::joinPath(*home, ".pageloom");
  auto newDir = config::Dir();
  if (!newDir.ok() || *newDir == oldDir) return;

  struct stat st {};
  if (::stat(oldDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (::lstat(newDir->c_str(), &st) == 0 || errno != ENOENT) return;
  if (!util::makeDirAll(util::dirName(*newDir), 0755).ok()) return;

  if (::rename(oldDir.c_str(), newDir->c_str()) != 0) {
    const util::Error err = util::Error::fromErrno("rename " + oldDir + " " + *newDir);
    say(fmt::format("Could not migrate config from {} to {}: {}", oldDir, *newDir, err.message()));
    return;
  }
  say(fmt::format("Migrated config from {} to {}", oldDir, *newDir));
}

void app::initConfig() {
  if (auto st = config::EnsureDir(); !st.ok()) fatal("Error creating config dir: " + st.error().message());
  auto dir = config::Dir();
  if (!dir.ok()) fatal("Error resolving config dir: " + dir.error().message());
  say("Config dir: " + *dir);

  rt_.si = platform::NewSingleInstance(*dir);
  auto primary = rt_.si->TryLock();
  if (!primary.ok()) fatal("Error checking single instance: " + primary.error().message());
  if (!*primary) {
    handingOver_ = true;
    if (options_.command && !options_.file) {
      say("Another instance running, sending " + describeCommand(*options_.command) + "...");
    } else {
      say("Another instance running, forwarding file...");
    }
    if (options_.file) {
      auto abs = util::absolutePath(*options_.file);
      if (!abs.ok()) fatal("Error resolving path: " + abs.error().message());
      if (auto st = rt_.si->SendFilePath(*abs); !st.ok()) {
        fatal("Error sending file to running instance: " + st.error().message());
      }
    }
    // The lock belongs to the other process.
    std::_Exit(options_.command ? sendCommand(*rt_.si, *options_.command) : 0);
  }
  say("Primary instance, proceeding...");

  auto loaded = config::Load(platform::DirIdentity);
  if (!loaded.ok()) fatal("Error loading config: " + loaded.error().message());
  rt_.cfg = std::move(loaded->config);
  loaded_ = loaded->result;
  say(fmt::format("Config loaded: {} trusted folder(s)", rt_.cfg->TrustedFolderList().size()));
}

void app::initLogger() {
  auto dir = config::Dir();
  if (!dir.ok()) fatal("Error resolving config dir: " + dir.error().message());
  const std::string path = util::joinPath(*dir, "pageloom.log");
  auto logger = logging::Logger::NewDualWrite(path);
  if (!logger.ok()) fatal("Error creating logger: " + logger.error().message());
  rt_.logger = std::move(*logger);
  rt_.logger->Printf("Logger initialized at {}", path);
  rt_.si->SetLog([logger = rt_.logger.get()](const std::string& line) { logger->Printf("{}", line); });
}

void app::startRuntime() {
  auto home = util::homeDir();
  if (!home.ok()) fatal("Error resolving home directory: " + home.error().message());
  rt_.home = resolvedOr(*home);
  auto dir = config::Dir();
  if (!dir.ok()) fatal("Error resolving config dir: " + dir.error().message());
  rt_.configDir = resolvedOr(*dir);
  rt_.versions = versions::Store::New(util::joinPath(*dir, "versions"));
  warnIfStoreIsALink(util::joinPath(*dir, "versions"));
  removeStrays();
  pruneThread_ = std::thread([store = rt_.versions.get()] { store->PruneAll(); });
  rt_.ls = livesync::LiveSync::NewLiveSync(rt_.versions.get(), rt_.logger.get());
  rt_.guard = [configDir = rt_.configDir](const std::string& p) {
    return session::EqualOrUnder(p, configDir) || session::EqualOrUnder(configDir, p);
  };
  rt_.policy = trust::Policy{rt_.home, rt_.guard};
  rt_.logger->Printf("Runtime ready (home={})", rt_.home);
}

// People move a folder to another disk and leave a link in its place; the
// store never writes through one, so every save that must keep a version
// first is refused. Said once at start, where the user sees it.
void app::warnIfStoreIsALink(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
  rt_.logger->Printf("The Backups folder {} is a symbolic link, which Page Loom does not write through: no version "
                     "can be kept, and saves that must keep one first are refused until it is a real folder again",
                     folder);
  const std::string message = fmt::format(
      "Backups ({}) is a symbolic link to another place. Page Loom keeps versions only in a real folder, so pages "
      "cannot save while it is a link. Make it a real folder again and move the versions back into it.",
      folder);
  background([this, message] { notifyUser("Page Loom cannot keep versions", message); });
}

void app::removeStrays() {
  // Nothing saves yet: every temporary file of a save or a version write
  // that is still there was left by a process that died mid-write.
  if (const int n = rt_.versions->SweepStrays(std::chrono::seconds(0)); n > 0) {
    rt_.logger->Printf("Removed {} unfinished version file(s) left by an interrupted save", n);
  }
  std::set<std::string> folders;
  for (const auto& f : rt_.cfg->TrustedFolderList()) folders.insert(f.Path);
  for (const auto& [folder, port] : rt_.cfg->SitePortList()) folders.insert(folder);
  for (const auto& folder : folders) {
    auto n = util::removeStrays(folder, util::kSaveTemp, std::chrono::seconds(0));
    if (n.ok() && *n > 0) {
      rt_.logger->Printf("Removed {} unfinished save file(s) left by an interrupted save in {}", *n, folder);
    }
  }
}

void app::finishUpgrade() {
  if (loaded_.PromotedLegacy) rt_.logger->Printf("Promoted legacy read-only trusted folders to trusted folders");
  if (!loaded_.HadAppMode) return;
  const std::string profile = util::joinPath(rt_.configDir, "chrome-profile");
  struct stat st {};
  if (::lstat(profile.c_str(), &st) != 0) return;
  if (auto r = util::removeAll(profile); !r.ok()) {
    rt_.logger->Printf("Could not remove the old App Mode profile at {}: {}", profile, r.error().message());
    return;
  }
  rt_.logger->Printf("Removed the old App Mode browser profile at {}", profile);
  background([this] {
    auto st = platform::Notify("Page Loom",
                               "Page Loom now always opens files in your normal browser, so App Mode is gone.\n\n"
                               "Its separate browser profile has been removed. If a page saved anything in that "
                               "profile's own storage, it is no longer available.");
    if (!st.ok()) rt_.logger->Printf("Could not notify about the removed App Mode profile: {}", st.error().message());
  });
}

void app::refreshLoginItem() {
  if (!rt_.cfg->StartOnLoginEnabled()) return;
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return;
  if (auto st = platform::SetLoginItem(true, std::string(buf, static_cast<size_t>(n))); !st.ok()) {
    rt_.logger->Printf("Could not refresh login item: {}", st.error().message());
  }
}

void app::background(std::function<void()> task) { tasks_.spawn(std::move(task)); }

void app::notifyUser(const std::string& title, const std::string& message) {
  if (auto st = platform::Notify(title, message); !st.ok()) {
    rt_.logger->Printf("Could not show notification: {}", st.error().message());
  }
}

// The launcher may take its time (the generic xdg-open runs the browser in
// the foreground): nothing waits for it, neither start-up nor a hand-off nor
// a request.
void app::launchBrowser(const std::string& url, bool logged) {
  if (logged) rt_.logger->Printf("Opening in default browser: {}", url);
  background([this, url] {
    if (auto st = platform::OpenURL(url); !st.ok()) {
      rt_.logger->Printf("Error opening browser: {}", st.error().message());
    }
  });
}

util::Status ensureExampleFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return util::okStatus();  // an edited example is never overwritten
  if (errno != ENOENT) return util::Error::fromErrno("stat " + path);
  RETURN_IF_ERROR(util::makeDirAll(util::dirName(path), 0755));
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return util::Error::fromErrno("open " + path);
  return util::writeAll(fd.get(), kExamplePage);
}

void app::openBackups() {
  auto dir = rt_.versions->Dir();
  if (!dir.ok()) {
    rt_.logger->Printf("Error resolving backups dir: {}", dir.error().message());
    return;
  }
  if (auto st = platform::OpenURL(*dir); !st.ok()) {
    rt_.logger->Printf("Error opening backups folder: {}", st.error().message());
  }
}

util::Status app::openExample() {
  auto home = util::homeDir();
  if (!home.ok()) {
    rt_.logger->Printf("Error resolving home dir: {}", home.error().message());
    return std::move(home).error();
  }
  const std::string path = util::joinPath(*home, "pageloom/examples/welcome.pageloom");
  if (auto st = ensureExampleFile(path); !st.ok()) {
    rt_.logger->Printf("Error creating example file: {}", st.error().message());
    return st;
  }
  openFile(path);
  return util::okStatus();
}

void app::startUpdateCheck() {
  updateThread_ = std::thread([this] {
    auto found = update::Check(kVersion, update::endpointURL(), [this] { return updateCancelled_.load(); });
    if (!found) return;
    rt_.logger->Printf("Update available: v{} at {}", found->Version, found->URL);
    // Nobody reads the queue without a tray; the put never waits.
    (void)updates_.TryPut({found->Version, found->URL});
  });
}

// A check still under way at exit ends within about a second.
void app::stopUpdateCheck() {
  updateCancelled_ = true;
  if (updateThread_.joinable()) updateThread_.join();
}

void app::run() {
  const auto setTray = [this](std::string state) {
    std::lock_guard lock(mu_);
    trayState_ = std::move(state);
  };
  if (options_.noTray) {
    setTray("started with --no-tray");
    rt_.logger->Printf("Running without tray, waiting for signal...");
    waitForStop();
    shutdown();
    return;
  }
  if (auto why = tray::CannotRun()) {
    setTray(*why);
    rt_.logger->Printf("System tray unavailable: {}; running without tray, waiting for signal...", *why);
    // Nothing on screen says that Page Loom runs, nor how to end it.
    notifyNoTray();
    waitForStop();
    shutdown();
    return;
  }
  // The menu runs whether or not a tray host is there yet: started at login
  // together with the panel, Page Loom may be first, and the icon shows
  // once the panel's host appears.
  rt_.logger->Printf("Starting system tray...");
  noticeNoTrayLater();
  auto rows = [](std::vector<Row> from) {
    std::vector<tray::Row> to;
    for (auto& r : from) to.push_back({std::move(r.Path), std::move(r.Label)});
    return tray::Rows(std::move(to));
  };
  tray::TrustedFolderHooks trusted{
      [this, rows] { return rows(trustedFolderRows()); },
      [this, rows] { return rows(pickAndTrustFolder()); },
      [this, rows](const std::string& folder) { return rows(removeTrustedFolder(folder)); },
  };
  tray::Actions actions;
  actions.onOpenExample = [this] { (void)openExample(); };
  actions.onOpenBackups = [this] { openBackups(); };
  actions.onPageHistory = [this] {
    const Command c{CommandKind::History};
    if (const platform::Reply r = execute(c); !r.ok) rt_.logger->Printf("{}: {}", describeCommand(c), r.text);
  };
  actions.onQuit = [this] { shutdown(); };
  actions.startOnLogin = [this] { return startOnLogin(); };
  actions.toggleStartOnLogin = [this] { return toggleStartOnLogin(); };
  actions.onHostChanged = [this](const std::optional<std::string>& whyNot) { followTrayHost(whyNot); };
  tray::Run(std::move(actions), updates_, std::move(trusted));
  rt_.logger->Printf("Tray exited");
}

void app::followTrayHost(const std::optional<std::string>& whyNot) {
  std::optional<std::string> before;
  {
    std::lock_guard lock(mu_);
    before = trayState_;
    trayState_ = whyNot.value_or("");
    if (!whyNot) trayHostSeen_ = true;
  }
  if (before && *before == whyNot.value_or("")) return;
  if (!whyNot) {
    rt_.logger->Printf("Tray icon shown: a tray host is there");
  } else if (before && before->empty()) {
    rt_.logger->Printf("Tray host gone: {}; the icon shows again when one comes back", *whyNot);
  } else {
    rt_.logger->Printf("No tray host yet: {}; the icon shows once one appears", *whyNot);
  }
}

// A panel started at login registers its tray host a second or two after it
// starts: only when none came within this time is the user told that no
// icon shows, and never once one did.
void app::noticeNoTrayLater() {
  background([this] {
    {
      std::unique_lock lock(stopMu_);
      if (stopCv_.wait_for(lock, kTrayGrace, [this] { return stopRequested_; })) return;
    }
    std::string why;
    {
      std::lock_guard lock(mu_);
      if (trayHostSeen_) return;
      why = trayState_.value_or(tray::kNoWatcher);
    }
    rt_.logger->Printf("System tray unavailable: {}; running without tray until a tray host appears", why);
    notifyNoTray();
  });
}

app::app(Options options) : options_(std::move(options)) { platform::allowRunning(); }

void app::requestStop() {
  markStopping();
  tray::RequestQuit();
}

void app::markStopping() {
  {
    std::lock_guard lock(stopMu_);
    stopRequested_ = true;
  }
  stopCv_.notify_all();
  platform::cancelRunning();
}

bool app::stopRequested() {
  std::lock_guard lock(stopMu_);
  return stopRequested_;
}

void app::waitForStop() {
  std::unique_lock lock(stopMu_);
  stopCv_.wait(lock, [this] { return stopRequested_; });
}

void app::shutdown() {
  rt_.logger->Printf("Shutting down...");
  // Dialogs still on screen and browser launches go with the application;
  // their requests are refused.
  markStopping();
  // A start from now on waits for the lock and becomes the primary once
  // this process has let go of it, instead of handing its file to a process
  // that no longer opens files.
  rt_.si->StopAccepting();
  std::vector<site*> sites;
  std::vector<std::unique_ptr<parked>> held;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& s : sites_) sites.push_back(s.get());
    held.swap(parked_);
  }
  held.clear();  // held ports close first
  // Every open stream ends now, so no site waits for one below.
  if (rt_.ls) rt_.ls->Shutdown();
  // One after another, each with three seconds' grace.
  for (site* s : sites) {
    if (auto st = s->srv->Shutdown(net::Clock::now() + std::chrono::seconds(3)); !st.ok()) {
      rt_.logger->Printf("Graceful shutdown timed out ({}), forcing close", st.error().message());
      s->srv->Close();
    }
    if (s->serving.joinable()) s->serving.join();
    s->srv->closeListener();
    s->sessions->RevokeAll();
  }
}

app::~app() {
  stopUpdateCheck();
  tasks_.joinAll();
  if (pruneThread_.joinable()) pruneThread_.join();
  std::lock_guard lock(mu_);
  sites_.clear();
}

int app::Run() {
  Start();
  if (stopRequested()) {
    shutdown();  // a signal during start-up
  } else {
    startUpdateCheck();
    run();
  }
  // They log, so they end before the log closes.
  stopUpdateCheck();
  tasks_.joinAll();
  Stop();
  return 0;
}

// A stop asked for during start-up skips what is left after the step under
// way; the log and the lock always exist, so the shutdown after it is the
// normal one.
void app::Start() {
  say("Starting up...");
  initConfig();
  // From here on a normal exit releases the single-instance lock last.
  initLogger();
  // ...and closes the log just before that.
  if (stopRequested()) return;
  startRuntime();
  finishUpgrade();
  refreshLoginItem();
  startSites();

  if (options_.file && !stopRequested()) {
    rt_.logger->Printf("Opening file: {}", *options_.file);
    openFile(*options_.file);
  }
  if (stopRequested()) return;
  rt_.si->OnFileReceived([this](const std::string& path) {
    rt_.logger->Printf("Received file from another instance: {}", path);
    openFile(path);
  });
  rt_.si->OnCommand([this](const std::string& message) { return handleCommand(message); });
  platform::OnOpenFile([this](const std::string& path) {
    rt_.logger->Printf("Received open-file event: {}", path);
    openFile(path);
  });
  if (options_.command && !stopRequested()) runOwnCommand(*options_.command);
}

void app::Stop() {
  rt_.logger->Close();
  (void)rt_.si->Unlock();
}

int Main(int argc, char** argv) {
  // SIGINT and SIGTERM reach the application's watcher alone (or the wire
  // command line's); they are blocked before any thread exists, so that
  // every thread inherits the mask, and one that comes before the watcher
  // starts waits for it.
  platform::BlockStopSignals();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // `pageloom wire ...` is a command-line client of running sites; nothing
  // of the application starts for it.
  if (const auto [code, handled] = wirecli::wireDispatch(args); handled) return code;

  Options options;
  CommandFlags commandFlags;
  util::FlagSet flags(argc > 0 ? util::baseName(argv[0]) : "pageloom", util::FlagSet::Style::Long);
  flags.boolFlag("backups", &commandFlags.backups, "Open the backups folder in the file manager");
  flags.boolFlag("history", &commandFlags.history,
                 "Open the history of the FILE that follows the options, or of one chosen in a file chooser");
  flags.boolFlag("json", &commandFlags.json, "With --status: print one JSON object");
  flags.boolFlag("no-tray", &options.noTray, "Run without system tray (signal-based shutdown)");
  flags.boolFlag("open-example", &commandFlags.openExample, "Open the example page once started");
  flags.boolFlag("quit", &commandFlags.quit, "Quit the running Page Loom and wait until it has exited");
  flags.stringFlag("start-on-login", &commandFlags.startOnLogin, "Switch start on login on or off");
  flags.boolFlag("status", &commandFlags.status,
                 "Print what the running Page Loom serves, its trusted folders and start on login");
  flags.boolFlag("trust-folder", &commandFlags.trustFolder,
                 "Trust the folder DIR that follows the options, or one chosen in a folder picker");
  flags.stringFlag("untrust-folder", &commandFlags.untrustFolder, "Stop trusting a folder");
  flags.boolFlag("version", &options.version, "Print the version and exit");
  const auto usage = [&flags] { return flags.usage() + kCommandUsage; };
  switch (flags.parse(args)) {
    case util::FlagSet::Outcome::Help:
      // What was asked for: on standard output, for a pager or a file.
      std::fputs(usage().c_str(), stdout);
      return 0;
    case util::FlagSet::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", flags.message().c_str(), usage().c_str());
      return 2;
    case util::FlagSet::Outcome::Ok:
      break;
  }
  if (options.version) {
    std::printf("pageloom %s\n", kVersion);
    return 0;
  }
  const std::vector<std::string>& rest = flags.args();
  commandFlags.given = givenStringFlags({args.begin(), args.end() - static_cast<std::ptrdiff_t>(rest.size())},
                                        {"start-on-login", "untrust-folder"});
  auto command = commandFromFlags(commandFlags, rest);
  if (!command.ok()) {
    if (!command.error().is(util::ErrorKind::Invalid)) fatal(command.error().message());
    std::fprintf(stderr, "%s\n%s", command.error().message().c_str(), usage().c_str());
    return 2;
  }
  options.command = *command;
  const bool takesFile = !options.command || options.command->kind == CommandKind::OpenExample;
  if (takesFile && !rest.empty()) options.file = rest.front();

  // Started from a terminal, a file that cannot be opened is said there, and
  // nothing starts for it; otherwise (the file manager, a launcher) the
  // running Page Loom says it in a notification.
  if (options.file && ::isatty(STDERR_FILENO) == 1) {
    struct stat st {};
    const bool missing = ::stat(options.file->c_str(), &st) != 0 && errno == ENOENT;
    if (missing || (!missing && S_ISDIR(st.st_mode))) {
      auto abs = util::absolutePath(*options.file);
      std::fprintf(stderr, "pageloom: %s\n", notOpenedText(abs.ok() ? *abs : *options.file, !missing).c_str());
      return 1;
    }
  }

  // --quit and --status only ask; they never start Page Loom.
  if (options.command &&
      (options.command->kind == CommandKind::Quit || options.command->kind == CommandKind::Status)) {
    ::signal(SIGPIPE, SIG_IGN);
    platform::StopSignals signals([](int sig) { std::_Exit(128 + sig); });
    return runClientCommand(*options.command);
  }

  // Writes to a peer that went away fail instead; what the browser launcher
  // starts inherits this, so a browser writing to the launcher's standard
  // error after it exited is not killed for it.
  ::signal(SIGPIPE, SIG_IGN);

  migrateConfigDir();
  app a(std::move(options));
  platform::StopSignals signals([&a](int sig) {
    if (a.handingOver()) std::_Exit(128 + sig);  // only waiting for the other process's answer
    a.requestStop();
  });
  return a.Run();
}

}  // namespace pageloom::app
