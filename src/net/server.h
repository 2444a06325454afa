// A loopback HTTP/1.1 server over an already bound listener: one accept
// thread and a pool of workers. Every connection sits in one edge-triggered
// epoll set from its accept to its end; a worker takes a connection whose
// request has arrived and serves it to the end on its own thread, and news
// of a connection being served is left for the worker serving it. A worker
// takes several events from the set at once and shares the ones it does not
// serve itself with the other workers. A handler may
// block: when no worker has been free for a millisecond while requests
// wait and a processor is left, a monitor adds one. Requests are parsed with
// Beast's parser, with keep-alive and the time-outs enforced with poll()
// deadlines while a request is served (to the quarter second while idle).
//
// The pieces: server.cpp accepts and shuts down, worker_pool.cpp holds the
// workers and the epoll set, request_loop.cpp serves a connection's requests
// through the parser adapter (request_parser.h) and the response writer
// (response_writer.h), and connection.h does the socket I/O with deadlines.
//
// Thread-safety: Serve runs on the caller's thread; Shutdown and Close may be
// called from any thread, once Serve has started or before. Every worker is
// owned by the server and joined before Close returns.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/http.h"
#include "util/error.h"
#include "util/fs.h"

struct epoll_event;

namespace pageloom::net {

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{10'000};
  std::chrono::milliseconds readTimeout{60'000};
  std::chrono::milliseconds writeTimeout{60'000};
  std::chrono::milliseconds idleTimeout{120'000};
  size_t maxHeaderBytes = 1 << 20;
  // Connections whose peer socket belongs to another local user are closed
  // before anything is read from them.
  bool ownerOnly = true;
  // Runs on a worker each time it is about to wait for connections, for
  // work put off until then (the request log's queued lines).
  std::function<void()> beforeWait;
};

class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections on `listenFd` (bound and listening; the server does
  // not close it) until Shutdown or Close. Returns no error after those;
  // any other accept failure is returned.
  util::Status Serve(int listenFd);

  // Stops accepting, closes idle connections and waits for active requests
  // until `deadline`; then an error "context deadline exceeded" if some are
  // still running (they keep running until Close).
  util::Status Shutdown(Clock::time_point deadline);
  // Closes every connection at once and waits for their threads.
  void Close();
  // Runs on the accept thread after each accepted connection, before it is
  // served. Set before Serve.
  void setOnAccept(std::function<void()> fn) { onAccept_ = std::move(fn); }
  // Runs on the connection's thread when a connection of another user is
  // refused (with that user's uid). Set before Serve.
  void setOnForeignPeer(std::function<void(uid_t)> fn) { onForeignPeer_ = std::move(fn); }

  struct Conn;

 private:
  // Where the epoll set finds a connection. A slot outlives its connections:
  // an event taken for a connection that ended meanwhile finds another
  // generation there and is dropped.
  struct Slot {
    std::atomic<uint64_t> state{0};  // generation << 2 | kPending | kBusy
    Conn* conn = nullptr;            // set while a connection of this generation lives
  };
  static constexpr size_t kSlotChunk = 1024;
  static constexpr size_t kSlotChunks = 1024;
  Slot& slotAt(uint32_t index) const { return slotChunks_[index / kSlotChunk].load(std::memory_order_acquire)[index % kSlotChunk]; }
  // A free slot for a new connection, under mu_; false when there is none.
  bool takeSlotLocked(uint32_t& index);
  // Ends the connection in `slot` (its descriptor closes, which takes it out
  // of the epoll set) and frees the slot for the next generation; under mu_.
  void retireLocked(Slot& slot, Conn& c);
  // Takes `c` to serve it, or leaves the news to the worker serving it (or
  // drops it, when the connection ended); true when taken.
  static bool claim(Slot& s, uint32_t generation);
  // Lets go of a connection waiting for more; false when news came while
  // it was served, and it is to be served again.
  static bool release(Slot& s);

  // What a connection waits for after a worker is done with it.
  enum class Next { Close, Read, Write };
  // Serves the requests that have arrived on `c`, one after the other: Read
  // when the connection stays open to wait for its next request, Write when
  // the end of an answer waits for room in the socket.
  Next serveRequests(Conn& c);
  // Serves the request at the front of `c`'s bytes: what the connection
  // waits for next, or nullopt when the next request is already there.
  std::optional<Next> serveOne(Conn& c);
  // Sends more of the file answer `c` holds; when it is all sent, goes on
  // with the requests.
  Next sendRest(Conn& c);
  struct Worker {
    std::thread thread;
    pid_t tid = 0;  // its thread id, for its state in /proc
  };
  void workerLoop(std::list<Worker>::iterator self);
  void spawnWorkerLocked();
  // Whether a connection with a request waits for a worker.
  bool connectionsWaiting() const;
  // Ends idle connections past their deadline (or all of them while shutting
  // down), at most every 250 ms; `now` is the steady clock's time.
  void sweep(Clock::rep now);
  // News another worker took from the set, first come first served.
  struct News {
    uint64_t key = 0;     // slot << 32 | generation
    uint32_t events = 0;  // as epoll reported them
  };
  bool takeReady(News& news);
  void shareReady(const epoll_event* evs, int n);
  // What a worker found waiting in the set: news of a connection, nothing
  // (it looks again), nothing for long while enough others wait (it leaves),
  // or the server closing.
  struct Taken {
    enum class Kind { News, Nothing, Idle, Quit } kind;
    News news;
    int othersWaiting = 0;  // workers still waiting when this one woke
  };
  Taken waitForNews();
  // Claims the connection the news is about and serves it until it waits
  // again or ends.
  void serveNews(const News& news, int othersWaiting);
  // Serves the claimed connection until it waits for more (true: released
  // to the set) or is to close (false).
  bool serveClaimed(Conn& c, Slot& slot, uint64_t key);
  // The epoll events that tell the workers to leave, and to look for news.
  static constexpr uint64_t kQuitEvent = ~uint64_t{0};
  static constexpr uint64_t kNudgeEvent = ~uint64_t{0} - 1;
  void armMonitor();
  void monitorLoop();

  Handler handler_;
  ServerOptions opts_;
  std::function<void()> onAccept_;
  std::function<void(uid_t)> onForeignPeer_;

  std::mutex mu_;  // guards conns_, workers_, exited_
  std::condition_variable idleCv_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::array<std::atomic<Slot*>, kSlotChunks> slotChunks_{};
  std::vector<std::unique_ptr<Slot[]>> ownedSlots_;
  std::vector<uint32_t> freeSlots_;
  uint32_t slotCount_ = 0;
  std::list<Worker> workers_;
  std::list<Worker> exited_;  // workers that left after idling, to be joined
  std::atomic<int> waiting_{0};  // workers waiting for a connection with a request
  const int baseWorkers_;         // as many as processors, at least two
  std::atomic<int> workerCount_{0};
  std::atomic<bool> shuttingDown_{false};
  std::atomic<Clock::rep> lastSweep_{0};
  util::UniqueFd stop_;   // eventfd: stops the accept loop
  util::UniqueFd quit_;   // eventfd: stops the workers
  util::UniqueFd nudge_;  // eventfd: news waits in ready_
  util::UniqueFd epoll_;  // every open connection
  std::atomic<bool> closed_{false};

  std::mutex readyMu_;
  std::deque<News> ready_;  // news of connections, taken from the set but not yet claimed
  std::atomic<int> readyCount_{0};
  std::atomic<Clock::rep> lastFree_{0};  // when a worker last finished with a connection
  std::atomic<bool> monitorArmed_{false};  // no worker waits: the monitor watches
  std::thread monitor_;
};

// A TCP socket bound to 127.0.0.1:port (0: any free port) and listening.
struct Listener {
  util::UniqueFd fd;
  int port = 0;
};
util::Result<Listener> listenLoopback(int port);

}  // namespace pageloom::net
