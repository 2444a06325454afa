// The tray menu: a StatusNotifierItem with the application's menu (open the
// example page, a page's history and the backups folder, the trusted folders, start on login,
// an available update, quit). GTK and libayatana-appindicator are used in
// this folder only; this header needs neither.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pageloom::tray {

// An available update as the menu offers it.
struct UpdateInfo {
  std::string Version;
  std::string URL;
};

// The update task's hand-over to the menu: holds one element, so putting
// never waits. Safe from any thread.
class UpdateQueue {
 public:
  // False (and nothing changes) when the queue already holds an element.
  bool TryPut(UpdateInfo info);
  // The receiver: gets the element already queued, if any, at once on this
  // thread, and a later one on the putting thread. One receiver at a time.
  void Receive(std::function<void(UpdateInfo)> receiver);

 private:
  std::mutex mu_;
  std::optional<UpdateInfo> pending_;           // guarded by mu_
  std::function<void(UpdateInfo)> receiver_;    // guarded by mu_
};

// One row of a changing list submenu: `Path` is its key, `Label` the text.
struct Row {
  std::string Path;
  std::string Label;
};
using Rows = std::optional<std::vector<Row>>;  // nullopt: leave the menu as it is

// The trusted-folder functions. Each returns the complete current rows.
struct TrustedFolderHooks {
  std::function<Rows()> List;
  std::function<Rows()> Add;
  std::function<Rows(const std::string& path)> Remove;
};

struct Actions {
  std::function<void()> onOpenExample;
  std::function<void()> onOpenBackups;
  // "Page History…": a page chosen in a file chooser, its history opened.
  std::function<void()> onPageHistory;
  std::function<void()> onQuit;  // runs once, when the menu exits
  // Start on login: the setting now (the menu shows it and keeps up with
  // changes made elsewhere), and the switch to the other state, which
  // returns the new one or nullopt when nothing changed. Either may wait
  // for a switch under way; both are called from any thread.
  std::function<bool()> startOnLogin;
  std::function<std::optional<bool>()> toggleStartOnLogin;
  // A tray host came (nullopt: the icon is shown) or went (why not), as the
  // StatusNotifier watcher's name and its host come and go on the session
  // bus: a panel that starts after Page Loom, or restarts. Called on the
  // main thread, once at start with the state then.
  std::function<void(const std::optional<std::string>& whyNot)> onHostChanged;
};

// Why the menu cannot run at all (no display, no session bus, a display
// that does not open), or nullopt when it can, even if no tray host is
// there yet: the icon then shows once one appears.
std::optional<std::string> CannotRun();

// The reasons given while no tray host is there.
inline constexpr const char* kNoWatcher =
    "no tray host (nothing provides org.kde.StatusNotifierWatcher on the session bus)";
inline constexpr const char* kNoHost = "no tray host (the StatusNotifier watcher has no host registered)";

// Builds the menu and runs the GTK main loop on the calling (main) thread
// until Quit is clicked or RequestQuit() is called. Runs actions.onQuit after
// the loop ends, waits for the menu's own tasks and returns.
void Run(Actions actions, UpdateQueue& updates, std::optional<TrustedFolderHooks> trusted);

// Ends Run as Quit does, from any thread (a signal's watcher): at once when
// Run is under way, or as soon as it starts. Once asked, for good.
void RequestQuit();

}  // namespace pageloom::tray
