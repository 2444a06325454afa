#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/child_pump.h"
#include "util/fs.h"
#include "util/strings.h"

extern char** environ;

namespace pageloom::platform {
namespace {

std::mutex runningMu;
bool cancelled = false;         // guarded by runningMu: set by cancelRunning()
std::vector<pid_t> leftBehind;  // launchers left running, reaped later; guarded by runningMu

// Readable while cancelled: every cancellable run watches it.
int cancelEvent() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// Launchers left running that have exited since are reaped.
void reapLeftBehindLocked() {
  std::erase_if(leftBehind, [](pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) != 0;
  });
}

// The most of a launcher's standard error that is kept.
constexpr size_t kLauncherErrorLimit = 64 * 1024;

using Clock = std::chrono::steady_clock;

std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

struct spawnFds {
  int in = -1, out = -1, err = -1;
};

// posix_spawnp with the given standard streams (-1: /dev/null), default
// signal handling and an empty signal mask, optionally as the leader of a
// new process group. A launcher leads a new session, and keeps SIGPIPE as
// this process has it.
util::Result<pid_t> spawnChild(const std::vector<std::string>& argv, spawnFds fds,
                               const std::vector<std::string>& extraEnv, bool newGroup, bool launcher = false) {
  if (argv.empty()) return util::Error("run: no program", util::ErrorKind::Invalid);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int targets[3] = {0, 1, 2};
  const int sources[3] = {fds.in, fds.out, fds.err};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
    } else {
      posix_spawn_file_actions_addopen(&actions, targets[i], "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing but the three standard streams reaches the child, whatever
  // another thread opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (launcher) sigdelset(&all, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  if (launcher) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> envStrings = environment(extraEnv);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::Error::fromErrno("exec: " + argv[0], rc);
  return pid;
}

}  // namespace

util::Result<Process> Process::Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  ASSIGN_OR_RETURN(pid_t pid, spawnChild(argv, {options.stdinFd, options.stdoutFd, options.stderrFd}, options.env,
                                         options.newProcessGroup, options.launcher));
  const int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exitFd >= 0) ::fcntl(exitFd, F_SETFD, FD_CLOEXEC);
  return Process(pid, exitFd, options.newProcessGroup);
}

Process::Process(Process&& o) noexcept : pid_(o.pid_), exitFd_(o.exitFd_), group_(o.group_), reaped_(o.reaped_) {
  o.pid_ = -1;
  o.exitFd_ = -1;
  o.reaped_ = true;
}

Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    signal(SIGKILL);
    reap();
  }
  if (exitFd_ >= 0) ::close(exitFd_);
}

std::optional<int> Process::exited() const {
  if (reaped_ || pid_ <= 0) return std::nullopt;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return std::nullopt;
  }
  if (info.si_code == CLD_EXITED) return info.si_status << 8;
  return info.si_status & 0x7f;
}

void Process::signal(int sig) const {
  if (reaped_ || pid_ <= 0) return;
  ::kill(group_ ? -pid_ : pid_, sig);
}

int Process::reap() {
  int status = 0;
  if (reaped_) return status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

bool waitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  util::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid() && errno == ESRCH) return true;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (fd.valid()) {
      // Readable once the process has ended, zombie or reaped.
      pollfd p{fd.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
      if (n > 0) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return false;
    } else {
      // No process descriptors: look every 20 ms.
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      if (left <= 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 20)));
      continue;
    }
    return false;  // poll failed: give up as if it still ran
  }
}

