// Test helpers: temporary folders, a temporary HOME, environment overrides.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pageloom::testing {

// How long a test waits for something that comes at once on a quiet
// machine: far beyond any delay of a busy one, it only turns a hang into a
// failure. Tests wait for the event itself, never for a time.
inline constexpr std::chrono::seconds kPatience{30};

// Looks at `done` every millisecond until it holds; false when it still
// does not after `limit` (a hang).
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

// A steady clock that moves only when the test moves it, for components
// that take their time from a function. Copies of fn() stay valid after
// the clock is gone.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const { return start_ + std::chrono::nanoseconds(*offset_); }
  void advance(std::chrono::nanoseconds d) { *offset_ += d.count(); }
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [start = start_, offset = offset_] { return start + std::chrono::nanoseconds(offset->load()); };
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::shared_ptr<std::atomic<int64_t>> offset_ = std::make_shared<std::atomic<int64_t>>(0);
};

// A fresh folder under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary home folder: HOME points at it and XDG_CONFIG_HOME is unset,
// so the configuration directory is HOME/.config/pageloom.
class TempHome {
 public:
  TempHome();
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }
  std::string configDir() const { return dir_.path() + "/.config/pageloom"; }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv xdg_;
};

// Writes `content` to `path`, creating parent folders; fails the test on error.
void writeFile(const std::string& path, const std::string& content);
// The file's content; fails the test and returns "" when it cannot be read.
std::string readFile(const std::string& path);
bool exists(const std::string& path);

}  // namespace pageloom::testing

namespace pageloom::testing {

// A child process with standard output and error captured to files.
class Child {
 public:
  // Starts argv[0] (a path) with the current environment plus `env`
  // ("NAME=VALUE" entries replace variables of the same name), in `cwd`
  // when given. Output goes to files in `outDir`.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& outDir, const std::string& cwd = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status, or -1 if the child did not exit within `seconds` (it
  // is then killed), or 128+N when it died from signal N.
  int wait(double seconds = kPatience.count());
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string outPath_;
  std::string errPath_;
};

// Waits until `path` exists and contains `needle`; false after `seconds`.
bool waitForContent(const std::string& path, const std::string& needle, double seconds = kPatience.count());

// What each open descriptor of process `pid` refers to ("/dev/null",
// "pipe:[1234]", a path), by number.
std::map<int, std::string> openDescriptors(pid_t pid);

}  // namespace pageloom::testing

namespace pageloom::testing {

// Fake programs first on PATH. Each records the arguments of its last run
// and answers with what the test set for it.
class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();  // kills the children left behind
  const std::string& dir() const { return dir_.path(); }
  // Installs NAME: it prints `out` to standard output and `err` to standard
  // error and exits with `status`.
  void install(const std::string& name, int status = 0, const std::string& out = "", const std::string& err = "");
  // Removes NAME (it then cannot be found on the search path at all).
  void remove(const std::string& name);
  // The arguments of NAME's last run (without the program name).
  std::vector<std::string> lastArgs(const std::string& name) const;
  // From now on NAME leaves a child behind that holds its standard streams
  // open for ten minutes, as a real xdg-open leaves the browser it started
  // when none was running.
  void leaveChild(const std::string& name);
  // The pids of the children NAME left behind, oldest first.
  std::vector<pid_t> children(const std::string& name) const;
  // How many times NAME ran.
  int calls(const std::string& name) const;
  // PATH with only the fake folder and the system folders, for child processes.
  std::string pathEnv() const { return "PATH=" + path_; }

 private:
  TempDir dir_;
  std::string path_;
  ScopedEnv pathVar_;
  std::vector<std::string> leaving_;
};

}  // namespace pageloom::testing
