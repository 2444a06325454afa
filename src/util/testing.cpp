/*
 * Gives tests real files, variables and processes, and ties the cleanup to the lifetime of
 * objects. Folders and environment overrides are undone by destructors, so the order in which
 * members are declared decides the order in which things are put back. A child process writes its
 * output to files, which can be read by path while it runs or after it ended. Fake programs are
 * shell scripts that talk to the test only through side files next to them. The waits poll against
 * a steady-clock deadline, so a change of the wall clock does not affect them.
 */
#include "util/testing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "util/fs.h"

namespace pageloom::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so the template is a
  // writable string and is copied to path_ only after the call.
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pageloom-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = templ;
}

TempDir::~TempDir() {
  // Tests may leave read-only folders behind; make them writable again first.
  const std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    // Nothing to do: the removal below reports what remains.
  }
  (void)util::removeAll(path_);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the variable changes, because the pointer from getenv may not
  // outlive setenv. An empty old_ means the variable did not exist, which is not the same as
  // holding an empty text.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Each object puts back what it found, so overrides of the same variable must end in the reverse
// order of their creation.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// dir_ is declared first, so its path exists when home_ needs it, and HOME is restored before the
// folder is removed.
TempHome::TempHome() : home_("HOME", dir_.path()), xdg_("XDG_CONFIG_HOME", std::nullopt) {}

void writeFile(const std::string& path, const std::string& content) {
  // The ASSERT macros leave only this function. The calling test goes on, with the failure
  // recorded.
  ASSERT_TRUE(util::makeDirAll(util::dirName(path), 0755).ok()) << path;
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
  // Buffered bytes may reach the disk only at fclose, so a write error can show up here first.
  ASSERT_EQ(std::fclose(f), 0);
}

