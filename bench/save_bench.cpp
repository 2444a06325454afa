// End-to-end latency of saving a 100 KB page over HTTP, against the raw cost
// of the flushes a save must do: the new version and the page itself, each
// written, flushed and linked or renamed into its folder, and both folders
// flushed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_util.h"
#include "net/http_client.h"
#include "server/server.h"
#include "util/fs.h"

using namespace pageloom;

namespace {

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One response with a Content-Length body.
std::string readResponse(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < end && got.size() >= end + 4 + std::stoul(got.substr(cl + 16))) return got;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

void rawWrite(const std::string& dir, const std::string& name, const std::string& data, bool link) {
  const std::string tmp = dir + "/.raw-tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  (void)util::writeAll(fd, data);
  ::fsync(fd);
  ::close(fd);
  if (link) {
    ::link(tmp.c_str(), (dir + "/" + name).c_str());
    ::unlink(tmp.c_str());
  } else {
    ::rename(tmp.c_str(), (dir + "/" + name).c_str());
  }
  (void)util::syncDir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/tmp";
  std::string templ = base + "/pageloom-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return 1;
  const std::string home = templ + "/home";
  (void)util::makeDirAll(home + "/notes", 0755);
  std::string page = "<!DOCTYPE html><html><body>" + std::string(100 * 1024, 'x') + "</body></html>";
  rawWrite(home + "/notes", "page.html", page, false);

  auto logger = std::move(*logging::Logger::New(templ + "/log"));
  auto sessions = session::Manager::NewManagerWithHome(home);
  auto store = versions::Store::New(templ + "/config/versions");
  auto server = server::Server::NewWithLiveSync(std::move(*net::listenLoopback(0)), sessions.get(), logger.get(),
                                                store.get(), nullptr);
  std::thread serving([&] { (void)server->Start(); });
  auto file = *sessions->Register(home + "/notes/page.html", session::ViaOpen);
  const std::string origin = "http://127.0.0.1:" + std::to_string(server->port());
  (void)net::Fetch(origin + "/notes/page.html");  // first open: the snapshot

  const int runs = 40;
  int n = 0;
  // One kept-alive connection, as a browser tab uses; each save posts a
  // different page (a counter changes its last bytes).
  const int conn = dial(server->port());
  const std::string head = "POST /_/save/" + file->Token + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server->port()) +
                           "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: text/html\r\nContent-Length: ";
  const double save = bench::medianOf(runs, [&] {
    const std::string tag = std::to_string(++n);
    page.replace(page.size() - 20 - tag.size(), tag.size(), tag);
    (void)util::writeAll(conn, head + std::to_string(page.size()) + "\r\n\r\n" + page);
    const std::string answer = readResponse(conn);
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0) {
      std::fprintf(stderr, "save failed: %s\n", answer.c_str());
      std::exit(1);
    }
  });
  ::close(conn);

  const std::string rawDir = templ + "/raw";
  (void)util::makeDirAll(rawDir + "/history", 0700);
  int m = 0;
  const double raw = bench::medianOf(runs, [&] {
    rawWrite(rawDir + "/history", "v" + std::to_string(++m), page, true);
    rawWrite(rawDir, "page.html", page, false);
  });

  std::printf("100 KB page in %s, median of %d saves\n", base.c_str(), runs);
  bench::report("POST /_/save (100 KB)", save, raw, "2x write+fsync+link/rename+dir", 1.5);
  server->Close();
  serving.join();
  (void)util::removeAll(templ);
  return 0;
}
