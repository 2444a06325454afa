// The process: start-up in a fixed order, the primary-instance decision, the
// sites that serve opened files, the main loop and the orderly shutdown.
//
// Thread-safety: `rt_` is complete before any other thread can reach it and
// is never written again. mu_ guards sites_, parked_, stopping_ and
// trayState_; it may be held while taking Config's mutex and a Manager's
// lock, never the reverse, and is never held across a dialog, a notification
// or a network wait. loginMu_ is held across a start-on-login switch (the
// login entry and a configuration save) and may take Config's mutex; mu_ is
// never taken under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "config/config.h"
#include "livesync/live_sync.h"
#include "logging/logger.h"
#include "platform/single_instance.h"
#include "server/server.h"
#include "session/manager.h"
#include "tray/tray.h"
#include "trust/policy.h"
#include "util/tasks.h"
#include "versions/store.h"

namespace pageloom::app {

// How long after start a tray host may take to appear before the user is
// told that no icon shows.
inline constexpr auto kTrayGrace = std::chrono::seconds(8);

// The shared services, filled during start-up and read-only afterwards.
struct appRuntime {
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<logging::Logger> logger;
  std::unique_ptr<platform::SingleInstance> si;
  std::unique_ptr<versions::Store> versions;
  std::unique_ptr<livesync::LiveSync> ls;  // after versions: it uses the store until it is gone
  std::string home;       // the home folder, symlinks resolved when possible
  std::string configDir;  // the configuration directory, symlinks resolved when possible
  std::function<bool(const std::string&)> guard;  // the configuration directory, under it, or above it
  trust::Policy policy;
};

struct Options {
  bool noTray = false;
  bool version = false;
  // A command of the command line: sent to the running Page Loom, or carried
  // out by this one once started when none runs (--open-example among them).
  std::optional<Command> command;
  std::optional<std::string> file;  // the first argument that is not an option
};

// One listening site: a loopback port with its own registry and server,
// anchored at a trusted folder or at the folder of a file opened outside one.
struct site {
  std::string anchor;
  bool trusted = false;
  int port = 0;
  std::unique_ptr<session::Manager> sessions;
  std::unique_ptr<server::Server> srv;
  std::once_flag armOnce;
  std::thread serving;

  // Serves on a background thread; a serve error is logged.
  void start(logging::Logger* logger);
  // Closes the server at once, the listener and the registry.
  void close();
  ~site();
};

// One held port: a remembered port that no site serves now, answered with
// the recovery page.
struct parked {
  std::string anchor;
  int port = 0;
  net::Listener ln;
  std::unique_ptr<net::HttpServer> srv;
  std::thread serving;

  void close();
  ~parked();
};

// The recovery page: status 404, no caching.
extern const std::string_view kRecoveryPage;

// Why a path the user gave is not opened: it does not exist, or it is a
// folder (and what to do instead).
std::string notOpenedText(const std::string& path, bool folder);

class app {
 public:
  // Dialogs and launchers may run again in this process from now on.
  explicit app(Options options);
  ~app();

  // Runs start-up through shutdown; returns the exit status. Fatal start-up
  // errors end the process with status 1, and a secondary instance ends it
  // with status 0 after handing its file over.
  int Run();

  // Run in parts, for tests that drive the application in-process: Start
  // does everything up to the main loop; shutdown() stops the sites; Stop
  // closes the log and releases the single-instance lock.
  void Start();
  void shutdown();
  void Stop();

  // Asks the application to stop, from any thread and at any moment (a
  // signal): what is left of start-up is skipped, the main loop ends into
  // the shutdown, and dialogs and launchers still running end at once.
  void requestStop();

  // True once this process found Page Loom running and hands its file or
  // command over: a signal then just ends it.
  bool handingOver() const { return handingOver_; }

