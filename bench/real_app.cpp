/*
 * Runs the application binary in a throwaway home folder and speaks raw HTTP to it over loopback
 * sockets. RealApp puts stub programs first on the child's PATH; the launcher stub appends each
 * URL to a file, and open() polls that file to learn where its page is served. The free functions
 * take such a URL apart, connect to its port, build request heads and read the replies. They
 * expect one request at a time on a connection: send a head and body, then read the response to
 * its end before sending the next.
 */
#include "real_app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/durable.h"
#include "util/fs.h"

extern char** environ;

namespace pageloom::bench {
namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

std::string originOf(const std::string& url) { return url.substr(0, url.find('/', 7)); }

// Empty lines are dropped and a last line without a newline still counts: "a\n\nb" gives two
// entries, a and b.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

RealApp::RealApp(std::string binary, const std::string& base) : binary_(std::move(binary)) {
  std::string templ = base + "/pageloom-bench-XXXXXX";
  // mkdtemp replaces the six X's inside templ itself, so root_ can only be taken from it
  // afterwards.
  if (::mkdtemp(templ.data()) == nullptr) die("cannot make a temporary folder in " + base);
  root_ = templ;
  home_ = root_ + "/home";
  fakeBin_ = root_ + "/bin";
  (void)util::makeDirAll(home_, 0755);
  (void)util::makeDirAll(fakeBin_, 0755);
  // The browser launcher only records the URL; the benchmark is the browser.
  const std::string opener = fakeBin_ + "/xdg-open";
  // Appending one line per call lets open() detect a new URL by counting lines.
  const std::string script = "#!/bin/sh\necho \"$1\" >> \"" + fakeBin_ + "/urls\"\n";
  const int fd = ::open(opener.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  (void)util::writeAll(fd, script);
  ::close(fd);
  // A stub that does nothing, found ahead of the system's notify-send, keeps desktop notifications
  // from showing up during a run.
  const std::string notifier = fakeBin_ + "/notify-send";
  const int nfd = ::open(notifier.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  (void)util::writeAll(nfd, "#!/bin/sh\nexit 0\n");
  ::close(nfd);
}

// The process is stopped and reaped before its home is deleted, so it cannot write into a folder
// that is being removed.
RealApp::~RealApp() {
  stop();
  (void)util::removeAll(root_);
}

std::string RealApp::open(const std::string& rel, const std::string& content) {
  const std::string path = home_ + "/" + rel;
  (void)util::makeDirAll(util::dirName(path), 0755);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("cannot write " + path);
  (void)util::writeAll(fd, content);
  ::close(fd);

  // The launcher stub creates this file on its first call, so a file that cannot be read counts as
  // no URLs yet.
  auto urls = [&] {
    auto text = util::readFile(fakeBin_ + "/urls");
    return text.ok() ? lines(*text) : std::vector<std::string>{};
  };
  // Must be counted before the spawn; a URL recorded earlier than the count would look old and the
  // wait below would run out.
  const size_t before = urls().size();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    // rfind with position 0 matches only at the start, making this a prefix test. HOME, PATH and
    // the release URL are dropped so that the values added below are their only entries;
    // XDG_CONFIG_HOME is not set again, so the caller's setting does not reach the child.
    if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0 || v.rfind("PATH=", 0) == 0 ||
        v.rfind("PAGELOOM_RELEASE_INFO_URL=", 0) == 0) {
      continue;
    }
    env.push_back(v);
  }
  env.push_back("HOME=" + home_);
  env.push_back("PAGELOOM_RELEASE_INFO_URL=");  // no update check: nothing leaves the machine
  env.push_back("PATH=" + fakeBin_ + ":/usr/local/bin:/usr/bin:/bin");
  std::vector<std::string> args = {binary_};
  // A negative pid_ means that no instance of ours is running, so this start becomes the
  // long-lived one.
  if (pid_ < 0) args.push_back("--no-tray");
  args.push_back(path);
  std::vector<char*> argv, envp;
  // The pointers refer to the strings inside args and env, so neither vector may change from here
  // until posix_spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string errPath = root_ + "/stderr";
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Opened for appending because the running instance and later starts share this file, which the
  // failure message below names.
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary_.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) die("cannot start " + binary_);
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ < 0) {
    pid_ = pid;
  } else {
    int status = 0;
    ::waitpid(pid, &status, 0);  // a second start hands the file over and exits
  }
  // Polls up to 1000 times with 10 ms pauses, about 10 seconds, and returns the newest line once
  // there are more than before.
  for (int i = 0; i < 1000; ++i) {
    auto now = urls();
    if (now.size() > before) return now.back();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("the application opened no URL (see " + errPath + ")");
}