std::string readFile(const std::string& path) {
  auto r = util::readFile(path);
  EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : std::string();
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // One last look after the limit: if the thread was held up between the check above and the
    // clock, a condition that came true meanwhile still counts.
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link exists even when its target does not.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace pageloom::testing

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <thread>

extern char** environ;

namespace pageloom::testing {
namespace {
// Shared by all children of the test process, so that several can use one output folder without
// overwriting each other's files. It is a plain int: children must not be constructed on several
// threads at once.
int childCounter = 0;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& outDir, const std::string& cwd) {
  const int n = ++childCounter;
  outPath_ = outDir + "/child" + std::to_string(n) + ".out";
  errPath_ = outDir + "/child" + std::to_string(n) + ".err";

  std::vector<std::string> envStrings;
  // Inherited entries are dropped when `env` names the same variable: with "HOME=/x" in `env`, the
  // old HOME is left out. Two entries of one name would leave it to the program which one it sees.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : env) replaced = replaced || o.substr(0, o.find('=')) == name;
    if (!replaced) envStrings.push_back(entry);
  }
  for (const auto& o : env) envStrings.push_back(o);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  // The pointers refer to the strings in envStrings, so they are taken only once that vector has
  // stopped growing.
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these actions out in the order they are added. The output files are opened
  // before the change of folder, so a relative outDir is resolved from the parent's folder, not
  // from `cwd`.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << argv[0] << ": " << rc;
    // After a failed spawn pid_ holds nothing usable. The value -1 makes the destructor, signal
    // and wait pass over this object.
    pid_ = -1;
  }
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::signal(int sig) const {
  // The check matters because kill with -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

int Child::wait(double seconds) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Without WUNTRACED waitpid reports only children that ended, so one that did not exit was
      // killed by a signal: SIGTERM, 15, gives 143.
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // Once reaped, the pid may be given to another process, so the destructor must not kill it.
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Can be called while the child runs and then gives what was written so far. An unreadable file
// gives "" without failing the test.
std::string Child::out() const {
  auto r = util::readFile(outPath_);
  return r.ok() ? *r : "";
}

std::string Child::err() const {
  auto r = util::readFile(errPath_);
  return r.ok() ? *r : "";
}

std::map<int, std::string> openDescriptors(pid_t pid) {
  std::map<int, std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[512];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    // readlink adds no terminating zero, hence the length. A descriptor closed since the folder
    // was read gives a negative result and is left out.
    if (n > 0) out[std::stoi(e->d_name)] = std::string(target, static_cast<size_t>(n));
  }
  ::closedir(d);
  return out;
}

bool waitForContent(const std::string& path, const std::string& needle, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto r = util::readFile(path);
    if (r.ok() && r->find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pageloom::testing

namespace pageloom::testing {

// The system folders stay on the path because the scripts themselves need cat, dirname and sleep.
FakePrograms::FakePrograms()
    : path_(dir_.path() + ":/usr/local/bin:/usr/bin:/bin"), pathVar_("PATH", dir_.path() + ":/usr/local/bin:/usr/bin:/bin") {}

void FakePrograms::install(const std::string& name, int status, const std::string& out, const std::string& err) {
  const std::string base = dir_.path() + "/" + name;
  // The script reads these files at each run, so a second install changes the answers. It leaves
  // the records of earlier runs, and so the count of calls, as they are.
  writeFile(base + ".stdout", out);
  writeFile(base + ".stderr", err);
  writeFile(base + ".status", std::to_string(status));
  writeFile(base,
            "#!/bin/sh\n"
            "d=\"$(dirname \"$0\")\"\n"
            ": > \"$d/" + name + ".args\"\n"
            "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$d/" + name + ".args\"; done\n"
            "echo x >> \"$d/" + name + ".calls\"\n"
            "cat \"$d/" + name + ".stdout\"\n"
            "cat \"$d/" + name + ".stderr\" >&2\n"
            "if [ -e \"$d/" + name + ".leave\" ]; then sleep 600 & echo $! >> \"$d/" + name + ".children\"; fi\n"
            "exit \"$(cat \"$d/" + name + ".status\")\"\n");
  ::chmod(base.c_str(), 0755);
}

void FakePrograms::remove(const std::string& name) { ::unlink((dir_.path() + "/" + name).c_str()); }

std::vector<std::string> FakePrograms::lastArgs(const std::string& name) const {
  auto r = util::readFile(dir_.path() + "/" + name + ".args");
  std::vector<std::string> out;
  if (!r.ok()) return out;
  size_t start = 0;
  while (start < r->size()) {
    const size_t end = r->find('\0', start);
    // Each argument ends in a zero byte, so "a\0b c\0" gives "a" and "b c", and empty arguments
    // survive. A tail without its zero byte is dropped.
    if (end == std::string::npos) break;
    out.push_back(r->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// This body runs before dir_ is destroyed, so the files that list the pids can still be read.
FakePrograms::~FakePrograms() {
  for (const std::string& name : leaving_) {
    for (pid_t pid : children(name)) ::kill(pid, SIGKILL);
  }
}

void FakePrograms::leaveChild(const std::string& name) {
  // The script looks only for the file's existence, and does so at each run: every later run
  // leaves one more child.
  writeFile(dir_.path() + "/" + name + ".leave", "");
  leaving_.push_back(name);
}

std::vector<pid_t> FakePrograms::children(const std::string& name) const {
  std::vector<pid_t> pids;
  auto r = util::readFile(dir_.path() + "/" + name + ".children");
  if (!r.ok()) return pids;
  std::string_view text = *r;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string line(text.substr(0, nl));
    if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  // The shell writes a child's pid down as it forks it; until the child is
  // asleep, it is still setting up: the shell gives it /dev/null for
  // standard input, then sleep reads its locale files. Each pid is handed
  // out once it sleeps (in clock_nanosleep), or has ended.
  for (pid_t pid : pids) {
    const std::string syscall = "/proc/" + std::to_string(pid) + "/syscall";
    waitUntil([&] {
      auto now = util::readFile(syscall);
      // The file begins with the number of the system call the process is blocked in. The space
      // keeps that number from matching a longer one with the same first digits. An unreadable
      // file is taken as the child's end.
      return !now.ok() || now->rfind(std::to_string(SYS_clock_nanosleep) + " ", 0) == 0;
    });
  }
  return pids;
}

int FakePrograms::calls(const std::string& name) const {
  auto r = util::readFile(dir_.path() + "/" + name + ".calls");
  return r.ok() ? static_cast<int>(std::count(r->begin(), r->end(), '\n')) : 0;
}

}  // namespace pageloom::testing
