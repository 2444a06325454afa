// Live sync on the real application: the time from a tab's relay POST of a
// 1 MB page until 8 open event streams of the file have received it, against
// the raw work measured in the same run: receiving the same request over one
// loopback socket, then writing the frame the streams got to 8 loopback
// sockets with 8 readers.
//
// usage: livesync_bench PAGELOOM_BINARY [TMPDIR]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "net/http.h"
#include "real_app.h"

using namespace pageloom;
using Clock = std::chrono::steady_clock;

namespace {

// Reads a socket on its own thread and counts the event-stream frames that
// arrived (each ends with a blank line), remembering the last one's bytes.
class frameReader {
 public:
  explicit frameReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~frameReader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int count() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits until at least `n` frames arrived.
  void waitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return frames_ >= n || closed_; });
  }
  std::string lastFrame() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void run() {
    std::string buf(1 << 20, '\0');
    std::string current;
    char prev = 0;
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      int ended = 0;
      size_t from = 0;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buf[static_cast<size_t>(i)];
        if (c == '\n' && prev == '\n') {
          ++ended;
          current.append(buf, from, static_cast<size_t>(i) + 1 - from);
          from = static_cast<size_t>(i) + 1;
          std::lock_guard lock(mu_);
          last_.swap(current);
          current.clear();
        }
        prev = c;
      }
      current.append(buf, from, static_cast<size_t>(n) - from);
      if (ended > 0) {
        std::lock_guard lock(mu_);
        frames_ += ended;
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  int frames_ = 0;
  bool closed_ = false;
  std::string last_;
  std::thread thread_;
};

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

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: livesync_bench PAGELOOM_BINARY [TMPDIR]\n");
    return 2;
  }
  const std::string base = argc > 2 ? argv[2] : "/tmp";
  constexpr int kStreams = 8;
  constexpr int kRuns = 40;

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

  std::vector<std::unique_ptr<frameReader>> streams;
  const std::string target = "/_/live-sync/stream?page-url=" + net::escapePath(url) + "&lane=live&resume-id=bench";
  for (int i = 0; i < kStreams; ++i) {
    const int fd = bench::dial(port);
    bench::sendAll(fd, bench::eventSourceHead(url, target + std::to_string(i)));
    streams.push_back(std::make_unique<frameReader>(fd));
  }
  for (auto& s : streams) s->waitFor(1);  // the cursor frame

  std::string body = "{\"html\":\"";
  for (const char c : html) {
    if (c == '"' || c == '\\') body += '\\';
    if (c == '\n') {
      body += "\\n";
      continue;
    }
    body += c;
  }
  body += "\",\"sender\":\"tab-bench\"}";
  const std::string request = bench::fetchPostHead(url, "/_/live-sync/save", "application/json") +
                              "Page-URL: " + url + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body;
  const int conn = bench::dial(port);
  int expected = 1;
  std::vector<double> product;
  for (int run = -3; run < kRuns; ++run) {  // three warm-up runs
    ++expected;
    const auto start = Clock::now();
    bench::sendAll(conn, request);
    const std::string answer = bench::readResponse(conn);
    for (auto& s : streams) s->waitFor(expected);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (answer.find("{\"ok\":true}") == std::string::npos) {
      std::fprintf(stderr, "relay failed: %.200s\n", answer.c_str());
      return 1;
    }
    if (run >= 0) product.push_back(took);
  }
  const std::string frame = streams[0]->lastFrame();
  ::close(conn);
  streams.clear();
  app.stop();

  // The raw work: the request received over one socket, then the frame
  // written to 8 sockets whose readers take it as the streams did.
  auto [in, out] = loopbackPair();
  std::vector<int> writers;
  std::vector<std::unique_ptr<frameReader>> readers;
  for (int i = 0; i < kStreams; ++i) {
    auto [w, r] = loopbackPair();
    writers.push_back(w);
    readers.push_back(std::make_unique<frameReader>(r));
  }
  std::vector<double> raw;
  std::string sink(request.size(), '\0');
  for (int run = -3; run < kRuns; ++run) {
    const auto start = Clock::now();
    std::thread sender([&, in = in] { bench::sendAll(in, request); });
    size_t got = 0;
    while (got < request.size()) {
      const ssize_t n = ::recv(out, sink.data() + got, request.size() - got, 0);
      if (n <= 0) return 1;
      got += static_cast<size_t>(n);
    }
    sender.join();
    for (int w : writers) bench::sendAll(w, frame);
    for (auto& r : readers) r->waitFor(run + 4);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (run >= 0) raw.push_back(took);
  }
  for (int w : writers) ::close(w);
  ::close(in);
  ::close(out);

  std::printf("relay of a %zu-byte page to %d streams of the real application, %d runs\n", html.size(), kStreams,
              kRuns);
  bench::report("relay -> 8 streams (median)", percentile(product, 0.5), percentile(raw, 0.5),
                "recv + 8 frame writes (median)", 2.0);
  bench::report("relay -> 8 streams (p90)", percentile(product, 0.9), percentile(raw, 0.9),
                "recv + 8 frame writes (p90)", 2.0);
  return 0;
}
