#include "net/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "net/peer.h"
#include "net/sniff.h"
#include "net/static_content.h"

namespace pageloom::net {

namespace http = boost::beast::http;
using Deadline = std::optional<Clock::time_point>;

struct HttpServer::Conn {
  util::UniqueFd fd;
  util::UniqueFd wake;  // eventfd, written once to abort this connection
  std::atomic<bool> idle{false};  // waiting for its next request, not being served
  std::atomic<bool> aborted{false};
  // Worker only: bytes read past the last request, and whether the first
  // request is still to come.
  std::string buf;
  bool first = true;
  // While idle: when it is closed unless a request arrives (or, while
  // sending, unless the client takes more of the file).
  std::atomic<Clock::rep> deadline{0};
  // The rest of a file body that did not fit into the socket: it goes out
  // whenever the socket has room again, with no worker waiting for it.
  std::atomic<bool> sending{false};
  util::UniqueFd sendFd;
  off_t sendOff = 0;
  off_t sendEnd = 0;
  std::list<std::unique_ptr<Conn>>::iterator self;  // its place in conns_, under the server's mu_
  uint32_t slot = 0;         // its slot, for the epoll set
  bool watchesOut = false;   // worker only: the epoll set also reports room in the socket
  // Worker only: the socket may hold bytes, or the end of the stream, that
  // no event will report again; it is read until found empty before the
  // worker lets go of it.
  bool drain = false;

