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

struct Pipe {
  util::UniqueFd read, write;
};

util::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Error::fromErrno("pipe");
  return Pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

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
                                         options.newProcessGroup));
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

// Reads what `fd` has now into `into`. False once it reached its end or
// failed, and the caller stops watching it.
bool readSome(util::UniqueFd& fd, std::string& into, size_t limit) {
  char buf[8192];
  const ssize_t got = ::read(fd.get(), buf, sizeof buf);
  if (got > 0) {
    into.append(buf, std::min(static_cast<size_t>(got), limit - std::min(limit, into.size())));
    return true;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  fd.reset();
  return false;
}

// After the child exited, everything it wrote is in the pipe: read it, then
// let go of the pipe whatever still holds its other end.
void readRest(util::UniqueFd& fd, std::string& into, size_t limit) {
  if (!fd.valid()) return;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  char buf[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got > 0) {
      into.append(buf, std::min(static_cast<size_t>(got), limit - std::min(limit, into.size())));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  fd.reset();
}

// Without process descriptors the loop below looks at the child this often.
constexpr int kExitPollMs = 20;

// Whether the child has exited, leaving it to be reaped.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

}  // namespace

util::Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return util::Error("run: no program", util::ErrorKind::Invalid);
  util::UniqueFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!options.launcher && !options.input.empty()) {
    ASSIGN_OR_RETURN(Pipe in, makePipe());
    inRead = std::move(in.read);
    inWrite = std::move(in.write);
  }
  if (!options.launcher) {
    ASSIGN_OR_RETURN(Pipe out, makePipe());
    outRead = std::move(out.read);
    outWrite = std::move(out.write);
  }
  if (options.launcher || !options.mergeStderr) {
    ASSIGN_OR_RETURN(Pipe err, makePipe());
    errRead = std::move(err.read);
    errWrite = std::move(err.write);
  }
  const spawnFds fds{inRead.get(), outWrite.get(),
                     options.mergeStderr && !options.launcher ? outWrite.get() : errWrite.get()};

  pid_t pid = -1;
  {
    // Checked and registered under one lock, so a cancelRunning() either
    // refuses this run or finds it.
    std::unique_lock lock(runningMu, std::defer_lock);
    if (options.cancellable) {
      lock.lock();
      if (cancelled) return util::Error(argv[0] + ": not started: the application is quitting", util::ErrorKind::Closed);
    }
    ASSIGN_OR_RETURN(pid, spawnChild(argv, fds, options.env, false, options.launcher));
  }
  if (options.launcher) {
    std::lock_guard lock(runningMu);
    reapLeftBehindLocked();
  }
  const size_t errLimit = options.launcher ? kLauncherErrorLimit : std::string::npos;
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  util::UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  RunResult result;
  std::string_view pendingInput = options.input;
  const auto deadline = options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
  bool killed = false;
  bool stopped = false;  // told to go by cancelRunning()
  for (;;) {
    pollfd pfds[5];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1, exitIdx = -1, cancelIdx = -1;
    if (outRead.valid()) pfds[outIdx = n++] = {outRead.get(), POLLIN, 0};
    if (errRead.valid()) pfds[errIdx = n++] = {errRead.get(), POLLIN, 0};
    if (inWrite.valid()) pfds[inIdx = n++] = {inWrite.get(), POLLOUT, 0};
    if (exitFd.valid()) pfds[exitIdx = n++] = {exitFd.get(), POLLIN, 0};
    if (options.cancellable && !stopped) pfds[cancelIdx = n++] = {cancelEvent(), POLLIN, 0};
    int waitMs = exitFd.valid() ? -1 : kExitPollMs;
    if (options.timeout && !killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int leftMs = static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
      waitMs = waitMs < 0 ? leftMs : std::min(waitMs, leftMs);
    }
    const int ready = ::poll(pfds, static_cast<nfds_t>(n), waitMs);
    if (ready < 0 && errno != EINTR) break;
    if (options.timeout && !killed && Clock::now() >= deadline) {
      result.timedOut = true;
      if (options.launcher) {
        // It may have become what it launched (the generic xdg-open runs
        // the browser in the foreground): not ours to end.
        result.leftRunning = true;
        break;
      }
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (cancelIdx >= 0 && pfds[cancelIdx].revents != 0) {
      stopped = true;
      if (options.launcher) {
        // What it launched may be on screen already: only the wait ends.
        result.leftRunning = true;
        break;
      }
      ::kill(pid, SIGTERM);
    }
    if (ready <= 0 && exitFd.valid()) continue;
    if (outIdx >= 0 && pfds[outIdx].revents != 0) readSome(outRead, result.out, std::string::npos);
    if (errIdx >= 0 && pfds[errIdx].revents != 0) readSome(errRead, result.err, errLimit);
    if (inIdx >= 0 && pfds[inIdx].revents != 0) {
      const ssize_t put = ::write(inWrite.get(), pendingInput.data(), pendingInput.size());
      if (put > 0) pendingInput.remove_prefix(static_cast<size_t>(put));
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || pendingInput.empty()) inWrite.reset();
    }
    if (exitIdx >= 0 ? pfds[exitIdx].revents != 0 : hasExited(pid)) break;
  }
  inWrite.reset();
  readRest(outRead, result.out, std::string::npos);
  readRest(errRead, result.err, errLimit);
  if (result.leftRunning) {
    std::lock_guard lock(runningMu);
    leftBehind.push_back(pid);
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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
