// One connection of the HTTP server and its socket I/O. The socket never
// blocks: every wait is a poll() with the deadline in force, and ends early
// when the connection is aborted. Internal to the server (server.cpp,
// worker_pool.cpp, request_loop.cpp, response_writer.cpp).
//
// Thread-safety: the atomics may be touched by any thread; the rest belongs
// to the worker serving the connection (or to the server's mu_ where noted).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/server.h"
#include "util/fs.h"

namespace pageloom::net {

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

enum class Wait { Ready, TimedOut, Aborted };
// Waits for `events` on the socket until `deadline` (nullopt: no limit).
Wait waitFor(HttpServer::Conn& c, short events, Deadline deadline);

// >0 bytes read, 0 end of stream, -1 failure, time-out or abort. Reads
// first and waits only when nothing has arrived yet.
ssize_t readSome(HttpServer::Conn& c, std::string& into, Deadline deadline);

// Writes the pieces in order, gathered into as few system calls as the
// socket allows, without copying them.
bool writeAll(HttpServer::Conn& c, std::initializer_list<std::string_view> pieces, Deadline deadline);
// Writes `head` then `body` in one go.
inline bool writeAll(HttpServer::Conn& c, std::string_view head, std::string_view body, Deadline deadline) {
  return writeAll(c, {head, body}, deadline);
}
inline bool writeAll(HttpServer::Conn& c, std::string_view data, Deadline deadline) {
  return writeAll(c, {data}, deadline);
}

enum class Sent { All, Again, Failed };
// Sends [off, end) of the file `from` to the socket `to` until done or the
// socket is full; `off` moves on with what was sent.
Sent sendFileRange(int to, int from, off_t& off, off_t end);

// Half-closes and reads away what the client still sends, for a short
// while, so that closing does not reset the connection under its answer.
void lingerBeforeClose(HttpServer::Conn& c);
// A plain "STATUS Reason" answer with Connection: close.
void writePlainAndClose(HttpServer::Conn& c, int status, Deadline deadline);

}  // namespace pageloom::net