  void abort() {
    aborted = true;
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
};

namespace {

constexpr uint64_t kBusy = 1;     // a worker serves the connection
constexpr uint64_t kPending = 2;  // something happened on it meanwhile
// The epoll events that tell the workers to leave, and to look for news.
constexpr uint64_t kQuitEvent = ~uint64_t{0};
constexpr uint64_t kNudgeEvent = ~uint64_t{0} - 1;
// Events taken from the set at once.
constexpr int kBatch = 8;

constexpr size_t kDiscardLimit = 256 * 1024;
constexpr size_t kStreamThreshold = 64 * 1024;

enum class Wait { Ready, TimedOut, Aborted };

Wait waitFor(HttpServer::Conn& c, short events, Deadline deadline) {
  for (;;) {
    if (c.aborted) return Wait::Aborted;
    int ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Wait::TimedOut;
      ms = static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
    }
    pollfd fds[2] = {{c.fd.get(), events, 0}, {c.wake.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Aborted;
    }
    if ((fds[1].revents & POLLIN) != 0) return Wait::Aborted;
    if (n > 0 && fds[0].revents != 0) return Wait::Ready;
  }
}

// >0 bytes read, 0 end of stream, -1 failure, time-out or abort. Reads
// first and waits only when nothing has arrived yet.
ssize_t readSome(HttpServer::Conn& c, std::string& into, Deadline deadline) {
  char buf[16384];
  for (;;) {
    if (c.aborted) return -1;
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    if (n == static_cast<ssize_t>(sizeof buf)) c.drain = true;  // there may be more
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) c.drain = false;
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (waitFor(c, POLLIN, deadline) != Wait::Ready) return -1;
  }
}

// Writes `head` then `body` in one go. `more`: bytes follow at once (a
// file's), so these need not leave alone.
bool writeAll(HttpServer::Conn& c, std::string_view head, std::string_view body, Deadline deadline,
              bool more = false) {
  while (!head.empty() || !body.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = head.empty() ? parts + 1 : parts;
    msg.msg_iovlen = head.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(c.fd.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      const size_t fromHead = std::min(head.size(), static_cast<size_t>(n));
      head.remove_prefix(fromHead);
      body.remove_prefix(static_cast<size_t>(n) - fromHead);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (waitFor(c, POLLOUT, deadline) != Wait::Ready) return false;
  }
  return true;
}

bool writeAll(HttpServer::Conn& c, std::string_view data, Deadline deadline) { return writeAll(c, data, {}, deadline); }

enum class Sent { All, Again, Failed };

// Sends [off, end) of the file `from` to the socket `to` until done or the
// socket is full; `off` moves on with what was sent.
Sent sendFileRange(int to, int from, off_t& off, off_t end) {
  while (off < end) {
    const ssize_t n = ::sendfile(to, from, &off, static_cast<size_t>(std::min<off_t>(end - off, 1 << 30)));
    if (n > 0) continue;
    if (n == 0) return Sent::Failed;  // the file ended early: the promised length cannot be kept
    if (errno == EINTR) continue;
    return errno == EAGAIN ? Sent::Again : Sent::Failed;
  }
  return Sent::All;
}

// The Date header's value, written out once a second by each thread.
const std::string& httpDate() {
  thread_local time_t at = -1;
  thread_local std::string text;
  const time_t now = ::time(nullptr);
  if (now != at) {
    text = formatHTTPDate(std::chrono::system_clock::from_time_t(now));
    at = now;
  }
  return text;
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Reads a request's head straight into the Request the handler gets, and
// its body into a string, with the HTTP parsing (framing, limits) left to
// Beast.
class requestParser final : public http::basic_parser<true> {
 public:
  explicit requestParser(Request& req) : req_(req) {}
  std::string& body() { return body_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    req_.header.Add({name.data(), name.size()}, std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The length is the client's word: room for a megabyte at most up front.
    if (length) body_.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  }
  size_t on_body_impl(string_view piece, error_code&) override {
    body_.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view piece, error_code&) override {
    body_.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
  std::string body_;
};

// The writer of one response on one connection.
class connWriter final : public ResponseWriter {
 public:
  connWriter(HttpServer::Conn& c, bool head, bool closeAfter, Deadline deadline)
      : c_(c), head_(head), closeAfter_(closeAfter), deadline_(deadline) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  int Status() const override { return status_; }
  void SetWriteDeadline(std::optional<Clock::time_point> d) override { deadline_ = d; }

  bool Write(std::string_view data) override {
    if (failed_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowed(status_) || data.empty()) return true;
    if (!completeDeferred()) return false;
    written_ += data.size();
    if (head_) return true;
    pending_.append(data);
    if (!headerSent_ && pending_.size() > kStreamThreshold) return startStreaming();
    if (headerSent_ && pending_.size() >= kStreamThreshold) return sendPending();
    return true;
  }

  bool Flush() override {
    if (failed_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!completeDeferred()) return false;
    if (!headerSent_) return startStreaming();
    return sendPending();
  }

  bool SendFile(int fd, int64_t offset, int64_t length) override {
    if (failed_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowed(status_) || length <= 0) return true;
    if (!completeDeferred()) return false;
    if (head_) {
      written_ += static_cast<size_t>(length);
      return true;
    }
    if (!header_.Has("Content-Length") || chunked_) return ResponseWriter::SendFile(fd, offset, length);
    // Head and what is buffered leave first, then the file's bytes go from
    // the page cache to the socket.
    if (!headerSent_) {
      const std::string head = headText();
      const bool sent = writeAll(c_, head, pending_, deadline_, /*more=*/true);
      pending_.clear();
      if (!sent) return fail();
    } else if (!sendPending()) {
      return false;
    }
    off_t off = static_cast<off_t>(offset);
    const off_t end = off + static_cast<off_t>(length);
    written_ += static_cast<size_t>(length);
    for (;;) {
      switch (sendFileRange(c_.fd.get(), fd, off, end)) {
        case Sent::All: return true;
        case Sent::Failed: return fail();
        case Sent::Again: break;
      }
      // The socket is full. On a connection that stays open, the rest is
      // sent later from a copy of the descriptor while the worker serves
      // others; anything written after it waits for it.
      if (!closeAfter_ && !deferred_) {
        util::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (copy.valid()) {
          c_.sendFd = std::move(copy);
          c_.sendOff = off;
          c_.sendEnd = end;
          deferred_ = true;
          return true;
        }
      }
      if (waitFor(c_, POLLOUT, deadline_) != Wait::Ready) return fail();
    }
  }

  // Sends what was left for later now, waiting as long as it takes.
  bool completeDeferred() {
    if (!deferred_) return !failed_;
    deferred_ = false;
    for (;;) {
      switch (sendFileRange(c_.fd.get(), c_.sendFd.get(), c_.sendOff, c_.sendEnd)) {
        case Sent::All: c_.sendFd.reset(); return true;
        case Sent::Failed: c_.sendFd.reset(); return fail();
        case Sent::Again: break;
      }
      if (waitFor(c_, POLLOUT, deadline_) != Wait::Ready) {
        c_.sendFd.reset();
        return fail();
      }
    }
  }

  // Whether the body's end is still to be sent (see SendFile).
  bool deferred() const { return deferred_; }
  Deadline deadline() const { return deadline_; }

  // Completes the response. False when the connection must close.
  bool finish() {
    if (failed_) return false;
    if (deferred_) return true;  // only on a connection that stays open; see SendFile
    if (status_ == 0) WriteHeader(200);
    if (!headerSent_) {
      if (bodyAllowed(status_) && !header_.Has("Content-Length") && (!head_ || written_ > 0)) {
        header_.Set("Content-Length", std::to_string(written_));
      }
      if (!bodyAllowed(status_)) header_.Del("Content-Length");
      // Head and body in one write: small responses leave in one segment.
      const std::string head = headText();
      const bool sent = writeAll(c_, head, pending_, deadline_);
      pending_.clear();
      if (!sent) return fail();
    } else {
      if (!sendPending()) return false;
      if (chunked_ && !head_ && !writeAll(c_, "0\r\n\r\n", deadline_)) return fail();
    }
    return !closeAfter_;
  }

  bool closing() const { return closeAfter_; }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  bool startStreaming() {
    chunked_ = bodyAllowed(status_) && !header_.Has("Content-Length");
    if (chunked_) header_.Set("Transfer-Encoding", "chunked");
    if (!sendHead()) return false;
    return sendPending();
  }

  bool sendPending() {
    if (pending_.empty() || head_) {
      pending_.clear();
      return true;
    }
    std::string out;
    if (chunked_) {
      out = fmt::format("{:x}\r\n", pending_.size());
      out += pending_;
      out += "\r\n";
    } else {
      out.swap(pending_);
    }
    pending_.clear();
    if (!writeAll(c_, out, deadline_)) return fail();
    return true;
  }

  bool sendHead() {
    if (!writeAll(c_, headText(), deadline_)) return fail();
    return true;
  }

  std::string headText() {
    headerSent_ = true;
    if (bodyAllowed(status_) && !header_.Has("Content-Type") && (!pending_.empty())) {
      header_.Set("Content-Type", DetectContentType(pending_));
    }
    std::string head;
    head.reserve(512);
    head += "HTTP/1.1 ";
    head += fmt::format_int(status_).c_str();
    head += ' ';
    head += statusText(status_);
    head += "\r\n";
    if (!header_.Has("Date")) {
      head += "Date: ";
      head += httpDate();
      head += "\r\n";
    }
    if (closeAfter_) header_.Set("Connection", "close");
    for (const auto& [k, v] : header_.fields()) {
      head += k;
      head += ": ";
      const size_t at = head.size();
      head += v;
      // Header values never carry line breaks onto the wire.
      if (v.find_first_of("\r\n") != std::string::npos) {
        std::replace(head.begin() + static_cast<std::ptrdiff_t>(at), head.end(), '\r', ' ');
        std::replace(head.begin() + static_cast<std::ptrdiff_t>(at), head.end(), '\n', ' ');
      }
      head += "\r\n";
    }
    head += "\r\n";
    return head;
  }

  HttpServer::Conn& c_;
  const bool head_;
  const bool closeAfter_;
  Deadline deadline_;
  Headers header_;
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool deferred_ = false;  // the connection holds the end of the body
  size_t written_ = 0;
  std::string pending_;
};

// Closing a socket with unread input makes the kernel reset the connection,
// which can destroy the answer before the client reads it. Half-close and
// read away what the client still sends, for a short while, first.
void lingerBeforeClose(HttpServer::Conn& c) {
  ::shutdown(c.fd.get(), SHUT_WR);
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  std::string sink;
  while (readSome(c, sink, until) > 0) sink.clear();
}

void writePlainAndClose(HttpServer::Conn& c, int status, Deadline deadline) {
  const std::string body = fmt::format("{} {}", status, statusText(status));
  const std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status,
      statusText(status), body);
  (void)writeAll(c, msg, deadline);
}

// How many of the threads `tids` run or wait for a processor (rather than
// sleep).
int runningThreads(const std::vector<pid_t>& tids) {
  int running = 0;
  for (const pid_t tid : tids) {
    // "tid (name) S ...": the state follows the last parenthesis.
    util::UniqueFd stat(::open(fmt::format("/proc/self/task/{}/stat", tid).c_str(), O_RDONLY | O_CLOEXEC));
    char buf[512];
    const ssize_t n = stat.valid() ? ::read(stat.get(), buf, sizeof buf) : -1;
    if (n <= 0) continue;
    const std::string_view text(buf, static_cast<size_t>(n));
    const size_t close = text.rfind(')');
    if (close != std::string_view::npos && close + 2 < text.size() && text[close + 2] == 'R') ++running;
  }
  return running;
}

}  // namespace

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
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      s.conn = nullptr;
      s.state.store((generation + 1) << 2);
      freeSlots_.push_back(slot);
      conns_.erase(c.self);
      idleCv_.notify_all();
    }
  }
}

bool HttpServer::takeSlotLocked(uint32_t& index) {
  if (!freeSlots_.empty()) {
    index = freeSlots_.back();
    freeSlots_.pop_back();
    return true;
  }
  if (slotCount_ == kSlotChunk * kSlotChunks) return false;
  if (slotCount_ % kSlotChunk == 0) {
    ownedSlots_.push_back(std::make_unique<Slot[]>(kSlotChunk));
    slotChunks_[slotCount_ / kSlotChunk].store(ownedSlots_.back().get(), std::memory_order_release);
  }
  index = slotCount_++;
  return true;
}

bool HttpServer::claim(Slot& s, uint32_t generation) {
  uint64_t state = s.state.load(std::memory_order_acquire);
  for (;;) {
    if (((state >> 2) & 0xffffffffu) != generation) return false;  // it ended; the slot may serve another
    if ((state & kBusy) == 0) {
      if (s.state.compare_exchange_weak(state, state | kBusy, std::memory_order_acq_rel)) return true;
    } else if ((state & kPending) != 0 ||
               s.state.compare_exchange_weak(state, state | kPending, std::memory_order_acq_rel)) {
      return false;  // its worker looks again before letting go
    }
  }
}

bool HttpServer::release(Slot& s) {
  uint64_t state = s.state.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kPending) != 0) {
      if (s.state.compare_exchange_weak(state, state & ~kPending, std::memory_order_acq_rel)) return false;
    } else if (s.state.compare_exchange_weak(state, state & ~kBusy, std::memory_order_acq_rel)) {
      return true;
    }
  }
}

