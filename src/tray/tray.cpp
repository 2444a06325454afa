// The tray over libayatana-appindicator: a StatusNotifierItem whose GTK menu
// is exported over com.canonical.dbusmenu.
//
// Threads: the GTK main loop owns the main thread, and every widget is
// touched there only; other threads hand changes to it with onMain
// (g_idle_add). Menu clicks arrive on the main thread and never wait there:
// anything that can block (dialogs, the folder picker, the browser, saving
// the configuration) runs on a task of its own, and its result comes back
// through onMain. The trusted-folder list and the start-on-login box are
// refreshed by their own thread every two seconds. All tasks are joined
// before Run returns.
#include "tray/tray.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "platform/dialogs.h"
#include "util/fs.h"
#include "util/tasks.h"

namespace pageloom::tray {
namespace {

constexpr size_t kInitialSlots = 16;
constexpr auto kRefreshPeriod = std::chrono::seconds(2);

// Runs `fn` on the main thread, from the GTK main loop.
void onMain(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Written once by RequestQuit(); readable from then on.
int quitRequests() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// Whether the watcher, now owned, has a host registered.
bool hostRegistered(GDBusConnection* bus) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  g_clear_error(&err);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

void sayErr(const std::string& line) {
  const std::string text = "[pageloom] " + line + "\n";
  (void)util::writeAll(STDERR_FILENO, text);
}

// Menu texts are shown as they are: a "_" in a folder name is no access
// key. Tray hosts read an exported label's "_" as one and "__" as a literal
// underscore, and the exported label is GTK's mnemonic text, so the title
// goes in with its underscores doubled.
std::string mnemonicText(const std::string& title) {
  std::string out;
  for (char c : title) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

void setTitle(GtkWidget* item, const std::string& title) {
  gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item), TRUE);
  gtk_menu_item_set_label(GTK_MENU_ITEM(item), mnemonicText(title).c_str());
}

GtkWidget* newItem(const std::string& title, const std::string& tooltip) {
  GtkWidget* item = gtk_menu_item_new();
  setTitle(item, title);
  if (!tooltip.empty()) gtk_widget_set_tooltip_text(item, tooltip.c_str());
  return item;
}

void setTooltip(GtkWidget* item, const std::string& tooltip) {
  gtk_widget_set_tooltip_text(item, tooltip.empty() ? nullptr : tooltip.c_str());
}

template <typename F>
void onActivate(GtkWidget* item, F* target, void (F::*method)()) {
  struct Binding {
    F* target;
    void (F::*method)();
  };
  g_signal_connect_data(
      item, "activate",
      G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
        auto* b = static_cast<Binding*>(p);
        (b->target->*b->method)();
      }),
      new Binding{target, method}, [](gpointer p, GClosure*) { delete static_cast<Binding*>(p); }, GConnectFlags(0));
}

bool isWebAddress(const std::string& url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

// The folder holding the hicolor icon theme with our icon, for a binary run
// from the build tree or installed under a prefix; empty when neither.
std::string iconThemeDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return "";
  const std::string exeDir = util::dirName(std::string(buf, static_cast<size_t>(n)));
  for (const std::string& dir : {exeDir + "/share/icons", exeDir + "/../share/icons"}) {
    if (::access((dir + "/hicolor/symbolic/apps/pageloom-symbolic.svg").c_str(), R_OK) == 0) return dir;
  }
  return "";
}

// A submenu whose rows are a changing list. Main thread only.
struct ListMenu {
  struct Slot {
    GtkWidget* item = nullptr;
    std::string path;  // empty: free, and the item is hidden
  };
  GtkWidget* parent = nullptr;
  GtkWidget* submenu = nullptr;
  GtkWidget* empty = nullptr;
  std::vector<std::unique_ptr<Slot>> slots;
  std::function<Rows(const std::string&)> onRow;
  std::string rowTooltip;
};

