#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "util/fs.h"

extern char** environ;

namespace pageloom::platform {
namespace {

std::mutex runningMu;
std::set<pid_t> running;  // cancellable children, guarded by runningMu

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
// new process group.
util::Result<pid_t> spawnChild(const std::vector<std::string>& argv, spawnFds fds,
                               const std::vector<std::string>& extraEnv, bool newGroup) {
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
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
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

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

util::Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& options) {
  ASSIGN_OR_RETURN(Pipe in, makePipe());
  ASSIGN_OR_RETURN(Pipe out, makePipe());
  ASSIGN_OR_RETURN(Pipe err, makePipe());
  ASSIGN_OR_RETURN(pid_t pid, spawnChild(argv, {in.read.get(), out.write.get(),
                                                options.mergeStderr ? out.write.get() : err.write.get()},
                                         options.env, false));

  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (options.cancellable) {
    std::lock_guard lock(runningMu);
    running.insert(pid);
  }

  RunResult result;
  std::string_view pendingInput = options.input;
  if (pendingInput.empty()) in.write.reset();
  const auto deadline = options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
  bool killed = false;
  while (out.read.valid() || err.read.valid()) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (out.read.valid()) fds[outIdx = n++] = {out.read.get(), POLLIN, 0};
    if (err.read.valid()) fds[errIdx = n++] = {err.read.get(), POLLIN, 0};
    if (in.write.valid()) fds[inIdx = n++] = {in.write.get(), POLLOUT, 0};
    int waitMs = -1;
    if (options.timeout && !killed) {
      waitMs = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), waitMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && options.timeout && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
      result.timedOut = true;
      continue;
    }
    const auto drain = [](int idx, pollfd* f, util::UniqueFd& fd, std::string& into) {
      if (idx < 0 || f[idx].revents == 0) return;
      char buf[8192];
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(outIdx, fds, out.read, result.out);
    drain(errIdx, fds, err.read, result.err);
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      const ssize_t put = ::write(in.write.get(), pendingInput.data(), pendingInput.size());
      if (put > 0) pendingInput.remove_prefix(static_cast<size_t>(put));
      if (put < 0 || pendingInput.empty()) in.write.reset();
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (options.cancellable) {
    std::lock_guard lock(runningMu);
    running.erase(pid);
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void cancelRunning() {
  std::lock_guard lock(runningMu);
  for (pid_t pid : running) ::kill(pid, SIGTERM);
}

util::Error exitError(const std::string& name, const RunResult& r) {
  if (r.timedOut) return util::Error(name + ": timed out", util::ErrorKind::Timeout);
  if (r.exitStatus >= 128) return util::Error(fmt::format("{}: signal: {}", name, r.exitStatus - 128));
  return util::Error(fmt::format("{}: exit status {}", name, r.exitStatus));
}

}  // namespace pageloom::platform