pid_t Process::release() {
  reaped_ = true;
  return pid_;
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

namespace {

// Starts the run's child with pipes as its options ask. A cancellable run is
// refused once cancelRunning() was called; the check and the start happen
// under one lock, so that a cancelRunning() either refuses the run or finds
// it watching the cancel event.
util::Result<ChildPump> startRun(const std::vector<std::string>& argv, const RunOptions& options,
                                 ChildPump::Streams streams) {
  SpawnOptions spawn;
  spawn.env = options.env;
  spawn.launcher = options.launcher;
  std::unique_lock lock(runningMu, std::defer_lock);
  if (options.cancellable) {
    lock.lock();
    if (cancelled) return util::Error(argv[0] + ": not started: the application is quitting", util::ErrorKind::Closed);
  }
  return ChildPump::Spawn(argv, spawn, std::move(streams));
}

// Pumps the run's streams until the child exits. At the time-out it is
// killed, when the application quits it gets SIGTERM; a launcher is left
// running instead in both cases.
void superviseRun(ChildPump& pump, const RunOptions& options, RunResult& result) {
  const auto deadline = options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
  bool killed = false;
  bool stopped = false;  // told to go by cancelRunning()
  while (!pump.exited()) {
    std::vector<int> wake;
    if (options.cancellable && !stopped) wake.push_back(cancelEvent());
    const auto round = pump.round(wake, killed ? Clock::time_point::max() : deadline);
    if (round == ChildPump::Round::Failed) return;
    if (options.timeout && !killed && Clock::now() >= deadline) {
      result.timedOut = true;
      if (options.launcher) {
        // It may have become what it launched (the generic xdg-open runs
        // the browser in the foreground): not ours to end.
        result.leftRunning = true;
        return;
      }
      pump.process().signal(SIGKILL);
      killed = true;
    }
    if (round == ChildPump::Round::Woken) {
      stopped = true;
      if (options.launcher) {
        // What it launched may be on screen already: only the wait ends.
        result.leftRunning = true;
        return;
      }
      pump.process().signal(SIGTERM);
    }
  }
}

}  // namespace

util::Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return util::Error("run: no program", util::ErrorKind::Invalid);
  const bool launcher = options.launcher;
  const size_t errLimit = launcher ? kLauncherErrorLimit : std::string::npos;
  RunResult result;
  ChildPump::Streams streams;
  streams.in = !launcher && !options.input.empty();
  streams.input = launcher ? std::string() : options.input;
  streams.out = !launcher;
  streams.err = launcher || !options.mergeStderr;
  streams.errToOut = !streams.err;
  streams.onOut = [&result](std::string_view bytes) { result.out.append(bytes); };
  streams.onErr = [&result, errLimit](std::string_view bytes) {
    result.err.append(bytes.substr(0, errLimit - std::min(errLimit, result.err.size())));
  };
  ASSIGN_OR_RETURN(ChildPump pump, startRun(argv, options, std::move(streams)));
  if (launcher) {
    std::lock_guard lock(runningMu);
    reapLeftBehindLocked();
  }
  superviseRun(pump, options, result);
  // Everything the child wrote is in the pipes by now; whatever still holds
  // their other ends (what it started) is not waited for.
  pump.closeIn();
  pump.drain();
  if (result.leftRunning) {
    std::lock_guard lock(runningMu);
    leftBehind.push_back(pump.process().release());
    return result;
  }
  const int status = pump.process().reap();
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void cancelRunning() {
  std::lock_guard lock(runningMu);
  cancelled = true;
  const uint64_t one = 1;
  (void)!::write(cancelEvent(), &one, sizeof one);
}

void allowRunning() {
  std::lock_guard lock(runningMu);
  cancelled = false;
  uint64_t count = 0;
  (void)!::read(cancelEvent(), &count, sizeof count);
}

util::Error exitError(const std::string& name, const RunResult& r) {
  std::string said(util::trimSpace(r.err));
  said = said.substr(0, said.find('\n'));
  if (!said.empty()) said = ": " + said;
  if (r.timedOut) return util::Error(name + ": timed out" + said, util::ErrorKind::Timeout);
  if (r.exitStatus >= 128) return util::Error(fmt::format("{}: signal: {}{}", name, r.exitStatus - 128, said));
  return util::Error(fmt::format("{}: exit status {}{}", name, r.exitStatus, said));
}

}  // namespace pageloom::platform
