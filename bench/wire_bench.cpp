// Wire on the real application: the time from a page's request POST until
// its event stream receives the "wire/done" frame, with `pageloom wire serve`
// running `cat` for the request, against the unavoidable work measured in the
// same run: one plain POST round trip on the same server, plus spawning
// `cat`, feeding it the request frame, reading its echo and reaping it.
//
// usage: wire_bench PAGELOOM_BINARY [TMPDIR]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "platform/process.h"
#include "bench_util.h"
#include "real_app.h"

using namespace pageloom;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "wire_bench: %s\n", why.c_str());
  std::exit(1);
}

// Reads an event stream on its own thread; waitFor blocks until the text
// seen so far contains a needle.
class streamWatcher {
 public:
  explicit streamWatcher(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~streamWatcher() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  void waitFor(const std::string& needle) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return text_.find(needle, from_) != std::string::npos || closed_; });
    if (closed_) die("the page's stream ended");
    from_ = text_.find(needle, from_) + needle.size();
  }

 private:
  void run() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      std::lock_guard lock(mu_);
      if (n <= 0) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      text_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }
  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  size_t from_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

// Spawns cat, writes `input`, reads the echo to its end and reaps it.
void spawnCat(const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  platform::SpawnOptions o;
  o.stdinFd = in[0];
  o.stdoutFd = out[1];
  o.newProcessGroup = true;
  auto p = platform::Process::Spawn({"cat"}, o);
  ::close(in[0]);
  ::close(out[1]);
  if (!p.ok()) die(p.error().message());
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) die("write to cat");
  ::close(in[1]);
  char buf[4096];
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  p->reap();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: wire_bench PAGELOOM_BINARY [TMPDIR]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string binary = argv[1];
  const std::string base = argc > 2 ? argv[2] : "/tmp";
  constexpr int kRuns = 200;

  bench::RealApp app(binary, base);
  const std::string url = app.open("notes/wire.html", "<!DOCTYPE html>\n<html><body><p>build</p></body></html>\n");
  const int port = bench::portOf(url);
  const std::string file = app.home() + "/notes/wire.html";
  const auto post = [&](int conn, const std::string& body) {
    bench::sendAll(conn, bench::fetchPostHead(url, "/_/wire/send", "application/json") + "Page-URL: " + url +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return bench::readResponse(conn);
  };
  const auto requestBody = [](const std::string& id) {
    return "{\"type\":\"wire/request\",\"id\":\"" + id + "\",\"payload\":{\"target\":\"all\"}}";
  };

  // The reference, part one: a plain POST round trip on the same server (a
  // frame nobody is subscribed to yet).
  const int conn = bench::dial(port);
  std::vector<double> postTimes, spawnTimes, product;
  for (int run = -5; run < kRuns; ++run) {
    const auto start = Clock::now();
    const std::string answer = post(conn, requestBody("ping" + std::to_string(run)));
    if (answer.find("\"ok\":true") == std::string::npos) die("post failed: " + answer.substr(0, 200));
    if (run >= 0) postTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // Part two: the command's own cost.
  const std::string frame =
      "{\"v\":1,\"type\":\"wire/request\",\"id\":\"spawn\",\"from\":\"page\",\"file\":\"" + file +
      "\",\"payload\":{\"target\":\"all\"}}";
  for (int run = -5; run < kRuns; ++run) {
    const auto start = Clock::now();
    spawnCat(frame);
    if (run >= 0) spawnTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }

  // wire serve with cat as the handler's command.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) die("pipe");
  platform::SpawnOptions so;
  so.env = {"HOME=" + app.home(), "XDG_CONFIG_HOME="};
  so.stderrFd = errPipe[1];
  auto serve = platform::Process::Spawn({binary, "wire", "serve", file, "--", "cat"}, so);
  ::close(errPipe[1]);
  if (!serve.ok()) die(serve.error().message());
  {
    std::string err;
    char buf[4096];
    while (err.find("[wire] attached as handler") == std::string::npos) {
      const ssize_t n = ::read(errPipe[0], buf, sizeof buf);
      if (n <= 0) die("wire serve did not attach: " + err);
      err.append(buf, static_cast<size_t>(n));
    }
  }
  // serve's standard error is drained so that it never blocks.
  std::thread drain([fd = errPipe[0]] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });

  const int streamFd = bench::dial(port);
  bench::sendAll(streamFd, bench::eventSourceHead(url, "/_/wire/subscribe?page-url=" + net::escapePath(url)));
  {
    streamWatcher page(streamFd);
    page.waitFor("\r\n\r\n");
    for (int run = -5; run < kRuns; ++run) {
      const std::string id = "r" + std::to_string(run + 5);
      const auto start = Clock::now();
      const std::string answer = post(conn, requestBody(id));
      if (answer.find("\"delivered\":1") == std::string::npos) die("request not delivered: " + answer.substr(0, 200));
      page.waitFor("\"type\":\"wire/done\",\"id\":\"" + id + "\"");
      if (run >= 0) product.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  ::close(conn);
  serve->signal(SIGTERM);
  serve->reap();
  drain.join();
  app.stop();

  std::vector<double> reference;
  for (int i = 0; i < kRuns; ++i) reference.push_back(postTimes[i] + spawnTimes[i]);
  std::printf("page request -> wire serve running cat -> done frame on the page's stream, %d runs\n", kRuns);
  std::printf("  reference parts: POST round trip median %.3f ms, spawn+reap cat median %.3f ms\n",
              percentile(postTimes, 0.5) * 1e3, percentile(spawnTimes, 0.5) * 1e3);
  bench::report("request -> done (median)", percentile(product, 0.5), percentile(reference, 0.5),
                "POST + spawn cat (median)", 2.0);
  bench::report("request -> done (p99)", percentile(product, 0.99), percentile(reference, 0.99),
                "POST + spawn cat (p99)", 3.0);
  return 0;
}
