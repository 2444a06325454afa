/*
 * Reads and writes a connection's socket with calls that do not block, sleeping only in waitFor.
 * That wait watches the socket together with the connection's wake descriptor, so another thread
 * can end it early, and it also keeps the deadline. readSome and writeAll try the system call
 * first and wait only when the socket is not ready. sendFileRange never waits: it reports Again
 * and leaves the waiting to its caller.
 */
#include "net/connection.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cassert>
#include <chrono>

#include <fmt/format.h>

namespace pageloom::net {

Wait waitFor(HttpServer::Conn& c, short events, Deadline deadline) {
  for (;;) {
    if (c.aborted) return Wait::Aborted;
    int ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Wait::TimedOut;
      // The time left was rounded down, so one is added to avoid waking early: 2.7 ms left becomes
      // a 3 ms wait. The cap keeps the value within an int; a longer deadline just goes round the
      // loop again.
      ms = static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
    }
    pollfd fds[2] = {{c.fd.get(), events, 0}, {c.wake.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Aborted;
    }
    // Checked before the socket, so an abort wins when both are ready.
    if ((fds[1].revents & POLLIN) != 0) return Wait::Aborted;
    // Errors and hang-ups count as ready too; the caller's next read or write finds out which it
    // is. A timeout goes round and is reported at the top.
    if (n > 0 && fds[0].revents != 0) return Wait::Ready;
  }
}

// Returns the bytes appended, 0 when the peer has finished sending, and -1 on an error, an abort
// or a timeout.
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

bool writeAll(HttpServer::Conn& c, std::initializer_list<std::string_view> pieces, Deadline deadline) {
  // Never more than a head, two parts and a tail.
  constexpr size_t kMaxPieces = 4;
  assert(pieces.size() <= kMaxPieces);
  iovec parts[kMaxPieces];
  size_t count = 0;
  for (const std::string_view p : pieces) {
    // Empty pieces take no slot; if all are empty, nothing is sent and the result is true.
    if (p.empty()) continue;
    if (count == kMaxPieces) return false;
    parts[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  iovec* next = parts;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::sendmsg(c.fd.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      // Steps over what was sent. With pieces of 100 and 50 bytes and n = 120, the first is done
      // and the second continues 20 bytes in, with 30 left.
      while (count > 0 && static_cast<size_t>(n) >= next->iov_len) {
        n -= static_cast<ssize_t>(next->iov_len);
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + n;
        next->iov_len -= static_cast<size_t>(n);
      }
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (waitFor(c, POLLOUT, deadline) != Wait::Ready) return false;
  }
  return true;
}

// sendfile moves `off` forward itself, so after Again the caller can repeat the call with the same
// variable and resume where it stopped.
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

// Closing a socket with unread input makes the kernel reset the connection,
// which can destroy the answer before the client reads it.
void lingerBeforeClose(HttpServer::Conn& c) {
  ::shutdown(c.fd.get(), SHUT_WR);
  // One fixed moment for all the reads: their waits share these 500 ms.
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  std::string sink;
  while (readSome(c, sink, until) > 0) sink.clear();
}

// The answer has no Content-Length, so its body ends where the connection closes; the closing is
// left to the caller.
void writePlainAndClose(HttpServer::Conn& c, int status, Deadline deadline) {
  const std::string body = fmt::format("{} {}", status, statusText(status));
  const std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status,
      statusText(status), body);
  (void)writeAll(c, msg, deadline);
}

}  // namespace pageloom::net