  // The user opened a file: check it, route it to a site, open the browser.
  // Safe from any thread.
  void openFile(const std::string& path);
  void warnIfStoreIsALink(const std::string& folder);
  // Opens the file as openFile does, then its history view instead of the page.
  util::Status openHistory(const std::string& path);
  struct Opened {
    std::string url;    // the page's address
    std::string token;  // its token
    std::string path;   // the file, links resolved
  };
  // Registers a file the user opened with its site: the checks and notices
  // of opening a file (a folder or a missing file is said in a notification),
  // without the browser.
  util::Result<Opened> openForUser(const std::string& path);
  // Creates the example page when it is missing and opens it; an error
  // (also logged) when it cannot be created.
  util::Status openExample();
  // Shows the version store's folder in the file manager.
  void openBackups();

  // Commands of another instance's command line. Each is logged and carried
  // out as its menu item is; one that is unknown or malformed is refused and
  // logged, and nothing else happens. Safe from any thread; blocks while a
  // dialog it shows is up.
  platform::Reply handleCommand(const std::string& message);
  // Carries out a command that was read and checked.
  platform::Reply execute(const Command& c);
  // What runs: the sites with their folders, ports and open files, the
  // trusted folders, the tray and start on login; lines or one JSON object.
  std::string statusReport(bool json);

  // Start on login: the login entry first, then the configuration; when the
  // configuration cannot be saved both go back as they were. Logged; one
  // switch at a time. Safe from any thread.
  util::Status setStartOnLogin(bool on);
  // Switches to the other state; the new one, or nullopt when nothing changed.
  std::optional<bool> toggleStartOnLogin();
  // The setting, never seen half-way through a switch.
  bool startOnLogin();

 private:
  void initConfig();
  void initLogger();
  void startRuntime();
  // Removes temporary files that saves cut short by a crash left behind.
  void removeStrays();
  void finishUpgrade();
  void refreshLoginItem();
  void run();
  bool stopRequested();
  // Marks the stop as asked and ends the dialogs and launchers still running;
  // later ones are refused.
  void markStopping();
  void waitForStop();
  void startUpdateCheck();
  void stopUpdateCheck();
  void notifyUser(const std::string& title, const std::string& message);
  // Tells the user, once, that there is no tray icon and how to quit.
  void notifyNoTray();
  // A command given on this process's own command line, once started.
  void runOwnCommand(const Command& c);
  util::Status setStartOnLoginLocked(bool on);
  // `logged`: the address goes to the log (never one that holds a token).
  void launchBrowser(const std::string& url, bool logged = true);
  void background(std::function<void()> task);

  // Sites and routing.
  void startSites();
  struct Routed {
    site* s = nullptr;
    std::string rel;
  };
  std::optional<Routed> route(const std::string& path, session::Provenance via);
  std::pair<std::string, bool> routeTrusted(const std::string& path);
  std::optional<std::string> trustedAnchor(const std::string& path) const;
  std::pair<std::string, bool> anchorFor(const std::string& path) const;
  bool trustedCovers(const std::string& path) const;
  bool trustedLive(const std::string& path) const;
  util::Result<std::unique_ptr<site>> buildSite(const std::string& anchor, bool trusted);
  util::Result<net::Listener> listenForAnchor(const std::string& anchor);
  void rememberPort(const std::string& anchor, int port);
  std::optional<Routed> lookupLocked(const std::string& path);
  site* siteForLocked(const std::string& path);
  site* openedSiteForLocked(const std::string& path);
  site* siteAtLocked(const std::string& anchor);
  std::optional<std::string> registerLocked(site& s, const std::string& path, session::Provenance via);

  // Held ports.
  void parkPort(const std::string& anchor, int port);
  void unpark(const std::string& anchor);
  void reparkRemembered(const std::string& anchor);