class Menu {
 public:
  Menu(Actions actions, UpdateQueue& updates, std::optional<TrustedFolderHooks> trusted)
      : actions_(std::move(actions)), updates_(updates), trusted_(std::move(trusted)) {}

  void run();

 private:
  void onReady();
  void quit();
  void watchQuitRequests();
  // Follows the watcher's name and its host on the session bus.
  void watchHost();
  void hostChanged(const std::optional<std::string>& whyNot);
  void add(GtkWidget* item) { gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item); }
  void addSeparator() {
    GtkWidget* sep = gtk_separator_menu_item_new();
    gtk_widget_show(sep);
    add(sep);
  }

  // Clicks, on the main thread.
  void quitClicked() { quit(); }
  void updateClicked();
  void backupsClicked() { tasks_.spawn(actions_.onOpenBackups); }
  void historyClicked() {
    if (actions_.onPageHistory) tasks_.spawn(actions_.onPageHistory);
  }
  void exampleClicked() { tasks_.spawn(actions_.onOpenExample); }
  void loginClicked();
  void trustClicked();

  void showUpdate(const UpdateInfo& info);
  void toggleLoginItem();
  void setLoginChecked(bool on);

  GtkWidget* buildTrustedMenu();
  void newListMenu(const std::string& title, const std::string& tooltip, const std::string& emptyText,
                   const std::string& addTitle, const std::string& addTooltip);
  void addSlot();
  void rowClicked(size_t index);
  void render(const std::vector<Row>& rows);
  void renderLater(Rows rows) {
    if (rows) onMain([this, rows = std::move(*rows)] { render(rows); });
  }
  void watchTrustedMenu(GtkWidget* trustItem);
  void refreshLoop();

  Actions actions_;
  UpdateQueue& updates_;
  std::optional<TrustedFolderHooks> trusted_;

  // Main thread only.
  GMainLoop* loop_ = nullptr;
  // The session bus, held while the icon lives (see onReady).
  GDBusConnection* bus_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* updateItem_ = nullptr;
  std::string updateURL_;
  GtkWidget* loginItem_ = nullptr;
  bool settingLogin_ = false;  // set while the checkbox is changed from code
  bool quitting_ = false;
  std::unique_ptr<ListMenu> trustedMenu_;
  guint quitSource_ = 0;
  guint hostWatch_ = 0;
  guint hostSignal_ = 0;
  bool watcherOwned_ = false;

  std::mutex refreshMu_;
  std::condition_variable refreshCv_;
  bool refreshStop_ = false;  // guarded by refreshMu_
  std::thread refresher_;

  util::Tasks tasks_;  // the menu's own, each joined before the menu is gone
};

void Menu::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  onReady();
  g_main_loop_run(loop_);

  // The loop has ended: the exit action first, then the menu's own tasks.
  updates_.Receive(nullptr);
  if (actions_.onQuit) actions_.onQuit();
  {
    std::lock_guard lock(refreshMu_);
    refreshStop_ = true;
  }
  refreshCv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
  tasks_.joinAll();
  if (quitSource_ != 0) g_source_remove(quitSource_);
  if (hostWatch_ != 0) g_bus_unwatch_name(hostWatch_);
  if (hostSignal_ != 0 && bus_ != nullptr) g_dbus_connection_signal_unsubscribe(bus_, hostSignal_);
  g_object_unref(indicator_);
  if (bus_ != nullptr) g_object_unref(bus_);
  g_main_loop_unref(loop_);
}