void HttpServer::spawnWorkerLocked() {
  workers_.emplace_back();
  const auto self = std::prev(workers_.end());
  try {
    // The worker needs mu_, held here, before it looks at its own entry.
    self->thread = std::thread([this, self] { workerLoop(self); });
    ++workerCount_;
  } catch (const std::system_error&) {
    // No thread to be had now: the ones there are serve, one at a time.
    workers_.erase(self);
  }
}

// Workers wait together for news of a connection; the one that takes it
// serves it to the end (handlers may block), then lets go of it. News of a
// connection being served (its next request, room in its socket) is left
// in its slot, and the worker serving it looks again before letting go:
// the set reports each arrival once. A worker that finishes finds the next
// ready connection without sleeping when there is one. When no worker has
// been free for a moment because their handlers sleep, the monitor adds
// workers; those leave again once one is free.
void HttpServer::workerLoop(std::list<Worker>::iterator self) {
  // Workers beyond these, waiting with nothing to do, leave.
  constexpr int kSpareWorkers = 4;
  // sendfile(2) has no MSG_NOSIGNAL: a client gone mid-file must not end
  // the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  {
    std::lock_guard lock(mu_);
    self->tid = ::gettid();
  }
  const auto leave = [&] {
    std::lock_guard lock(mu_);
    if (closed_) return;
    exited_.splice(exited_.end(), workers_, self);
  };
  for (;;) {
    if (closed_) return;
    // A worker added while others slept in their handlers leaves once
    // another is free again.
    if (int count = workerCount_; waiting_ > 0 && count > baseWorkers_ &&
                                  workerCount_.compare_exchange_strong(count, count - 1)) {
      return leave();
    }
    const Clock::rep free = Clock::now().time_since_epoch().count();
    lastFree_ = free;
    // News taken from the set by another worker comes first; the set is
    // asked only when there is none, for several at a time.
    News news;
    int othersWaiting = waiting_;
    if (!takeReady(news)) {
      ++waiting_;
      // News shared just before this worker counted itself as waiting came
      // with no wake-up: it is seen here.
      if (readyCount_ > 0) {
        --waiting_;
        continue;
      }
      epoll_event evs[kBatch];
      const int n = ::epoll_wait(epoll_.get(), evs, kBatch, 250);
      othersWaiting = --waiting_;
      if (closed_) return;
      int kept = 0;
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == kQuitEvent) return;
        if (evs[i].data.u64 != kNudgeEvent) evs[kept++] = evs[i];
      }
      sweep(Clock::now().time_since_epoch().count());
      if (kept == 0) {
        if (n == 0 && othersWaiting >= kSpareWorkers) {
          --workerCount_;
          return leave();
        }
        continue;
      }
      news = {evs[0].data.u64, evs[0].events};
      if (kept > 1) shareReady(evs + 1, kept - 1);
    } else {
      sweep(free);
    }
    Slot& slot = slotAt(static_cast<uint32_t>(news.key >> 32));
    if (!claim(slot, static_cast<uint32_t>(news.key))) continue;
    Conn* c = slot.conn;
    c->idle = false;
    // The client's end of the stream may wait behind bytes a read is about
    // to take; no event will tell of it again.
    if ((news.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) c->drain = true;
    if (othersWaiting == 0) armMonitor();
    bool released = false;
    for (;;) {
      Next next = Next::Close;
      if (!c->aborted) next = c->sending ? sendRest(*c) : serveRequests(*c);
      if (next == Next::Close || closed_ || c->aborted) break;
      c->sending = next == Next::Write;
      // Bytes (or the end) may be left that the set will not report: read
      // until the socket is found empty before letting go.
      if (!c->sending && c->drain) continue;
      if (c->sending && !c->watchesOut) {
        // Room in the socket is news only while the end of a file waits for it.
        epoll_event out{};
        out.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        out.data.u64 = news.key;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c->fd.get(), &out) != 0) break;
        c->watchesOut = true;
      }
      if (!c->sending) c->deadline = (Clock::now() + opts_.idleTimeout).time_since_epoch().count();
      c->idle = true;
      // A shutdown that began meanwhile either sees this connection idle or
      // is seen here.
      if (shuttingDown_ && !c->sending) break;
      if (release(slot)) {
        released = true;
        break;
      }
      // What came meanwhile may be bytes, or the end, behind what is read next.
      c->idle = false;
      c->drain = true;
    }
    if (released) continue;
    // Closing the descriptor takes it out of the epoll set; events already
    // taken for it find the next generation in its slot.
    std::lock_guard lock(mu_);
    slot.conn = nullptr;
    slot.state.store(((slot.state.load() >> 2) + 1) << 2, std::memory_order_release);
    freeSlots_.push_back(c->slot);
    conns_.erase(c->self);
    idleCv_.notify_all();
  }
}