// Resetting pid_ makes a second call, such as the destructor's, do nothing, and lets a later
// open() start a new instance.
void RealApp::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void durableWrite(const std::string& dir, const std::string& name, const std::string& data, bool flushFolder) {
  // The temporary file sits in the target folder because rename cannot cross file systems. The
  // data is flushed before the rename, so the final name does not come to stand for contents still
  // waiting to be written.
  const std::string tmp = dir + "/.raw-" + name;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  (void)util::writeAll(fd, data);
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), (dir + "/" + name).c_str());
  if (flushFolder) (void)util::FlushFolder(dir);
}

int portOf(const std::string& url) { return std::stoi(url.substr(17, url.find('/', 17) - 17)); }

std::string targetOf(const std::string& url) {
  const size_t slash = url.find('/', 7);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("cannot connect");
  // Turns off Nagle's algorithm, which could hold back a small segment until earlier data is
  // acknowledged and add that wait to the timings.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, const std::string& data) {
  if (!util::writeAll(fd, data).ok()) die("send failed");
}

// Tests what has arrived before each recv, because on a kept-alive connection a read past the end
// of the response would block.
std::string readResponse(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      // "HTTP/1.1" fills indexes 0 to 7, so the status code with its spaces starts at 8.
      if (got.compare(8, 5, " 204 ") == 0 || got.compare(8, 5, " 304 ") == 0) return got;  // no body
      const size_t cl = got.find("Content-Length: ");
      // The 4 skips the blank line and the 16 skips "Content-Length: ". With end at 100 and a
      // length of 50, the response is complete at 154 bytes. Requiring cl < end keeps the same
      // text in a body from counting as a header.
      if (cl != std::string::npos && cl < end && got.size() >= end + 4 + std::stoul(got.substr(cl + 16))) return got;
      const bool chunked = got.find("Transfer-Encoding: chunked") < end;
      // 9 is the 4 bytes of the blank line plus the 5 of the closing chunk, so the head's own end
      // cannot be mistaken for part of that chunk.
      if (chunked && got.size() >= end + 9 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0) return got;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // On a close or an error the caller gets whatever arrived, possibly an empty string.
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

std::string navigationHead(const std::string& url) {
  return "GET " + targetOf(url) + " HTTP/1.1\r\nHost: " + originOf(url).substr(7) +
         "\r\nConnection: keep-alive\r\nsec-ch-ua-platform: \"Linux\"\r\nUpgrade-Insecure-Requests: 1\r\nUser-Agent: " +
         kUserAgent +
         "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
         "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-User: ?1\r\nSec-Fetch-Dest: document\r\n"
         "Accept-Encoding: gzip, deflate, br, zstd\r\nAccept-Language: en-US,en;q=0.9\r\n\r\n";
}

std::string eventSourceHead(const std::string& url, const std::string& streamTarget) {
  return "GET " + streamTarget + " HTTP/1.1\r\nHost: " + originOf(url).substr(7) +
         "\r\nConnection: keep-alive\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\nUser-Agent: " +
         kUserAgent +
         "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\nReferer: " + url +
         "\r\nAccept-Encoding: gzip, deflate, br, zstd\r\nAccept-Language: en-US,en;q=0.9\r\n\r\n";
}

std::string fetchPostHead(const std::string& url, const std::string& target, const std::string& contentType) {
  return fetchHead("POST", url, target, contentType);
}

std::string fetchHead(const std::string& method, const std::string& url, const std::string& target,
                      const std::string& contentType) {
  return method + " " + target + " HTTP/1.1\r\nHost: " + originOf(url).substr(7) +
         "\r\nConnection: keep-alive\r\nUser-Agent: " + kUserAgent + "\r\nContent-Type: " + contentType +
         "\r\nAccept: */*\r\nOrigin: " + originOf(url) +
         "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\nReferer: " + url +
         "\r\nAccept-Encoding: gzip, deflate, br, zstd\r\nAccept-Language: en-US,en;q=0.9\r\n";
}

}  // namespace pageloom::bench