void Menu::onReady() {
  menu_ = gtk_menu_new();
  // The indicator asks for the session bus on its own, asynchronously, and
  // never asks again: when that connection is slow to come (a busy machine)
  // or fails, it goes on with none and the icon never registers. With the
  // bus already open here, it is handed this one.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  indicator_ = app_indicator_new("pageloom", "pageloom-symbolic", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Only a StatusNotifier host shows the icon. Without one the indicator
  // would put up an old-style tray icon of its own, which shows nowhere the
  // application could tell and is never taken down for a host that comes
  // later.
  APP_INDICATOR_GET_CLASS(indicator_)->fallback = nullptr;
  if (const std::string dir = iconThemeDir(); !dir.empty()) {
    app_indicator_set_icon_theme_path(indicator_, dir.c_str());
  }
  app_indicator_set_icon_full(indicator_, "pageloom-symbolic", "Page Loom");
  app_indicator_set_title(indicator_, "Page Loom");

  watchQuitRequests();

  updateItem_ = newItem("", "");
  add(updateItem_);  // hidden until an update is shown
  onActivate(updateItem_, this, &Menu::updateClicked);
  addSeparator();

  GtkWidget* example = newItem("Open Example File", "Create and open a sample self-saving HTML file");
  GtkWidget* history = newItem("Page History\u2026", "Choose a page to see its versions and what changed");
  GtkWidget* backups = newItem("Backups", "Open the folder holding every saved version of your files");
  for (GtkWidget* item : {example, history, backups}) {
    gtk_widget_show(item);
    add(item);
  }
  onActivate(example, this, &Menu::exampleClicked);
  onActivate(history, this, &Menu::historyClicked);
  onActivate(backups, this, &Menu::backupsClicked);
  addSeparator();

  GtkWidget* trustItem = buildTrustedMenu();
  if (trustedMenu_) addSeparator();

  loginItem_ = gtk_check_menu_item_new_with_label("Start on Login");
  setLoginChecked(actions_.startOnLogin && actions_.startOnLogin());
  gtk_widget_show(loginItem_);
  add(loginItem_);
  onActivate(loginItem_, this, &Menu::loginClicked);
  addSeparator();

  GtkWidget* quitItem = newItem("Quit", "");
  gtk_widget_show(quitItem);
  add(quitItem);
  onActivate(quitItem, this, &Menu::quitClicked);

  gtk_widget_show(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

  updates_.Receive([this](UpdateInfo info) { onMain([this, info] { showUpdate(info); }); });
  watchTrustedMenu(trustItem);
  watchHost();
}

// The indicator registers with the watcher by itself whenever one appears
// (a panel started after Page Loom, or restarted); this follows the same
// name so that the application knows whether its icon is on screen.
void Menu::watchHost() {
  if (bus_ == nullptr) {
    hostChanged(std::string("no session bus"));
    return;
  }
  hostWatch_ = g_bus_watch_name_on_connection(
      bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection* bus, const gchar*, const gchar*, gpointer p) {
        auto* menu = static_cast<Menu*>(p);
        menu->watcherOwned_ = true;
        menu->hostChanged(hostRegistered(bus) ? std::nullopt : std::optional<std::string>(kNoHost));
      },
      +[](GDBusConnection*, const gchar*, gpointer p) {
        auto* menu = static_cast<Menu*>(p);
        menu->watcherOwned_ = false;
        menu->hostChanged(std::string(kNoWatcher));
      },
      this, nullptr);
  // A watcher whose host registers after it appeared.
  hostSignal_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, "org.kde.StatusNotifierWatcher", "StatusNotifierHostRegistered", "/StatusNotifierWatcher",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer p) {
        auto* menu = static_cast<Menu*>(p);
        if (menu->watcherOwned_) menu->hostChanged(std::nullopt);
      },
      this, nullptr);
}

void Menu::hostChanged(const std::optional<std::string>& whyNot) {
  if (quitting_) return;
  if (actions_.onHostChanged) actions_.onHostChanged(whyNot);
}

// RequestQuit() may come from any thread, before the loop runs or while it
// does: the loop watches the one event it writes.
void Menu::watchQuitRequests() {
  quitSource_ = g_unix_fd_add(
      quitRequests(), G_IO_IN,
      [](int, GIOCondition, gpointer p) -> gboolean {
        auto* menu = static_cast<Menu*>(p);
        menu->quitSource_ = 0;
        menu->quit();
        return G_SOURCE_REMOVE;
      },
      this);
}

