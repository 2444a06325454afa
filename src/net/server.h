// A loopback HTTP/1.1 server over an already bound listener: one accept
// thread, one thread per connection, requests parsed with Beast's parser,
// keep-alive, and exact time-outs enforced with poll() deadlines.
//
// Thread-safety: Serve runs on the caller's thread; Shutdown and Close may be
// called from any thread, once Serve has started or before. Every connection
// thread is owned by the server and joined before Shutdown/Close return.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "net/http.h"
#include "util/error.h"
#include "util/fs.h"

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
  void serveConn(Conn& c);
  void reapLocked();

  Handler handler_;
  ServerOptions opts_;
  std::function<void()> onAccept_;
  std::function<void(uid_t)> onForeignPeer_;

  std::mutex mu_;  // guards conns_, serving_, shuttingDown_
  std::condition_variable idleCv_;
  std::list<std::unique_ptr<Conn>> conns_;
  bool shuttingDown_ = false;
  util::UniqueFd stop_;  // eventfd: stops the accept loop
  util::UniqueFd ended_;  // eventfd: a connection ended and waits to be joined
  std::atomic<bool> closed_{false};
};

// A TCP socket bound to 127.0.0.1:port (0: any free port) and listening.
struct Listener {
  util::UniqueFd fd;
  int port = 0;
};
util::Result<Listener> listenLoopback(int port);

}  // namespace pageloom::net
