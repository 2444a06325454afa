/*
 * Runs a child process and moves its standard streams through pipes from a single thread. Spawn
 * makes the requested pipes and keeps the parent's ends; each call of round then waits once in
 * poll, sends pending input, hands output to the sinks and notes the child's exit. A closed
 * descriptor drops out of later rounds, so the state lies in which ends are still valid,
 * inputSent_ and exited_. Output can remain in the pipes after the exit, which drain collects.
 */
#include "platform/child_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace pageloom::platform {
namespace {

// Without a process descriptor the child is looked at this often.
constexpr int kExitPollMs = 10;
// The longest single wait, so that a far deadline fits poll()'s int.
constexpr int64_t kMaxWaitMs = 24 * 3600 * 1000;

struct Pipe {
  util::UniqueFd read, write;
};

util::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Error::fromErrno("pipe");
  return Pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

// Applied to the parent's ends only. The two ends of a pipe have separate status flags, so the
// child still sees ordinary blocking streams.
void setNonBlocking(const util::UniqueFd& fd) {
  if (fd.valid()) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// Reads once from `fd` into `sink`; closes it at its end or on failure.
void readOnce(util::UniqueFd& fd, const ChildPump::Sink& sink) {
  char buf[65536];
  const ssize_t got = ::read(fd.get(), buf, sizeof buf);
  if (got > 0) {
    if (sink) sink(std::string_view(buf, static_cast<size_t>(got)));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

// Reads what `fd` holds now and closes it.
void drainOne(util::UniqueFd& fd, const ChildPump::Sink& sink) {
  if (!fd.valid()) return;
  for (;;) {
    char buf[65536];
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got > 0) {
      if (sink) sink(std::string_view(buf, static_cast<size_t>(got)));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // The descriptor is non-blocking, so an empty pipe ends the loop with EAGAIN even if another
      // process still holds the write end open.
      break;
    }
  }
  fd.reset();
}

}  // namespace

util::Result<ChildPump> ChildPump::Spawn(const std::vector<std::string>& argv, SpawnOptions options,
                                         Streams streams) {
  // All ends are owned here until the return, so a failure at a later step closes those already
  // made.
  Pipe in, out, err;
  if (streams.in) {
    ASSIGN_OR_RETURN(in, makePipe());
    options.stdinFd = in.read.get();
  }
  if (streams.out) {
    ASSIGN_OR_RETURN(out, makePipe());
    options.stdoutFd = out.write.get();
  }
  if (streams.err) {
    ASSIGN_OR_RETURN(err, makePipe());
    options.stderrFd = err.write.get();
  } else if (streams.errToOut) {
    // Both streams share one pipe and reach onOut. out.write is open only if streams.out is set as
    // well.
    options.stderrFd = out.write.get();
  }
  ASSIGN_OR_RETURN(Process child, Process::Spawn(argv, options));
  // The child's ends close here, with `in.read`, `out.write` and `err.write`.
  return ChildPump(std::move(child), std::move(in.write), std::move(out.read), std::move(err.read),
                   std::move(streams));
}

ChildPump::ChildPump(Process process, util::UniqueFd in, util::UniqueFd out, util::UniqueFd err, Streams streams)
    : process_(std::move(process)),
      in_(std::move(in)),
      out_(std::move(out)),
      err_(std::move(err)),
      input_(std::move(streams.input)),
      onOut_(std::move(streams.onOut)),
      onErr_(std::move(streams.onErr)) {
  setNonBlocking(in_);
  setNonBlocking(out_);
  setNonBlocking(err_);
  // With nothing to send, closing at once lets the child read end of file instead of waiting.
  if (input_.empty()) in_.reset();
}

ChildPump::Round ChildPump::round(const std::vector<int>& wakeFds, Clock::time_point until) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<pollfd> p;
  p.reserve(4 + wakeFds.size());
  const auto add = [&](int fd, short events) {
    p.push_back({fd, events, 0});
    return p.size() - 1;
  };
  const size_t inIdx = in_.valid() ? add(in_.get(), POLLOUT) : kNone;
  const size_t outIdx = out_.valid() ? add(out_.get(), POLLIN) : kNone;
  const size_t errIdx = err_.valid() ? add(err_.get(), POLLIN) : kNone;
  const size_t exitIdx = !exited_ && process_.exitFd() >= 0 ? add(process_.exitFd(), POLLIN) : kNone;
  const size_t firstWake = p.size();
  for (const int fd : wakeFds) add(fd, POLLIN);

  int64_t timeout = -1;
  if (until != Clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // The cast drops fractions, so one is added: 2.7 ms left gives 2, then 3, and poll does not
    // wake just short of the deadline and spin. A deadline 5 ms past gives -4, clamped to 0.
    timeout = std::clamp<int64_t>(left + 1, 0, kMaxWaitMs);
  }
  // With no descriptor to announce the exit, an endless wait or one of 5000 ms becomes 10 ms; one
  // of 3 ms stays.
  if (!exited_ && process_.exitFd() < 0 && (timeout < 0 || timeout > kExitPollMs)) timeout = kExitPollMs;
  if (::poll(p.data(), p.size(), static_cast<int>(timeout)) < 0) return errno == EINTR ? Round::Moved : Round::Failed;

  // Tests for any event, since a hang-up or error must also reach the read or write, which then
  // closes the descriptor.
  if (inIdx != kNone && p[inIdx].revents != 0) writeInput();
  if (outIdx != kNone && p[outIdx].revents != 0) readOnce(out_, onOut_);
  if (errIdx != kNone && p[errIdx].revents != 0) readOnce(err_, onErr_);
  if (!exited_) exited_ = exitIdx != kNone ? p[exitIdx].revents != 0 : process_.exited().has_value();
  // Wake descriptors are looked at last, so a wake-up does not skip data that was ready in the
  // same round.
  for (size_t i = firstWake; i < p.size(); ++i) {
    if (p[i].revents != 0) return Round::Woken;
  }
  return Round::Moved;
}

// Sends what the pipe takes now and remembers the rest: of 100000 bytes, a write of 65536 leaves
// 34464 for a later round. Closing after the last byte gives the child its end of file.
void ChildPump::writeInput() {
  const ssize_t put = ::write(in_.get(), input_.data() + inputSent_, input_.size() - inputSent_);
  if (put > 0) inputSent_ += static_cast<size_t>(put);
  if ((put < 0 && errno != EINTR && errno != EAGAIN) || inputSent_ == input_.size()) in_.reset();
}

void ChildPump::drain() {
  drainOne(out_, onOut_);
  drainOne(err_, onErr_);
}

}  // namespace pageloom::platform