// At most once per process: a second request does nothing.
void Menu::quit() {
  if (quitting_) return;
  quitting_ = true;
  g_main_loop_quit(loop_);
}

void Menu::updateClicked() {
  if (updateURL_.empty()) return;
  tasks_.spawn([url = updateURL_] {
    // The address comes from the network: only a web page is opened, never
    // a local file or program.
    if (!isWebAddress(url)) {
      sayErr("Error opening browser: refusing to open " + url + ": not an http or https address");
      return;
    }
    if (auto st = platform::OpenURL(url); !st.ok()) sayErr("Error opening browser: " + st.error().message());
  });
}

void Menu::showUpdate(const UpdateInfo& info) {
  updateURL_ = info.URL;
  setTitle(updateItem_, "Update available: v" + info.Version);
  setTooltip(updateItem_, "Click to download");
  gtk_widget_show(updateItem_);
}

void Menu::setLoginChecked(bool on) {
  settingLogin_ = true;
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(loginItem_), on);
  settingLogin_ = false;
}

// GTK flips a check item before its handlers run; the box shows the new
// state only once the login entry and the configuration agree on it.
void Menu::loginClicked() {
  if (settingLogin_) return;
  setLoginChecked(!gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(loginItem_)));
  tasks_.spawn([this] { toggleLoginItem(); });
}

void Menu::toggleLoginItem() {
  if (!actions_.toggleStartOnLogin) return;
  if (auto on = actions_.toggleStartOnLogin()) onMain([this, on = *on] { setLoginChecked(on); });
}

GtkWidget* Menu::buildTrustedMenu() {
  if (!trusted_) return nullptr;
  newListMenu("Trusted Folders", "Folders whose Page Loom files open editable with no prompts",
              "No trusted folders yet", "Trust a Folder\u2026", "Pick a folder to trust");
  trustedMenu_->rowTooltip = "Click to stop trusting this folder";
  if (trusted_->List) {
    if (auto rows = trusted_->List()) render(*rows);
  }
  GList* children = gtk_container_get_children(GTK_CONTAINER(trustedMenu_->submenu));
  GtkWidget* first = children ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  return first;
}

void Menu::newListMenu(const std::string& title, const std::string& tooltip, const std::string& emptyText,
                       const std::string& addTitle, const std::string& addTooltip) {
  trustedMenu_ = std::make_unique<ListMenu>();
  ListMenu& m = *trustedMenu_;
  m.parent = newItem(title, tooltip);
  m.submenu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(m.parent), m.submenu);
  gtk_widget_show(m.parent);
  add(m.parent);
  if (!addTitle.empty()) {
    GtkWidget* addItem = newItem(addTitle, addTooltip);
    gtk_widget_show(addItem);
    gtk_menu_shell_append(GTK_MENU_SHELL(m.submenu), addItem);
  }
  m.empty = newItem(emptyText, "");
  gtk_widget_set_sensitive(m.empty, FALSE);
  gtk_widget_show(m.empty);
  gtk_menu_shell_append(GTK_MENU_SHELL(m.submenu), m.empty);
  for (size_t i = 0; i < kInitialSlots; ++i) addSlot();
}

void Menu::addSlot() {
  ListMenu& m = *trustedMenu_;
  auto slot = std::make_unique<ListMenu::Slot>();
  slot->item = newItem("", "");
  gtk_menu_shell_append(GTK_MENU_SHELL(m.submenu), slot->item);  // hidden while free
  struct Binding {
    Menu* menu;
    size_t index;
  };
  g_signal_connect_data(
      slot->item, "activate",
      G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
        auto* b = static_cast<Binding*>(p);
        b->menu->rowClicked(b->index);
      }),
      new Binding{this, m.slots.size()}, [](gpointer p, GClosure*) { delete static_cast<Binding*>(p); },
      GConnectFlags(0));
  m.slots.push_back(std::move(slot));
}

