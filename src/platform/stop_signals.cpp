/*
 * Turns SIGINT and SIGTERM into calls on a watcher thread, which polls a signalfd for the signals
 * and an eventfd for the destructor's request to end.
 */
#include "platform/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace pageloom::platform {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  const sigset_t set = stopSet();
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  thread_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
  const uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

void StopSignals::watch() {
  for (;;) {
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop event is looked at first, so a signal that is ready at the same moment is left
    // unread.
    if ((fds[0].revents & POLLIN) != 0) return;
    // The descriptor is non-blocking, so the loop reads until nothing is pending, then returns to
    // poll.
    signalfd_siginfo info{};
    while (::read(signals_.get(), &info, sizeof info) == sizeof info) onSignal_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace pageloom::platform
