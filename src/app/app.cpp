#include "app/app.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/dir_identity.h"
#include "util/flags.h"
#include "util/fs.h"

namespace pageloom::app {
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

void fatal(const std::string& message) {
  say(message);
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
    say("Another instance running, forwarding file...");
    if (options_.file) {
      auto abs = util::absolutePath(*options_.file);
      if (!abs.ok()) fatal("Error resolving path: " + abs.error().message());
      if (auto st = rt_.si->SendFilePath(*abs); !st.ok()) {
        fatal("Error sending file to running instance: " + st.error().message());
      }
    }
    std::_Exit(0);  // the lock belongs to the other process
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
}

void app::startRuntime() {
  auto home = util::homeDir();
  if (!home.ok()) fatal("Error resolving home directory: " + home.error().message());
  rt_.home = resolvedOr(*home);
  auto dir = config::Dir();
  if (!dir.ok()) fatal("Error resolving config dir: " + dir.error().message());
  rt_.configDir = resolvedOr(*dir);
  rt_.logger->Printf("Runtime ready (home={})", rt_.home);
}

void app::openFile(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
  }
  // Serving pages arrives with the sites; until then a file is only noted.
  rt_.logger->Printf("Cannot open {}: this build does not serve pages yet", path);
}

void app::run() {
  if (options_.noTray) {
    rt_.logger->Printf("Running without tray, waiting for signal...");
  } else {
    rt_.logger->Printf("System tray is not available in this build; running without tray, waiting for signal...");
  }
  // SIGINT and SIGTERM were blocked in every thread at start, so only this
  // wait receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  shutdown();
}

void app::shutdown() {
  rt_.logger->Printf("Shutting down...");
  std::lock_guard lock(mu_);
  stopping_ = true;
}

int app::Run() {
  say("Starting up...");
  initConfig();
  // From here on a normal exit releases the single-instance lock last.
  initLogger();
  // ...and closes the log just before that.
  startRuntime();

  if (options_.file) {
    rt_.logger->Printf("Opening file: {}", *options_.file);
    openFile(*options_.file);
  }
  rt_.si->OnFileReceived([this](const std::string& path) {
    rt_.logger->Printf("Received file from another instance: {}", path);
    openFile(path);
  });

  run();
  rt_.logger->Close();
  (void)rt_.si->Unlock();
  return 0;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "wire") {
    std::fputs("pageloom wire: not available in this build\n", stderr);
    return 1;
  }

  Options options;
  util::FlagSet flags(argc > 0 ? util::baseName(argv[0]) : "pageloom");
  flags.boolFlag("no-tray", &options.noTray, "Run without system tray (signal-based shutdown)");
  switch (flags.parse(args)) {
    case util::FlagSet::Outcome::Help:
      std::fputs(flags.usage().c_str(), stderr);
      return 0;
    case util::FlagSet::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", flags.message().c_str(), flags.usage().c_str());
      return 2;
    case util::FlagSet::Outcome::Ok:
      break;
  }
  if (!flags.args().empty()) options.file = flags.args().front();

  // Signals are taken by the main loop's wait alone; block them before any
  // thread exists so that every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  migrateConfigDir();
  app a(std::move(options));
  return a.Run();
}

}  // namespace pageloom::app