bool HttpServer::takeReady(News& news) {
  if (readyCount_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(readyMu_);
  if (ready_.empty()) return false;
  news = ready_.front();
  ready_.pop_front();
  readyCount_.store(static_cast<int>(ready_.size()), std::memory_order_relaxed);
  return true;
}

void HttpServer::shareReady(const epoll_event* evs, int n) {
  {
    std::lock_guard lock(readyMu_);
    for (int i = 0; i < n; ++i) ready_.push_back({evs[i].data.u64, evs[i].events});
    readyCount_.store(static_cast<int>(ready_.size()));
  }
  // A worker asleep in the set would not see these: wake one (one about to
  // wait sees the count instead).
  if (waiting_ > 0) {
    const uint64_t one = 1;
    (void)!::write(nudge_.get(), &one, sizeof one);
  }
}

void HttpServer::armMonitor() {
  // No lock: workers arm it often, and must not wait for it.
  if (!monitorArmed_.exchange(true)) monitorArmed_.notify_one();
}

// While no worker waits, looks every millisecond whether one became free
// meanwhile; when none has, adds one, so that a connection never waits
// behind handlers that block.
void HttpServer::monitorLoop() {
  constexpr auto kPatience = std::chrono::milliseconds(1);
  const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int strikes = 0;
  for (;;) {
    monitorArmed_.wait(false);
    if (closed_) return;
    std::this_thread::sleep_for(kPatience);
    if (closed_) return;
    // Busy workers that all run use the processors already: another one
    // would only take turns with them. One is added when some sleep in
    // their handlers while a processor is left, seen twice in a row (a
    // worker waits for the disk or a lock for a moment now and then).
    const auto noneFree = [&] {
      return waiting_ == 0 && Clock::now().time_since_epoch().count() - lastFree_ >=
                                  std::chrono::duration_cast<Clock::duration>(kPatience).count();
    };
    bool starved = false;
    if (noneFree() && connectionsWaiting()) {
      std::vector<pid_t> tids;
      {
        std::lock_guard l(mu_);
        for (const auto& w : workers_) tids.push_back(w.tid);
      }
      // A worker seen asleep may have been about to wait for connections.
      const int running = runningThreads(tids);
      starved = running < processors && noneFree();
      if (starved && ++strikes >= 2) {
        // Each sleeping worker is stood in for at once: requests that
        // arrive together (a page's saves, its assets) wait no longer.
        std::lock_guard l(mu_);
        for (int i = running; i < static_cast<int>(tids.size()) && !closed_; ++i) spawnWorkerLocked();
        strikes = 0;
      }
    }
    if (!starved) strikes = 0;
    monitorArmed_ = waiting_ == 0;
  }
}

bool HttpServer::connectionsWaiting() const {
  if (readyCount_.load(std::memory_order_relaxed) > 0) return true;
  // An epoll set is readable while it holds ready connections; polling it
  // takes none of them.
  pollfd p{epoll_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void HttpServer::sweep(Clock::rep now) {
  auto last = lastSweep_.load();
  if (now - last < std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(250)).count() ||
      !lastSweep_.compare_exchange_strong(last, now)) {
    return;
  }
  std::lock_guard lock(mu_);
  // Workers that left have nothing left to do but return.
  for (auto& w : exited_) w.thread.join();
  exited_.clear();
  for (auto& c : conns_) {
    // Shut down, not closed: the socket turns readable, and the worker that
    // takes it finds the end of the stream and closes it.
    // One still sending its answer is not idle to a shutdown, only to its
    // write deadline.
    if (c->idle && (now >= c->deadline || (shuttingDown_ && !c->sending))) ::shutdown(c->fd.get(), SHUT_RDWR);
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

HttpServer::Next HttpServer::serveRequests(Conn& c) {
  if (c.first && opts_.ownerOnly) {
    // Anyone on this machine can reach a loopback port; only this user's
    // programs (their browser among them) may talk to it.
    if (auto uid = loopbackPeerUID(c.fd.get()); uid && *uid != ::geteuid()) {
      if (onForeignPeer_) onForeignPeer_(*uid);
      return Next::Close;
    }
  }
  std::string& buf = c.buf;
  for (;;) {
    // The request that woke the connection (a shutdown closes it instead).
    if (buf.empty()) {
      if (shuttingDown_) return Next::Close;
      char chunk[16384];
      const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0) return Next::Close;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.drain = false;  // found empty: whatever comes next is reported
        return Next::Read;
      }
      if (n < 0 && errno == EINTR) {
        c.drain = true;  // nothing read: look again before letting go
        return Next::Read;
      }
      if (n < 0) return Next::Close;
      if (n == static_cast<ssize_t>(sizeof chunk)) c.drain = true;  // there may be more
      buf.append(chunk, static_cast<size_t>(n));
    }
    c.first = false;
    const auto start = Clock::now();
    const Deadline headerDeadline = start + opts_.readHeaderTimeout;
    const Deadline readDeadline = start + opts_.readTimeout;

    Request req;
    requestParser parser(req);
    parser.header_limit(static_cast<std::uint32_t>(opts_.maxHeaderBytes));
    parser.body_limit(boost::none);  // each reader sets its own limit; see bodyReader
    parser.eager(false);
    boost::beast::error_code ec;
    bool waited = false;
    while (!parser.is_header_done()) {
      if (!buf.empty()) {
        const size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
        buf.erase(0, used);
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          writePlainAndClose(c, ec == http::error::header_limit ? 431 : 400, Clock::now() + opts_.writeTimeout);
          return Next::Close;
        }
        if (parser.is_header_done()) break;
      }
      const ssize_t n = readSome(c, buf, std::min(*headerDeadline, *readDeadline));
      if (n <= 0) return Next::Close;  // closed, timed out or aborted: nothing to answer
      waited = true;
    }
    // Most heads arrive whole: the time they were taken up is the time now.
    const auto headDone = waited ? Clock::now() : start;

    req.host = req.header.Get("Host");
    const size_t q = req.target.find('?');
    req.rawPath = req.target.substr(0, q);
    req.rawQuery = q == std::string::npos ? "" : req.target.substr(q + 1);
    auto decoded = unescape(req.rawPath, false);
    if (req.rawPath.empty() || req.rawPath[0] != '/' || !decoded) {
      writePlainAndClose(c, 400, Clock::now() + opts_.writeTimeout);
      return Next::Close;
    }
    req.path = *decoded;

    bool bodyDone = false;  // the body was handed out (or failed)
    bool bodyFailed = false;
    bool continueSent = false;
    const bool expectContinue = equalFoldASCII(req.header.Get("Expect"), "100-continue");
    req.bodyReader = [&](size_t limit) -> util::Result<std::string> {
      if (bodyDone) return util::Error("http: body already read", util::ErrorKind::Invalid);
      if (parser.is_done()) {
        bodyDone = true;
        return std::move(parser.body());
      }
      if (expectContinue && !continueSent) {
        continueSent = true;
        if (!writeAll(c, "HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + opts_.writeTimeout)) {
          bodyFailed = true;
          return util::Error("http: connection lost", util::ErrorKind::Closed);
        }
      }
      const auto tooLarge = [&]() -> util::Error {
        bodyFailed = true;
        bodyDone = true;
        return util::Error("http: request body too large", util::ErrorKind::TooLarge);
      };
      if (parser.content_length() && *parser.content_length() > limit) return tooLarge();
      parser.eager(true);
      while (!parser.is_done()) {
        if (!buf.empty()) {
          const size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
          buf.erase(0, used);
          if (parser.body().size() > limit) return tooLarge();
          if (ec == http::error::need_more) {
            ec = {};
          } else if (ec) {
            bodyFailed = true;
            bodyDone = true;
            return util::Error("http: invalid body: " + ec.message(), util::ErrorKind::Invalid);
          }
          if (parser.is_done()) break;
        }
        const ssize_t n = readSome(c, buf, readDeadline);
        if (n <= 0) {
          bodyFailed = true;
          bodyDone = true;
          return util::Error(n == 0 ? "unexpected EOF" : "http: read timed out", util::ErrorKind::Closed);
        }
      }
      bodyDone = true;
      return std::move(parser.body());
    };
    req.doneWaiter = [&c](int extra, std::chrono::milliseconds d) {
      using Wake = Request::Wake;
      if (c.aborted) return Wake::Done;
      pollfd fds[3] = {{c.fd.get(), POLLRDHUP, 0}, {c.wake.get(), POLLIN, 0}, {extra, POLLIN, 0}};
      int n;
      do {
        n = ::poll(fds, 3, static_cast<int>(d.count()));
      } while (n < 0 && errno == EINTR);
      if (n < 0 || c.aborted) return Wake::Done;
      if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || (fds[1].revents & POLLIN) != 0) return Wake::Done;
      if ((fds[2].revents & POLLIN) != 0) return Wake::Ready;
      return Wake::TimedOut;
    };

    const bool closeAfter = !parser.keep_alive() || shuttingDown_;
    connWriter w(c, req.method == "HEAD", closeAfter, headDone + opts_.writeTimeout);
    try {
      handler_(w, req);
    } catch (...) {
      // A handler that throws gets no answer beyond what it sent; the
      // connection closes so the client notices.
      return Next::Close;
    }
    // Drain a body the handler left unread, so the connection can be reused.
    if (!bodyDone && !parser.is_done()) {
      auto rest = req.bodyReader(kDiscardLimit);
      if (!rest.ok()) w.Header().Set("Connection", "close");
    }
    const bool keep = w.finish() && !bodyFailed && !equalFoldASCII(w.Header().Get("Connection"), "close");
    if (!keep) {
      (void)w.completeDeferred();
      if (bodyFailed || !parser.is_done()) lingerBeforeClose(c);
      return Next::Close;
    }
    if (w.deferred()) {
      // The next request waits until the socket took the rest of this one.
      const auto d = w.deadline();
      c.deadline = (d ? *d : Clock::time_point::max()).time_since_epoch().count();
      return Next::Write;
    }
    // A client sends its next request once it has this answer: it is not
    // there yet, and looking would cost a call for nothing.
    if (buf.empty()) return Next::Read;
  }
}

HttpServer::Next HttpServer::sendRest(Conn& c) {
  if (c.aborted) return Next::Close;
  switch (sendFileRange(c.fd.get(), c.sendFd.get(), c.sendOff, c.sendEnd)) {
    case Sent::Again: return Next::Write;
    case Sent::Failed: return Next::Close;
    case Sent::All: break;
  }
  c.sendFd.reset();
  return serveRequests(c);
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
