// The server's front: the accept loop that puts each new connection into
// the epoll set, Shutdown and Close, and the loopback listener. The workers
// are in worker_pool.cpp, the requests of a connection in request_loop.cpp.
#include "net/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "net/connection.h"

namespace pageloom::net {

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      opts_(options),
      baseWorkers_(static_cast<int>(std::max(2u, std::thread::hardware_concurrency()))),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      quit_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      nudge_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  // The workers' wake-up to leave: level-triggered, so every one of them sees it.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kQuitEvent;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, quit_.get(), &ev);
  // Wakes one waiting worker for news another took from the set.
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kNudgeEvent;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, nudge_.get(), &ev);
}

HttpServer::~HttpServer() { Close(); }

util::Status HttpServer::Serve(int listenFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return util::Error::fromErrno("accept");
    }
    if ((fds[1].revents & POLLIN) != 0) return util::okStatus();
    if ((fds[0].revents & POLLIN) == 0) continue;
    // Sockets never block: every wait is a poll() with the deadline in force.
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return util::Error::fromErrno("accept");
    }
    if (onAccept_) onAccept_();
    std::lock_guard lock(mu_);
    if (shuttingDown_ || closed_) {
      ::close(fd);
      return util::okStatus();
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint32_t slot = 0;
    if (!takeSlotLocked(slot)) {
      ::close(fd);
      continue;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd.reset(fd);
    conn->slot = slot;
    conn->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    conn->idle = true;
    conn->deadline = (Clock::now() + opts_.readHeaderTimeout).time_since_epoch().count();
    Conn& c = *conn;
    conns_.push_back(std::move(conn));
    c.self = std::prev(conns_.end());
    if (workers_.empty()) {
      for (int i = 0; i < baseWorkers_; ++i) spawnWorkerLocked();
      monitor_ = std::thread([this] { monitorLoop(); });
    }
    if (waiting_ == 0) armMonitor();
    Slot& s = slotAt(slot);
    const uint64_t generation = s.state.load() >> 2;
    s.conn = &c;
    s.state.store(generation << 2, std::memory_order_release);  // publishes conn to the worker that claims it
    // Edge-triggered: a connection stays in the set from here to its end,
    // and each arrival of bytes is reported once.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = (uint64_t{slot} << 32) | (generation & 0xffffffffu);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) retireLocked(s, c);
  }
}

util::Status HttpServer::Shutdown(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  shuttingDown_ = true;
  const uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  // Idle connections close at once; active ones close after their request.
  for (auto& c : conns_) {
    if (c->idle && !c->sending) ::shutdown(c->fd.get(), SHUT_RDWR);
  }
  const bool allDone = idleCv_.wait_until(lock, deadline, [&] { return conns_.empty(); });
  if (!allDone) return util::Error("context deadline exceeded", util::ErrorKind::Timeout);
  return util::okStatus();
}

void HttpServer::Close() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    const uint64_t one = 1;
    if (stop_.valid()) (void)!::write(stop_.get(), &one, sizeof one);
    if (quit_.valid()) (void)!::write(quit_.get(), &one, sizeof one);
    for (auto& c : conns_) {
      c->abort();
      if (c->fd.valid()) ::shutdown(c->fd.get(), SHUT_RDWR);
    }
    workers.swap(workers_);
    workers.splice(workers.end(), exited_);
  }
  monitorArmed_ = true;
  monitorArmed_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  std::lock_guard lock(mu_);
  conns_.clear();
}

util::Result<Listener> listenLoopback(int port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return util::Error::fromErrno("listen tcp: socket");
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return util::Error::fromErrno(fmt::format("listen tcp 127.0.0.1:{}: bind", port));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return util::Error::fromErrno("listen tcp: listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return util::Error::fromErrno("listen tcp: getsockname");
  }
  return Listener{std::move(fd), ntohs(addr.sin_port)};
}

}  // namespace pageloom::net
