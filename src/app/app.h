// The process: start-up in a fixed order, the primary-instance decision, the
// main loop and the orderly shutdown.
//
// Thread-safety: `rt_` is complete before any other thread can reach it and
// is never written again. mu_ guards stopping_; it is never held across a
// dialog, a notification or a network wait.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "logging/logger.h"
#include "platform/single_instance.h"

namespace pageloom::app {

// The shared services, filled during start-up and read-only afterwards.
struct appRuntime {
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<logging::Logger> logger;
  std::unique_ptr<platform::SingleInstance> si;
  std::string home;       // the home folder, symlinks resolved when possible
  std::string configDir;  // the configuration directory, symlinks resolved when possible
};

struct Options {
  bool noTray = false;
  std::optional<std::string> file;  // the first argument that is not an option
};

class app {
 public:
  explicit app(Options options) : options_(std::move(options)) {}

  // Runs start-up through shutdown; returns the exit status. Fatal start-up
  // errors end the process with status 1, and a secondary instance ends it
  // with status 0 after handing its file over.
  int Run();

  // Opens a file handed over or named on the command line. Safe from any thread.
  void openFile(const std::string& path);

 private:
  void initConfig();
  void initLogger();
  void startRuntime();
  void run();
  void shutdown();

  Options options_;
  appRuntime rt_;
  config::Result loaded_;

  std::mutex mu_;
  bool stopping_ = false;  // guarded by mu_; set once by shutdown()
};

// Writes "[pageloom] MESSAGE" to standard error and exits with status 1.
[[noreturn]] void fatal(const std::string& message);

// Moves the configuration directory of earlier releases (HOME/.pageloom) to
// the current one when only the old one exists.
void migrateConfigDir();

// The program's entry point: argv as given to main.
int Main(int argc, char** argv);

}  // namespace pageloom::app
