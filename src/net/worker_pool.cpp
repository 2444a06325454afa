// The epoll worker pool: workers wait together for news of a connection;
// the one that takes it serves it to the end (handlers may block), then lets
// go of it. News of a connection being served (its next request, room in its
// socket) is left in its slot, and the worker serving it looks again before
// letting go: the set reports each arrival once. A worker that finishes finds
// the next ready connection without sleeping when there is one. When no
// worker has been free for a moment because their handlers sleep, the
// monitor adds workers; those leave again once one is free.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "net/connection.h"
#include "net/server.h"

namespace pageloom::net {
namespace {

constexpr uint64_t kBusy = 1;     // a worker serves the connection
constexpr uint64_t kPending = 2;  // something happened on it meanwhile
// Events taken from the set at once.
constexpr int kBatch = 8;
// Workers beyond these, waiting with nothing to do, leave.
constexpr int kSpareWorkers = 4;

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

void HttpServer::workerLoop(std::list<Worker>::iterator self) {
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
    Taken taken{Taken::Kind::News, {}, waiting_};
    if (takeReady(taken.news)) {
      sweep(free);
    } else {
      taken = waitForNews();
    }
    switch (taken.kind) {
      case Taken::Kind::Quit:
        return;
      case Taken::Kind::Idle:
        --workerCount_;
        return leave();
      case Taken::Kind::Nothing:
        continue;
      case Taken::Kind::News:
        serveNews(taken.news, taken.othersWaiting);
        break;
    }
  }
}

HttpServer::Taken HttpServer::waitForNews() {
  if (opts_.beforeWait) opts_.beforeWait();
  ++waiting_;
  // News shared just before this worker counted itself as waiting came
  // with no wake-up: it is seen here.
  if (readyCount_ > 0) {
    --waiting_;
    return {Taken::Kind::Nothing, {}, 0};
  }
  epoll_event evs[kBatch];
  const int n = ::epoll_wait(epoll_.get(), evs, kBatch, 250);
  const int othersWaiting = --waiting_;
  if (closed_) return {Taken::Kind::Quit, {}, othersWaiting};
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.u64 == kQuitEvent) return {Taken::Kind::Quit, {}, othersWaiting};
    if (evs[i].data.u64 != kNudgeEvent) evs[kept++] = evs[i];
  }
  sweep(Clock::now().time_since_epoch().count());
  if (kept == 0) {
    const bool idle = n == 0 && othersWaiting >= kSpareWorkers;
    return {idle ? Taken::Kind::Idle : Taken::Kind::Nothing, {}, othersWaiting};
  }
  if (kept > 1) shareReady(evs + 1, kept - 1);
  return {Taken::Kind::News, {evs[0].data.u64, evs[0].events}, othersWaiting};
}

void HttpServer::serveNews(const News& news, int othersWaiting) {
  Slot& slot = slotAt(static_cast<uint32_t>(news.key >> 32));
  if (!claim(slot, static_cast<uint32_t>(news.key))) return;
  Conn& c = *slot.conn;
  c.idle = false;
  // The client's end of the stream may wait behind bytes a read is about
  // to take; no event will tell of it again.
  if ((news.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) c.drain = true;
  if (othersWaiting == 0) armMonitor();
  if (serveClaimed(c, slot, news.key)) return;
  // Closing the descriptor takes it out of the epoll set; events already
  // taken for it find the next generation in its slot.
  std::lock_guard lock(mu_);
  retireLocked(slot, c);
}

bool HttpServer::serveClaimed(Conn& c, Slot& slot, uint64_t key) {
  for (;;) {
    Next next = Next::Close;
    if (!c.aborted) next = c.sending ? sendRest(c) : serveRequests(c);
    if (next == Next::Close || closed_ || c.aborted) return false;
    c.sending = next == Next::Write;
    // Bytes (or the end) may be left that the set will not report: read
    // until the socket is found empty before letting go.
    if (!c.sending && c.drain) continue;
    if (c.sending && !c.watchesOut) {
      // Room in the socket is news only while the end of a file waits for it.
      epoll_event out{};
      out.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      out.data.u64 = key;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &out) != 0) return false;
      c.watchesOut = true;
    }
    if (!c.sending) c.deadline = (Clock::now() + opts_.idleTimeout).time_since_epoch().count();
    c.idle = true;
    // A shutdown that began meanwhile either sees this connection idle or
    // is seen here.
    if (shuttingDown_ && !c.sending) return false;
    if (release(slot)) return true;
    // What came meanwhile may be bytes, or the end, behind what is read next.
    c.idle = false;
    c.drain = true;
  }
}

void HttpServer::retireLocked(Slot& slot, Conn& c) {
  slot.conn = nullptr;
  slot.state.store(((slot.state.load() >> 2) + 1) << 2, std::memory_order_release);
  freeSlots_.push_back(c.slot);
  conns_.erase(c.self);
  idleCv_.notify_all();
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
    // The store at the end of a round may undo Close's arming; closed_ is
    // set before that arming, so it is seen here then.
    while (!monitorArmed_) {
      if (closed_) return;
      monitorArmed_.wait(false);
    }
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

}  // namespace pageloom::net
