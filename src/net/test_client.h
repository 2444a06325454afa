// Raw HTTP over a socket for tests: exact request bytes, one response read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http.h"
#include "util/testing.h"

namespace pageloom::net {

using namespace std::chrono_literals;
using pageloom::testing::kPatience;

// A connection to the port. With `receiveBuffer`, the socket takes at most
// about that many bytes (the kernel doubles it) before the sender stalls:
// a reader that reads nothing holds the server's writes deterministically.
inline int dial(int port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Before connecting, so that the window offered to the server is small too.
  if (receiveBuffer > 0) {
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

inline void sendAll(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

// The most a TCP socket's send buffer grows to by itself: what a server's
// socket may hold of an answer nobody reads.
inline size_t tcpSendBufferLimit() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  size_t least = 0, initial = 0, most = 4 << 20;
  in >> least >> initial >> most;
  return most;
}

// Reads one response (headers and a Content-Length or chunked body), or
// everything until the connection closes.
inline std::string readResponse(int fd, std::chrono::milliseconds wait = kPatience) {
  std::string got;
  const auto deadline = Clock::now() + wait;
  char buf[65536];
  while (Clock::now() < deadline) {
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = got.substr(0, end);
      const size_t cl = head.find("Content-Length: ");
      if (cl != std::string::npos) {
        const size_t len = std::stoul(head.substr(cl + 16));
        if (got.size() >= end + 4 + len) return got.substr(0, end + 4 + len);
      } else if (head.find("chunked") != std::string::npos) {
        if (got.size() >= 5 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0) return got;
      } else if (head.compare(8, 5, " 304 ") == 0 || head.compare(8, 5, " 204 ") == 0) {
        return got;  // no body
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}


// Reads the head of a response that has no body (the answer to HEAD), or
// everything until the connection closes.
inline std::string readHead(int fd, std::chrono::milliseconds wait = kPatience) {
  std::string got;
  const auto deadline = Clock::now() + wait;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Whether the peer ends the connection within `wait`; what arrives before
// the end is read and dropped.
inline bool endsWithin(int fd, std::chrono::milliseconds wait = kPatience) {
  const auto deadline = Clock::now() + wait;
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// A response writer that records what a handler did: the status, the
// headers, the body (and each write apart), the flushes and the write
// deadline in force at each write. Writes and flushes fail once
// `failAfter` writes were taken.
class Recorder : public ResponseWriter {
 public:
  Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view d) override {
    if (status == 0) status = 200;
    if (writes.size() >= failAfter) return false;
    body.append(d);
    writes.emplace_back(d);
    deadlines.push_back(deadline);
    return true;
  }
  bool Flush() override {
    ++flushes;
    return writes.size() < failAfter;
  }
  void SetWriteDeadline(std::optional<Clock::time_point> d) override { deadline = d; }
  int Status() const override { return status; }

  Headers header;
  int status = 0;
  std::string body;
  std::vector<std::string> writes;
  std::vector<std::optional<Clock::time_point>> deadlines;
  std::optional<Clock::time_point> deadline = Clock::now() + 60s;
  int flushes = 0;
  size_t failAfter = static_cast<size_t>(-1);
};

// Sends `request` on a new connection and returns the response.
inline std::string exchange(int port, const std::string& request, std::chrono::milliseconds wait = kPatience) {
  const int fd = dial(port);
  sendAll(fd, request);
  std::string out = readResponse(fd, wait);
  ::close(fd);
  return out;
}

// The same for a HEAD request, whose answer has no body.
inline std::string exchangeHead(int port, const std::string& request) {
  const int fd = dial(port);
  sendAll(fd, request);
  std::string out = readHead(fd);
  ::close(fd);
  return out;
}

// One event stream read the way a browser's EventSource reads it.
class EventStream {
 public:
  // `browser` adds the Sec-Fetch-Site header a page's EventSource sends;
  // `receiveBuffer` makes a tab that stalls (see dial).
  EventStream(int port, const std::string& target, const std::string& extra = "", bool browser = true,
              int receiveBuffer = 0)
      : fd_(dial(port, receiveBuffer)) {
    sendAll(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                     (browser ? "Sec-Fetch-Site: same-origin\r\n" : "") + "Accept: text/event-stream\r\n" + extra +
                     "\r\n");
    const auto until = Clock::now() + kPatience;
    while (raw_.find("\r\n\r\n") == std::string::npos && fill(until)) {
    }
    const size_t end = raw_.find("\r\n\r\n");
    head = raw_.substr(0, end);
    raw_.erase(0, end == std::string::npos ? raw_.size() : end + 4);
    status = head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
  }
  ~EventStream() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next event ("...\n\n"), or "" if none came within `wait` or the
  // stream ended (then `ended` is set).
  std::string next(std::chrono::milliseconds wait = kPatience) {
    const auto until = Clock::now() + wait;
    for (;;) {
      dechunk();
      if (const size_t end = body_.find("\n\n"); end != std::string::npos) {
        std::string ev = body_.substr(0, end + 2);
        body_.erase(0, end + 2);
        return ev;
      }
      if (ended || !fill(until)) return "";
    }
  }
  // Every event that arrives within `wait`.
  std::vector<std::string> all(std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      auto ev = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (!ev.empty()) out.push_back(ev);
    }
    return out;
  }

  int status = 0;
  std::string head;
  bool ended = false;

 private:
  bool fill(Clock::time_point until) {
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended = true;
      return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }
  void dechunk() {
    for (;;) {
      const size_t crlf = raw_.find("\r\n");
      if (crlf == std::string::npos) return;
      const size_t len = std::stoul(raw_.substr(0, crlf), nullptr, 16);
      if (len == 0) {
        ended = true;
        return;
      }
      if (raw_.size() < crlf + 2 + len + 2) return;
      body_ += raw_.substr(crlf + 2, len);
      raw_.erase(0, crlf + 2 + len + 2);
    }
  }

  int fd_;
  std::string raw_;
  std::string body_;
};

}  // namespace pageloom::net
