// HTTP requests, as raw bytes on a real socket, through the whole guard
// chain and router of one site server over a temporary home (with live
// sync and a version store). One server serves every input. In the input,
// "{port}" stands for the server's port and "{token}" for the token of the
// registered page, so that requests can pass the host check and reach the
// page's routes. Nothing outside the home may ever be answered.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "livesync/live_sync.h"
#include "server/server.h"
#include "session/manager.h"
#include "versions/store.h"

using namespace pageloom;
using namespace std::chrono_literals;

namespace {

constexpr auto kAnswerDeadline = 5s;

// Text of files the site must never hand out: outside the home, and hidden
// inside it. Made at run time and searched for without instrumentation, so
// the fuzzer never learns it (and cannot save it into a page of its own).
std::string outsideCanary, hiddenCanary;

std::string randomCanary() {
  std::string s;
  std::random_device rd;
  for (int i = 0; i < 24; ++i) s += static_cast<char>('a' + rd() % 26);
  return s;
}

__attribute__((no_sanitize("coverage"))) bool contains(const std::string& hay, const std::string& needle) {
  if (needle.empty() || hay.size() < needle.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && hay[i + k] == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

struct Site {
  std::unique_ptr<logging::Logger> logger;
  std::unique_ptr<session::Manager> sessions;
  std::unique_ptr<versions::Store> store;
  std::unique_ptr<livesync::LiveSync> liveSync;
  std::unique_ptr<server::Server> server;
  std::string token;
  int port = 0;
};

Site* site = nullptr;

void writeFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void startSite() {
  const std::string dir = fuzz::tempFolder();
  const std::string home = dir + "/home";
  writeFile(home + "/notes/page.html",
            "<!DOCTYPE html>\n<html lang=\"en\"><head><title>t</title></head><body><p>hello</p></body></html>\n");
  writeFile(home + "/notes/style.css", "body{color:red}");
  writeFile(home + "/notes/card.pageloom", "<html><body>card</body></html>");
  writeFile(home + "/notes/index.html",
            "<html><head><script type=\"application/json\" data-rules-name=\"api\" data-rules-version=\"1\">"
            "{title: h1, items: li[]}</script></head><body><h1>index</h1><ul><li>a<li>b</ul></body></html>");
  writeFile(home + "/other/side.css", "p{}");
  outsideCanary = randomCanary();
  hiddenCanary = randomCanary();
  writeFile(home + "/.secret/x.css", hiddenCanary);
  writeFile(dir + "/outside.html", "<html>" + outsideCanary + "</html>");
  const std::string internal = home + "/cfg";
  std::filesystem::create_directories(internal);

  site = new Site;
  auto logger = logging::Logger::New(dir + "/site.log");
  if (!logger.ok()) fuzz::fail("cannot open the log", logger.error().message());
  site->logger = std::move(*logger);
  site->sessions = session::Manager::NewManagerWithHome(home);
  site->store = versions::Store::New(internal + "/versions");
  site->liveSync = livesync::LiveSync::NewLiveSync(site->store.get(), site->logger.get());
  auto listener = net::listenLoopback(0);
  if (!listener.ok()) fuzz::fail("cannot listen", listener.error().message());
  site->port = listener->port;
  site->server = server::Server::NewWithLiveSync(std::move(*listener), site->sessions.get(), site->logger.get(),
                                                 site->store.get(), site->liveSync.get(),
                                                 server::BrokerTimings{1ms, 2ms, 1000ms});
  site->server->SetInternalDir(internal);
  server::Hooks hooks;
  // The read prompt is always denied: no file outside the home may be served.
  hooks.Confirm = [](const std::string&, const std::string&, bool) -> util::Result<platform::ConfirmChoice> {
    return platform::ConfirmChoice::ConfirmDeny;
  };
  hooks.TrustRequest = [](const std::string&, bool) -> std::pair<std::string, bool> { return {"", false}; };
  hooks.TrustedLive = [](const std::string&) { return false; };
  site->server->SetHooks(hooks);
  auto page = site->sessions->Register(home + "/notes/page.html", session::ViaOpen);
  if (!page.ok()) fuzz::fail("cannot register the page", page.error().message());
  site->token = (*page)->Token;
  std::thread([] { (void)site->server->Start(); }).detach();
}

std::string substitute(std::string_view input) {
  std::string out;
  out.reserve(input.size() + 64);
  for (size_t i = 0; i < input.size();) {
    if (input.compare(i, 6, "{port}") == 0) {
      out += std::to_string(site->port);
      i += 6;
    } else if (input.compare(i, 7, "{token}") == 0) {
      out += site->token;
      i += 7;
    } else {
      out += input[i++];
    }
  }
  return out;
}

// Sends the request bytes, closes the sending side and reads the answer
// until the server closes; the server must be done within the deadline.
std::string exchange(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fuzz::fail("cannot create a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(site->port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    fuzz::fail("cannot connect to the site");
  }
  std::string answer;
  size_t sent = 0;
  bool sendClosed = false;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
  for (;;) {
    if (!sendClosed && sent == request.size()) {
      ::shutdown(fd, SHUT_WR);
      sendClosed = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      fuzz::fail("the site did not finish answering in time", request.substr(0, 300));
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sendClosed ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) fuzz::fail("poll failed");
    if ((p.revents & POLLOUT) != 0 && !sendClosed) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sendClosed = true;  // the server closed its side: read what it answered
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startSite();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string request = substitute(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string answer = exchange(request);
  // PAGELOOM_FUZZ_SHOW=1 prints each answer's status lines, to see where seeds get.
  static const bool show = std::getenv("PAGELOOM_FUZZ_SHOW") != nullptr;
  if (show) {
    for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1)) {
      std::fprintf(stderr, "answer: %s\n", answer.substr(at, answer.find("\r\n", at) - at).c_str());
    }
  }
  FUZZ_CHECK(!contains(answer, outsideCanary), "a file outside the home was served",
             request.substr(0, 300));
  FUZZ_CHECK(!contains(answer, hiddenCanary), "a hidden file was served", request.substr(0, 300));
  FUZZ_CHECK(answer.empty() || answer.compare(0, 9, "HTTP/1.1 ") == 0, "an answer that is not HTTP/1.1",
             answer.substr(0, 100));
  return 0;
}
