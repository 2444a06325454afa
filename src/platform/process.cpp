#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

util::Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return util::Error("run: no program", util::ErrorKind::Invalid);
  ASSIGN_OR_RETURN(Pipe in, makePipe());
  ASSIGN_OR_RETURN(Pipe out, makePipe());
  ASSIGN_OR_RETURN(Pipe err, makePipe());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, options.mergeStderr ? out.write.get() : err.write.get(), 2);
  // The child starts with default signal handling and mask, whatever this process blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> envStrings = environment(options.env);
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
