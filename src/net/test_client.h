// Raw HTTP over a socket for tests: exact request bytes, one response read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "net/http.h"

namespace pageloom::net {

using namespace std::chrono_literals;

inline int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

inline void sendAll(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

// Reads one response (headers and a Content-Length or chunked body), or
// everything until the connection closes.
inline std::string readResponse(int fd, std::chrono::milliseconds wait = 5000ms) {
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
      } else if (head.find(" 304 ") != std::string::npos) {
        return got;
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


// Sends `request` on a new connection and returns the response.
inline std::string exchange(int port, const std::string& request, std::chrono::milliseconds wait = 5000ms) {
  const int fd = dial(port);
  sendAll(fd, request);
  std::string out = readResponse(fd, wait);
  ::close(fd);
  return out;
}

}  // namespace pageloom::net