void Menu::rowClicked(size_t index) {
  ListMenu& m = *trustedMenu_;
  const std::string path = m.slots[index]->path;
  if (path.empty() || !m.onRow) return;
  tasks_.spawn([this, path, onRow = m.onRow] { renderLater(onRow(path)); });
}

// Rows keep their place while they exist; a new row takes the first free
// slot, which may be above older rows.
void Menu::render(const std::vector<Row>& rows) {
  if (quitting_) return;
  ListMenu& m = *trustedMenu_;
  std::map<std::string, std::string> labels;
  for (const auto& r : rows) labels[r.Path] = r.Label;
  std::set<std::string> shown;
  for (auto& slot : m.slots) {
    if (slot->path.empty()) continue;
    if (auto it = labels.find(slot->path); it != labels.end()) {
      setTitle(slot->item, it->second);
      shown.insert(slot->path);
    } else {
      slot->path.clear();
      gtk_widget_hide(slot->item);
    }
  }
  for (const auto& r : rows) {
    if (shown.count(r.Path) != 0) continue;
    ListMenu::Slot* free = nullptr;
    for (auto& slot : m.slots) {
      if (slot->path.empty()) {
        free = slot.get();
        break;
      }
    }
    if (free == nullptr) {
      addSlot();
      free = m.slots.back().get();
    }
    free->path = r.Path;
    setTitle(free->item, labels[r.Path]);
    setTooltip(free->item, m.rowTooltip);
    gtk_widget_show(free->item);
    shown.insert(r.Path);
  }
  gtk_widget_set_visible(m.empty, shown.empty());
}

void Menu::trustClicked() {
  tasks_.spawn([this, addFn = trusted_->Add] { renderLater(addFn()); });
}

void Menu::watchTrustedMenu(GtkWidget* trustItem) {
  if (trusted_ && trustedMenu_) {
    if (trustItem != nullptr && trusted_->Add) onActivate(trustItem, this, &Menu::trustClicked);
    trustedMenu_->onRow = trusted_->Remove;
  }
  if ((trusted_ && trustedMenu_ && trusted_->List) || actions_.startOnLogin) {
    refresher_ = std::thread([this] { refreshLoop(); });
  }
}

// Picks up changes made elsewhere: trust requests from pages, folders that
// disappear or come back, commands from the command line.
void Menu::refreshLoop() {
  std::unique_lock lock(refreshMu_);
  for (;;) {
    if (refreshCv_.wait_for(lock, kRefreshPeriod, [this] { return refreshStop_; })) return;
    lock.unlock();
    if (trusted_ && trustedMenu_ && trusted_->List) renderLater(trusted_->List());
    // The setting is read when the box is set, so a switch finished in the
    // meantime is never undone on screen.
    if (actions_.startOnLogin) {
      onMain([this] {
        if (!quitting_) setLoginChecked(actions_.startOnLogin());
      });
    }
    lock.lock();
  }
}

}  // namespace

void RequestQuit() {
  const uint64_t one = 1;
  (void)!::write(quitRequests(), &one, sizeof one);
}

std::optional<std::string> CannotRun() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || display[0] == '\0') && (wayland == nullptr || wayland[0] == '\0')) {
    return "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    std::string why = "no session bus (" + std::string(err ? err->message : "unknown error") + ")";
    g_clear_error(&err);
    return why;
  }
  g_object_unref(bus);
  if (!gtk_init_check(nullptr, nullptr)) {
    return "cannot open the display " + std::string(display != nullptr && display[0] != '\0' ? display : wayland);
  }
  return std::nullopt;
}

void Run(Actions actions, UpdateQueue& updates, std::optional<TrustedFolderHooks> trusted) {
  if (!gtk_init_check(nullptr, nullptr)) {
    sayErr("cannot open the display for the tray");
    if (actions.onQuit) actions.onQuit();
    return;
  }
  Menu menu(std::move(actions), updates, std::move(trusted));
  menu.run();
}

}  // namespace pageloom::tray