  // Trusted folders.
 public:
  util::Status trustFolder(const std::string& folder);
  util::Status untrustFolder(const std::string& folder);
  util::Status trustFromPrompt(const std::string& folder);
  bool mayTrustFromPrompt(const std::string& folder) const;
  std::pair<std::string, bool> trustFromPage(const std::string& path, bool userOpened);
  struct Row {
    std::string Path;
    std::string Label;
  };
  std::vector<Row> trustedFolderRows() const;
  // The menu's "Trust a Folder…": the folder picker, then
  // chooseAndTrustFolder.
  std::vector<Row> pickAndTrustFolder();
  // Trusts `folder`, or one chosen in the folder picker when it is empty:
  // one of the personal folders needs a confirmation first; a folder that
  // cannot be trusted is logged and notified. The trusted folder's canonical
  // path, or an error; kind Closed when the user cancelled the picker or
  // said no.
  util::Result<std::string> chooseAndTrustFolder(const std::string& folder);
  // A trusted folder's row clicked: asks, then untrusts.
  std::vector<Row> removeTrustedFolder(const std::string& folder);
  // Asks whether to stop trusting `folder` (an entry of the trusted list)
  // and does it; an error of kind Closed when the user said no.
  util::Status confirmAndUntrustFolder(const std::string& folder);
  // The trusted list's entry that `folder` names (as given, symlinks
  // resolved, or canonical), if any.
  std::optional<std::string> trustedEntryFor(const std::string& folder) const;

 private:
  void adoptLocked(const std::string& folder);
  void bringLive(const std::string& folder);
  bool shouldBindLiveLocked(const std::string& folder);
  util::Result<bool> confirmTrustRequest(const std::string& title, const std::string& message,
                                         const std::string& button);
  void reportTrustRefused(const std::string& folder, const std::string& reason);
  void reportPageTrustRefused(const std::string& folder);
  std::pair<std::string, bool> serveURL(const std::string& path);

  Options options_;
  appRuntime rt_;
  config::Result loaded_;
  std::thread pruneThread_;
  tray::UpdateQueue updates_;
  std::thread updateThread_;
  std::atomic<bool> updateCancelled_{false};

  std::mutex mu_;
  std::vector<std::unique_ptr<site>> sites_;  // guarded by mu_, in creation order
  std::vector<std::unique_ptr<parked>> parked_;  // guarded by mu_, in creation order
  bool stopping_ = false;                     // guarded by mu_; set once by shutdown()

  // The tray as it is now: nullopt until run() knows, "" while the icon
  // shows, else why there is none. Guarded by mu_.
  std::optional<std::string> trayState_;
  bool trayHostSeen_ = false;  // guarded by mu_: a tray host showed the icon once
  // Watches the tray host's coming and going; says once that there is no
  // tray when none came within kTrayGrace of the start.
  void followTrayHost(const std::optional<std::string>& whyNot);
  void noticeNoTrayLater();
  std::atomic<bool> handingOver_{false};
  std::mutex loginMu_;  // one start-on-login switch at a time; guards nothing else

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopRequested_ = false;  // guarded by stopMu_; set once, by requestStop() or shutdown()

  util::Tasks tasks_;  // notifications and browser launches, joined at exit
};

// "http://127.0.0.1:PORT/" and the home-relative path, each component
// percent-encoded.
std::string fileURL(int port, const std::string& rel);

// Writes "[pageloom] MESSAGE" to standard error, to the log when it can be
// opened and to a notification, then exits with status 1.
[[noreturn]] void fatal(const std::string& message);

// Moves the configuration directory of earlier releases (HOME/.pageloom) to
// the current one when only the old one exists.
void migrateConfigDir();

// Writes the example page at `path` unless something is there already.
util::Status ensureExampleFile(const std::string& path);

// The version this build reports and the update check compares.
extern const char* const kVersion;

// What `pageloom --help` prints after the options: the commands' forms.
extern const char* const kCommandUsage;

// The program's entry point: argv as given to main.
int Main(int argc, char** argv);

}  // namespace pageloom::app
