// Live sync on the real application: the time from a tab's relay POST of a
// 1 MB page until each of 8 open event streams of the file has read the
// whole frame, against the floor of that work measured in the same run:
// the same request received on one loopback socket, then the same frame
// bytes written to 8 connected loopback sockets and read on their other
// ends. Both sides are driven by one epoll loop on one thread, and their
// rounds take turns.
//
// usage: livesync_bench PAGELOOM_BINARY [TMPDIR]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "net/http.h"
#include "real_app.h"
#include "util/json_writer.h"

using namespace pageloom;

namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The sockets of one round, driven from this thread by one epoll loop:
// bytes to send on some, bytes to take on others until each reader has
// what it waits for.
class socketRound {
 public:
  // Told each piece read; true once the reader has what it waits for.
  using Enough = std::function<bool(std::string_view)>;

  socketRound() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (ep_ < 0) fail("epoll_create1");
  }
  ~socketRound() { ::close(ep_); }

  void send(int fd, std::string_view bytes) {
    auto& s = states_[fd];
    s.out = bytes;
    flush(fd, s);
    update(fd, s);
  }
  // `then` runs once the reader has what it waits for.
  void receive(int fd, Enough enough, std::function<void()> then = {}) {
    auto& s = states_[fd];
    s.enough = std::move(enough);
    s.then = std::move(then);
    ++waiting_;
    update(fd, s);
  }
  void run() {
    epoll_event events[32];
    while (waiting_ > 0) {
      const int n = ::epoll_wait(ep_, events, 32, 30'000);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("relay round: nothing happened for 30 s");
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        auto& s = states_[fd];
        if ((events[i].events & EPOLLOUT) != 0) flush(fd, s);
        if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && s.enough) take(fd, s);
        update(fd, s);
      }
    }
    for (auto& [fd, s] : states_) {
      if (s.registered) ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    }
  }

 private:
  struct state {
    std::string_view out;
    Enough enough;
    std::function<void()> then;
    bool registered = false;
    uint32_t events = 0;
  };

  void flush(int fd, state& s) {
    while (!s.out.empty()) {
      const ssize_t n = ::send(fd, s.out.data(), s.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        s.out.remove_prefix(static_cast<size_t>(n));
      } else if (errno == EAGAIN) {
        return;
      } else {
        fail("send");
      }
    }
  }
  void take(int fd, state& s) {
    for (;;) {
      const ssize_t n = ::recv(fd, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n == 0) fail("a stream ended");
      if (n < 0) {
        if (errno == EAGAIN) return;
        fail("recv");
      }
      if (s.enough(std::string_view(buf_, static_cast<size_t>(n)))) {
        s.enough = nullptr;
        --waiting_;
        if (s.then) s.then();
        return;
      }
    }
  }
  void update(int fd, state& s) {
    const uint32_t want = (s.out.empty() ? 0u : uint32_t{EPOLLOUT}) | (s.enough ? uint32_t{EPOLLIN} : 0u);
    if (want == s.events && s.registered) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = fd;
    if (::epoll_ctl(ep_, s.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl");
    s.registered = true;
    s.events = want;
  }

  const int ep_;
  std::unordered_map<int, state> states_;
  int waiting_ = 0;
  char buf_[1 << 18];
};

// Counts the event-stream frames read on one stream (each ends with a
// blank line) across rounds.
struct frameCount {
  int frames = 0;
  char prev = 0;
  socketRound::Enough until(int n) {
    return [this, n](std::string_view piece) {
      if (piece.empty()) return frames >= n;
      if (prev == '\n' && piece[0] == '\n') ++frames;
      for (size_t at = piece.find("\n\n"); at != std::string_view::npos; at = piece.find("\n\n", at + 1)) ++frames;
      prev = piece.back();
      return frames >= n;
    };
  }
};

socketRound::Enough bytes(size_t n) {
  return [n, got = size_t{0}](std::string_view piece) mutable { return (got += piece.size()) >= n; };
}

// A connected pair of loopback TCP sockets.
std::pair<int, int> loopbackPair() {
  const int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(ln, 8);
  socklen_t len = sizeof addr;
  ::getsockname(ln, reinterpret_cast<sockaddr*>(&addr), &len);
  const int client = bench::dial(ntohs(addr.sin_port));
  const int server = ::accept(ln, nullptr, nullptr);
  ::close(ln);
  return {client, server};
}

// `s` as a JSON string, escaped as the application escapes it.
std::string jsonString(std::string_view s) {
  std::string out;
  util::appendJsonString(out, s, /*escapeHTML=*/false);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: livesync_bench PAGELOOM_BINARY [TMPDIR]\n");
    return 2;
  }
  const std::string base = argc > 2 ? argv[2] : "/tmp";
  constexpr int kStreams = 8;
  constexpr int kRounds = 60;
  constexpr int kWarmUp = 3;

  // A 1 MB page of ordinary markup: quotes and line breaks to escape.
  std::string html = "<!DOCTYPE html>\n<html><head><title>Notes</title></head><body>\n";
  while (html.size() < 1024 * 1024) {
    html += "<p class=\"note\" data-n=\"" + std::to_string(html.size()) + "\">Meeting notes &amp; ideas, caf\u00e9</p>\n";
  }
  html += "</body></html>\n";

  bench::RealApp app(argv[1], base);
  const std::string url = app.open("notes/live.html", html);
  const int port = bench::portOf(url);
  {
    const int c = bench::dial(port);
    bench::sendAll(c, bench::navigationHead(url));
    (void)bench::readResponse(c);
    ::close(c);
  }

  // The tab's 8 streams, each past its head and cursor frame.
  std::vector<int> streams;
  std::vector<frameCount> seen(kStreams);
  const std::string target = "/_/live-sync/stream?page-url=" + net::escapePath(url) + "&lane=live&resume-id=bench";
  {
    socketRound opening;
    for (int i = 0; i < kStreams; ++i) {
      streams.push_back(bench::dial(port));
      bench::sendAll(streams.back(), bench::eventSourceHead(url, target + std::to_string(i)));
      opening.receive(streams.back(), seen[i].until(1));
    }
    opening.run();
  }

  const std::string body = "{\"html\":" + jsonString(html) + ",\"sender\":\"tab-bench\"}";
  const std::string request = bench::fetchPostHead(url, "/_/live-sync/save", "application/json") +
                              "Page-URL: " + url + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body;
  const int conn = bench::dial(port);
  int expected = 1;
  const auto relay = [&] {
    ++expected;
    std::string answer;
    socketRound round;
    round.send(conn, request);
    round.receive(conn, [&](std::string_view piece) {
      answer += piece;
      return answer.find("\r\n\r\n") != std::string::npos && answer.back() == '}';
    });
    for (int i = 0; i < kStreams; ++i) round.receive(streams[i], seen[i].until(expected));
    round.run();
    if (answer.find("{\"ok\":true}") == std::string::npos) {
      std::fprintf(stderr, "relay failed: %.200s\n", answer.c_str());
      std::exit(1);
    }
  };

  // The frame the streams read (the server's chunk framing around it is
  // left out: it is a few bytes).
  const std::string frame = "id: 1000\ndata: {\"html\":" + jsonString(html) + ",\"sender\":\"tab-bench\",\"seq\":1000}\n\n";
  auto [in, out] = loopbackPair();
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < kStreams; ++i) pairs.push_back(loopbackPair());
  const auto floor = [&] {
    socketRound round;
    round.send(in, request);
    round.receive(out, bytes(request.size()), [&] {
      for (const auto& [w, r] : pairs) round.send(w, frame);
    });
    for (const auto& [w, r] : pairs) round.receive(r, bytes(frame.size()));
    round.run();
  };

  std::vector<double> product, reference;
  for (int i = -kWarmUp; i < kRounds; ++i) {
    const double p = bench::timeOf(relay);
    const double r = bench::timeOf(floor);
    if (i < 0) continue;
    product.push_back(p);
    reference.push_back(r);
  }
  ::close(conn);
  for (int fd : streams) ::close(fd);
  for (const auto& [w, r] : pairs) {
    ::close(w);
    ::close(r);
  }
  ::close(in);
  ::close(out);
  app.stop();

  std::printf("relay of a %zu-byte page to %d streams of the real application, %d rounds taking turns\n",
              html.size(), kStreams, kRounds);
  bench::reportRounds("relay -> 8 streams read it", product, "recv + 8 sockets, 1 loop", reference, 1.5);
  return 0;
}
