#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/peer.h"
#include "net/router.h"
#include "net/server.h"
#include "net/sniff.h"
#include "net/static_content.h"
#include "net/test_client.h"
#include "util/event.h"
#include "util/fs.h"

namespace pageloom::net {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// How many entries a folder holds (threads in /proc/self/task, descriptors
// in /proc/self/fd).
int entriesIn(const char* dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

Request makeRequest(const std::string& method, const std::string& target) {
  Request r;
  r.method = method;
  r.target = target;
  const size_t q = target.find('?');
  r.rawPath = target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  r.path = *unescape(r.rawPath, false);
  return r;
}

TEST(Router, PatternsPrecedenceAndErrors) {
  Router router;
  const auto named = [](std::string name, std::string value = "") {
    return [name, value](ResponseWriter& w, Request& r) {
      w.Write(name + (value.empty() ? "" : ":" + r.PathValue(value)));
    };
  };
  router.Handle("GET /_/read/{token}", named("read", "token"));
  router.Handle("POST /_/save/{token}", named("save", "token"));
  router.Handle("GET /_/version/{token}/{name}", named("version", "name"));
  router.Handle("GET /_/api", named("api"));
  router.Handle("GET /_/api/{path...}", named("api-path", "path"));
  router.Handle("GET /_/wire/", named("wire-get"));
  router.Handle("POST /_/wire/", named("wire-post"));
  router.Handle("GET /{path...}", named("file", "path"));

  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/_/read/abc", 200, "read:abc"},
      {"HEAD", "/_/read/abc", 200, "read:abc"},
      {"POST", "/_/save/t%2Fx", 200, "save:t/x"},
      {"GET", "/_/version/t/2024-01-01-00-00-00-000Z.html", 200, "version:2024-01-01-00-00-00-000Z.html"},
      {"GET", "/_/api", 200, "api"},
      {"GET", "/_/api/x/y", 200, "api-path:x/y"},
      {"GET", "/_/apix", 200, "file:_/apix"},
      {"GET", "/_/wire/abc/subscribe", 200, "wire-get"},
      {"POST", "/_/wire/abc/send", 200, "wire-post"},
      {"GET", "/My%20Notes/a%2Bb.html", 200, "file:My Notes/a+b.html"},
      {"GET", "/", 200, "file:"},
      {"POST", "/_/read/abc", 405, "Method Not Allowed\n"},
      {"DELETE", "/notes.html", 405, "Method Not Allowed\n"},
      {"GET", "/_/save/abc", 200, "file:_/save/abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Recorder w;
    Request r = makeRequest(c.method, c.target);
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
  Recorder w;
  Request r = makeRequest("POST", "/_/read/abc");
  router.ServeHTTP(w, r);
  EXPECT_EQ(w.header.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");

  // Cleaning redirects keep the query.
  struct Redirect {
    const char* target;
    const char* location;
  };
  const Redirect redirects[] = {{"/a/../b?x=1", "/b?x=1"}, {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}};
  for (const auto& c : redirects) {
    SCOPED_TRACE(c.target);
    Recorder rw;
    Request rr = makeRequest("GET", c.target);
    router.ServeHTTP(rw, rr);
    EXPECT_EQ(rw.status, 301);
    EXPECT_EQ(rw.header.Get("Location"), c.location);
  }

  Router empty;
  empty.Handle("GET /only", named("only"));
  Recorder nf;
  Request nr = makeRequest("GET", "/other");
  empty.ServeHTTP(nf, nr);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.header.Get("X-Content-Type-Options"), "nosniff");
}

TEST(StaticContent, ConditionalAndRangeRequests) {
  const std::string data = "0123456789";
  const auto modtime = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
  const std::string lastModified = formatHTTPDate(modtime);
  EXPECT_EQ(lastModified, "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(formatHTTPDate(util::SysTime(std::chrono::seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHTTPDate(util::SysTime(std::chrono::seconds(951868799) + std::chrono::milliseconds(999))),
            "Tue, 29 Feb 2000 23:59:59 GMT");
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;
  };
  const Case cases[] = {
      {"plain", "GET", {}, 200, data, ""},
      {"head", "HEAD", {}, 200, "", ""},
      {"if-none-match", "GET", {{"If-None-Match", "W/\"v1\""}}, 304, "", ""},
      {"if-none-match other", "GET", {{"If-None-Match", "\"v2\""}}, 200, data, ""},
      {"if-none-match on post", "POST", {{"If-None-Match", "*"}}, 412, "", ""},
      {"if-modified-since", "GET", {{"If-Modified-Since", lastModified}}, 304, "", ""},
      {"if-modified-since older", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, data, ""},
      {"if-match mismatch", "GET", {{"If-Match", "\"v2\""}}, 412, "", ""},
      {"if-match weak never", "GET", {{"If-Match", "W/\"v1\""}}, 412, "", ""},
      {"if-unmodified-since older", "GET", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:00:00 GMT"}}, 412, "", ""},
      {"range", "GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"suffix range", "GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"open range", "GET", {{"Range", "bytes=8-"}}, 206, "89", "bytes 8-9/10"},
      {"no overlap", "GET", {{"Range", "bytes=100-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"malformed", "GET", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", ""},
      {"if-range matches", "GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, 206, "0", "bytes 0-0/10"},
      {"if-range stale", "GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}}, 200, data, ""},
      {"if-range date", "GET", {{"Range", "bytes=0-0"}, {"If-Range", lastModified}}, 206, "0", "bytes 0-0/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    w.header.Set("Etag", "\"v1\"");
    Request r = makeRequest(c.method, "/x.css");
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    ServeContent(w, r, "x.css", modtime, ContentSource::fromString(data));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.header.Get("Content-Range"), c.contentRange);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(w.header.Get("Content-Type"), "text/css; charset=utf-8");
      EXPECT_EQ(w.header.Get("Last-Modified"), lastModified);
      EXPECT_EQ(w.header.Get("Accept-Ranges"), "bytes");
    }
  }

  Recorder multi;
  Request mr = makeRequest("GET", "/x.bin");
  mr.header.Add("Range", "bytes=0-1,5-6");
  ServeContent(multi, mr, "x.bin", modtime, ContentSource::fromString(data));
  EXPECT_EQ(multi.status, 206);
  const std::string ctype = multi.header.Get("Content-Type");
  ASSERT_THAT(ctype, StartsWith("multipart/byteranges; boundary="));
  const std::string boundary = ctype.substr(ctype.find('=') + 1);
  EXPECT_EQ(multi.body, "\r\n--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                            "\r\n--" + boundary + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                            "\r\n--" + boundary + "--\r\n");
}

TEST(Sniff, TypesByExtensionAndContent) {
  EXPECT_EQ(TypeByExtension("/a/b/Style.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension("/a.b/noext"), "");
  EXPECT_EQ(DetectContentType("  <!doctype html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(DetectContentType("plain words"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
  EXPECT_EQ(DetectContentType("%PDF-1.7"), "application/pdf");
}

// A real server on 127.0.0.1:0 running `handler`.
class LiveServer {
 public:
  explicit LiveServer(Handler handler, ServerOptions opts = {}) : server_(std::move(handler), opts) {
    auto l = listenLoopback(0);
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      serveResult_ = server_.Serve(listener_.fd.get());
      stoppedServing_ = true;
    });
  }
  ~LiveServer() {
    server_.Close();
    thread_.join();
  }
  int port() const { return listener_.port; }
  HttpServer& server() { return server_; }
  // Serve returned: a shutdown has begun.
  bool stoppedServing() const { return stoppedServing_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

 private:
  HttpServer server_;
  Listener listener_;
  std::thread thread_;
  util::Status serveResult_;
  std::atomic<bool> stoppedServing_{false};
};

TEST(HttpServer, KeepAliveHeadStreamingAndBodies) {
  std::atomic<int> served{0};
  LiveServer s([&](ResponseWriter& w, Request& r) {
    ++served;
    if (r.path == "/stream") {
      w.Header().Set("Content-Type", "text/event-stream");
      w.Write("data: one\n\n");
      w.Flush();
      w.Write("data: two\n\n");
      return;
    }
    if (r.path == "/large") {
      // A streamed body whose pieces go out buffered, flushed, and large
      // enough to skip the buffer.
      w.Write("head ");
      w.Flush();
      w.Write("small ");
      w.Write(std::string(70000, 'x'));
      w.Write(" tail");
      return;
    }
    if (r.path == "/body") {
      auto body = r.ReadBody(10);
      if (!body.ok()) {
        Error(w, body.error().is(util::ErrorKind::TooLarge) ? "too large" : "read error",
              body.error().is(util::ErrorKind::TooLarge) ? 413 : 500);
        return;
      }
      w.Write("got " + *body);
      return;
    }
    w.Header().Set("Content-Type", "text/plain");
    if (r.HasQuery("echo")) w.Header().Set("X-Echo", r.QueryValue("echo"));
    w.Write("hello " + r.path + " " + r.QueryValue("q"));
  });

  const int fd = dial(s.port());
  sendAll(fd, "GET /a?q=x%20y HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string first = readResponse(fd);
  EXPECT_THAT(first, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(first, HasSubstr("Content-Length: 12\r\n"));
  EXPECT_THAT(first, ::testing::EndsWith("\r\n\r\nhello /a x y"));
  // The same connection serves the next requests.
  sendAll(fd, "HEAD /b HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string head = readHead(fd);
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, ::testing::EndsWith("\r\n\r\n"));
  sendAll(fd, "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_THAT(readResponse(fd), ::testing::EndsWith("got abcde"));
  sendAll(fd, "POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_THAT(readResponse(fd), ::testing::EndsWith("got abcde"));
  sendAll(fd, "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string stream = readResponse(fd);
  EXPECT_THAT(stream, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(stream, HasSubstr("b\r\ndata: one\n\n\r\n"));
  EXPECT_THAT(stream, HasSubstr("b\r\ndata: two\n\n\r\n0\r\n\r\n"));
  sendAll(fd, "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nabcdefghijk");
  std::string big = readResponse(fd);
  EXPECT_THAT(big, StartsWith("HTTP/1.1 413 "));
  ::close(fd);
  EXPECT_EQ(served.load(), 6);
  // A header value never breaks a line of the answer.
  EXPECT_THAT(exchange(s.port(), "GET /e?echo=a%0D%0ASet-Cookie:%20x HTTP/1.1\r\nHost: h\r\n\r\n"),
              HasSubstr("\r\nX-Echo: a  Set-Cookie: x\r\n"));

  auto viaCurl = Fetch(s.url("/c?q=1"));
  ASSERT_TRUE(viaCurl.ok()) << viaCurl.error().message();
  EXPECT_EQ(viaCurl->status, 200);
  EXPECT_EQ(viaCurl->body, "hello /c 1");
  auto large = Fetch(s.url("/large"));
  ASSERT_TRUE(large.ok()) << large.error().message();
  EXPECT_EQ(large->body, "head small " + std::string(70000, 'x') + " tail");
}

// Files are sent from the descriptor, whole, by one range and by several;
// every byte arrives in place.
TEST(HttpServer, FilesAreSentFromTheirDescriptor) {
  char dir[] = "/tmp/pageloom-net-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/big.bin";
  std::string data(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  {
    util::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(util::writeAll(out.get(), data).ok());
  }
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  LiveServer s([&](ResponseWriter& w, Request& r) {
    ServeContent(w, r, "big.bin", std::nullopt, ContentSource::fromFd(file, static_cast<int64_t>(data.size())));
  });
  struct Case {
    const char* range;
    int status;
    std::string body;  // empty: several parts, checked below
  };
  const Case cases[] = {
      {"", 200, data},
      {"bytes=70000-250000", 206, data.substr(70000, 180001)},
      {"bytes=-5", 206, data.substr(data.size() - 5)},
      {"bytes=0-9,200000-200099", 206, ""},
  };
  const int fd = dial(s.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::string req = "GET /big.bin HTTP/1.1\r\nHost: h\r\n";
    if (*c.range != '\0') req += std::string("Range: ") + c.range + "\r\n";
    sendAll(fd, req + "\r\n");
    const std::string got = readResponse(fd);
    ASSERT_THAT(got, StartsWith("HTTP/1.1 " + std::to_string(c.status)));
    const std::string body = got.substr(got.find("\r\n\r\n") + 4);
    if (!c.body.empty()) {
      EXPECT_TRUE(body == c.body) << body.size() << " bytes instead of " << c.body.size();
    } else {
      EXPECT_THAT(body, HasSubstr("Content-Range: bytes 0-9/307207\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                                  data.substr(0, 10) + "\r\n--"));
      EXPECT_THAT(body, HasSubstr("Content-Range: bytes 200000-200099/307207\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                                  data.substr(200000, 100) + "\r\n--"));
    }
  }
  ::close(fd);
  ::close(file);
  (void)util::removeAll(dir);
}

// A file answer larger than the socket takes goes out as the client reads,
// with no worker waiting for it: many slow readers hold no threads, the
// next request on the connection is answered after the file, a shutdown
// lets the file finish, and a reader that stalls is cut at the write
// deadline.
TEST(HttpServer, FileAnswersWaitForTheClientWithoutAWorker) {
  // The readers' sockets take little, and the file is larger than the most
  // the server's socket and a reader's take together: a reader that reads
  // nothing stalls its answer whatever the machine's speed.
  constexpr int kReceiveBuffer = 64 * 1024;
  const size_t size = std::max<size_t>(8 << 20, 2 * (tcpSendBufferLimit() + 4 * kReceiveBuffer));
  char dir[] = "/tmp/pageloom-net-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/big.bin";
  std::string data(size, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  {
    util::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(util::writeAll(out.get(), data).ok());
  }
  const auto threads = [] { return entriesIn("/proc/self/task"); };
  // The server's write time-out (a minute) cuts none of the readers that
  // take their file, however slowly; the stalled reader's answer gets a
  // deadline of its own.
  LiveServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/small") {
      w.Write("small");
      return;
    }
    if (r.path == "/stalled") w.SetWriteDeadline(Clock::now() + 500ms);
    util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ServeContent(w, r, "big.bin", std::nullopt, ContentSource::fromFd(file.get(), static_cast<int64_t>(data.size())));
  });
  EXPECT_THAT(exchange(s.port(), "GET /small HTTP/1.1\r\nHost: h\r\n\r\n"), HasSubstr("small"));
  const int before = threads();
  // Twelve readers ask for the file and a second answer behind it, then
  // read nothing until told; the last one never reads before it is cut.
  std::vector<int> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(dial(s.port(), kReceiveBuffer));
    sendAll(slow.back(), std::string("GET ") + (i == 11 ? "/stalled" : "/big") +
                             " HTTP/1.1\r\nHost: h\r\n\r\nGET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  // Every answer has begun: its first bytes wait in the reader's socket.
  for (const int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1);
  }
  EXPECT_THAT(exchange(s.port(), "GET /small HTTP/1.1\r\nHost: h\r\n\r\n"), HasSubstr("small"));
  // No thread waits for a reader: a worker the pool added for a moment
  // while the answers began leaves again.
  EXPECT_TRUE(pageloom::testing::waitUntil([&] { return threads() <= before + 2; }))
      << threads() << " threads, " << before << " before";

  // Shutting down now waits for the files, not for the next requests.
  util::Status shut;
  std::thread stopper([&] { shut = s.server().Shutdown(Clock::now() + kPatience); });
  ASSERT_TRUE(pageloom::testing::waitUntil([&] { return s.stoppedServing(); }));
  for (size_t i = 0; i + 1 < slow.size(); ++i) {
    const std::string got = readResponse(slow[i]);
    ASSERT_THAT(got, StartsWith("HTTP/1.1 200"));
    EXPECT_TRUE(got.substr(got.find("\r\n\r\n") + 4) == data) << "reader " << i << ": " << got.size() << " bytes";
    // The second request arrived before the shutdown began: it is answered
    // or the connection closes without a word, never cut in the middle.
    const std::string rest = readResponse(slow[i]);
    EXPECT_TRUE(rest.empty() || rest.find("small") != std::string::npos) << rest;
    ::close(slow[i]);
  }
  // The shutdown is done once the stalled reader's connection ended at its
  // write deadline: that reader gets what the sockets held, not the file.
  stopper.join();
  EXPECT_TRUE(shut.ok()) << shut.error().message();
  std::string sink;
  char buf[65536];
  for (;;) {
    pollfd p{slow.back(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1);
    const ssize_t n = ::recv(slow.back(), buf, sizeof buf, 0);
    if (n <= 0) break;
    sink.append(buf, static_cast<size_t>(n));
  }
  EXPECT_LT(sink.size(), data.size());
  EXPECT_THAT(sink, StartsWith("HTTP/1.1 200"));
  ::close(slow.back());
  (void)util::removeAll(dir);
}

// A connection that ends gives back its thread and descriptors at once, not
// when the next connection arrives.
TEST(HttpServer, EndedConnectionsAreReapedAtOnce) {
  const auto openFds = [] { return entriesIn("/proc/self/fd"); };
  LiveServer s([](ResponseWriter& w, Request&) { w.Write("ok"); });
  const int idle = openFds();
  // The first connection starts the workers, which hold no descriptors.
  EXPECT_THAT(exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"), HasSubstr("ok"));
  EXPECT_TRUE(pageloom::testing::waitUntil([&] { return openFds() == idle; }));
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    fds.push_back(dial(s.port()));
    sendAll(fds.back(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  for (int fd : fds) {
    EXPECT_THAT(readResponse(fd), HasSubstr("ok"));
    ::close(fd);
  }
  EXPECT_TRUE(pageloom::testing::waitUntil([&] { return openFds() <= idle; }));
  EXPECT_EQ(openFds(), idle);
}

// A request that arrives while the one before it is still being answered
// is served after it; the end of a client's stream that arrives with its
// request ends the connection after the answer; connections that come and
// go in numbers, some of them gone before their answer, each get their own
// answer.
TEST(HttpServer, RequestsArrivingMidAnswerAndConnectionChurn) {
  util::Event started, release;
  LiveServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      started.Notify();
      pollfd p{release.fd(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    }
    w.Write("answer " + r.path);
  });
  const int fd = dial(s.port());
  sendAll(fd, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  pollfd inHandler{started.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&inHandler, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1);
  sendAll(fd, "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");  // while the first is being answered
  release.Notify();
  std::string both;
  const auto deadline = Clock::now() + kPatience;
  while (both.find("answer /next") == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    both.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_THAT(both, HasSubstr("answer /slow"));
  EXPECT_THAT(both, HasSubstr("answer /next"));

  // A client that sends its request and the end of its stream at once gets
  // the answer, then the end of the server's.
  const int halfClosed = dial(s.port());
  sendAll(halfClosed, "GET /last HTTP/1.1\r\nHost: h\r\n\r\n");
  ::shutdown(halfClosed, SHUT_WR);
  EXPECT_THAT(readResponse(halfClosed), ::testing::EndsWith("answer /last"));
  pollfd end{halfClosed, POLLIN, 0};
  char byte;
  EXPECT_EQ(::poll(&end, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1);
  EXPECT_EQ(::recv(halfClosed, &byte, 1, MSG_DONTWAIT), 0);
  ::close(halfClosed);

  std::vector<std::thread> clients;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int c = dial(s.port());
        const std::string path = "/c" + std::to_string(t) + "-" + std::to_string(i);
        sendAll(c, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
        if (i % 3 != 0 && !::testing::Matches(::testing::EndsWith("answer " + path))(readResponse(c))) ++wrong;
        ::close(c);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HttpClient, HeadCallbackHeadTimeoutAndWakeUp) {
  util::Event release;
  LiveServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow-head") {
      r.WaitDoneOr(release.fd(), kPatience);
      return;
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("data: one\n\n");
    w.Flush();
    r.WaitDoneOr(release.fd(), kPatience);
  });

  // The head arrives before the body; returning false ends the transfer there.
  ClientOptions o;
  long seen = 0;
  o.onHead = [&](long status, const std::vector<std::pair<std::string, std::string>>& h) {
    seen = status;
    ClientResponse head;
    head.headers = h;
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    return false;
  };
  auto stopped = Fetch(s.url("/stream"), o);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_EQ(seen, 200);
  EXPECT_EQ(stopped->status, 200);

  ClientOptions slow;
  slow.headTimeout = 300ms;
  auto timedOut = Fetch(s.url("/slow-head"), slow);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(timedOut.error().is(util::ErrorKind::Timeout));

  // A wake descriptor that fires wakes the transfer, which looks at its
  // cancellation again at once rather than about twice a second: while it
  // stays readable (nothing drains it), five hundred looks come long before
  // the server ends the stream, and the last of them cuts the body.
  util::Event wake;
  std::atomic<bool> woken{false};
  std::atomic<int> looks{0};
  ClientOptions streaming;
  streaming.wakeFds = {wake.fd()};
  streaming.cancelled = [&] { return woken && ++looks >= 500; };
  streaming.onData = [&](std::string_view) {
    woken = true;
    wake.Notify();
    return true;
  };
  auto cut = Fetch(s.url("/stream"), streaming);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().is(util::ErrorKind::Closed));
  EXPECT_GE(looks.load(), 500);
  release.Notify();
}

// Handlers that block (event streams, prompts) never hold up another
// connection's request: the pool grows while they wait.
TEST(HttpServer, BlockedHandlersDoNotHoldUpOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  LiveServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    w.Write("done " + r.path);
  });
  std::vector<int> blocked;
  for (int i = 0; i < 6; ++i) {
    blocked.push_back(dial(s.port()));
    sendAll(blocked.back(), "GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(exchange(s.port(), "GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"), HasSubstr("done /quick"));
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int fd : blocked) {
    EXPECT_THAT(readResponse(fd), HasSubstr("done /block"));
    ::close(fd);
  }
}

TEST(HttpServer, ConnectionsOfOtherUsersAreRefused) {
  std::atomic<int> refusedUID{-1};
  LiveServer s([](ResponseWriter& w, Request&) { w.Write("yours"); });
  s.server().setOnForeignPeer([&](uid_t uid) { refusedUID = static_cast<int>(uid); });
  // This user's own connection is recognised and served.
  const int own = dial(s.port());
  EXPECT_EQ(loopbackPeerUID(own), std::optional<uid_t>(::geteuid()));  // the server's end is ours too
  EXPECT_EQ(loopbackPeerUIDFromProc(own), std::optional<uid_t>(::geteuid()));
  sendAll(own, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(readResponse(own), ::testing::EndsWith("yours"));
  ::close(own);
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";

  // Another user on the same machine gets the connection closed unanswered.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    const char req[] = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    (void)!::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[64];
    ::_exit(::recv(fd, buf, sizeof buf, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(refusedUID.load(), 65534);
}

TEST(HttpServer, MalformedAndOversizedRequests) {
  ServerOptions opts;
  opts.maxHeaderBytes = 4096;
  opts.readHeaderTimeout = 300ms;
  LiveServer s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad header", "GET / HTTP/1.1\r\nHost h\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"slow header", "GET / HTTP/1.1\r\nHost: x\r\n", ""},  // never finished: cut without an answer
  };
  // A client on a kept-alive connection is not disturbed.
  const int calm = dial(s.port());
  sendAll(calm, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(readResponse(calm), ::testing::EndsWith("ok"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = dial(s.port());
    sendAll(fd, c.request);
    const std::string got = readResponse(fd);
    EXPECT_THAT(got, StartsWith(c.want));
    // Every one ends the connection: the unfinished head at the header
    // time-out, long before the minute of the read time-out.
    EXPECT_TRUE(endsWithin(fd));
    ::close(fd);
  }
  sendAll(calm, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(readResponse(calm), ::testing::EndsWith("ok"));
  ::close(calm);
}

TEST(HttpServer, WriteDeadlineCutsAStalledReader) {
  ServerOptions opts;
  opts.writeTimeout = 300ms;
  std::atomic<bool> writeFailed{false};
  std::atomic<bool> finished{false};
  LiveServer s(
      [&](ResponseWriter& w, Request&) {
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 64; ++i) {
          if (!w.Write(chunk) || !w.Flush()) {
            writeFailed = true;
            break;
          }
        }
        finished = true;
      },
      opts);
  const int fd = dial(s.port(), 16 * 1024);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // and never read
  EXPECT_TRUE(pageloom::testing::waitUntil([&] { return finished.load(); }));
  EXPECT_TRUE(writeFailed);
  ::close(fd);
}

TEST(HttpServer, ShutdownWaitsForActiveRequestsCloseDoesNot) {
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::atomic<bool> sawDone{false};
  std::atomic<bool> answered{false};
  auto handler = [&](ResponseWriter& w, Request& r) {
    started = true;
    while (!release) {
      if (r.WaitDone(10ms)) {
        sawDone = true;
        return;
      }
    }
    w.Write("late");
    answered = true;
  };
  using pageloom::testing::waitUntil;
  {
    LiveServer s(handler);
    // An idle keep-alive connection: it is closed at once by Shutdown.
    release = true;
    const int idle = dial(s.port());
    sendAll(idle, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(readResponse(idle), ::testing::EndsWith("late"));
    release = false;
    started = false;
    const int fd = dial(s.port());
    sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    // Too short a deadline: an error, the request still runs.
    EXPECT_FALSE(s.server().Shutdown(Clock::now() + 100ms).ok());
    // The request ends while the shutdown waits for it, which returns once
    // it is answered.
    answered = false;
    std::atomic<bool> shutting{false};
    std::thread releaser([&] {
      (void)waitUntil([&] { return shutting.load(); });
      release = true;
    });
    shutting = true;
    EXPECT_TRUE(s.server().Shutdown(Clock::now() + kPatience).ok());
    EXPECT_TRUE(answered);
    releaser.join();
    EXPECT_THAT(readResponse(fd), ::testing::EndsWith("late"));
    char b;
    EXPECT_EQ(::recv(idle, &b, 1, 0), 0);
    ::close(fd);
    ::close(idle);
  }
  release = false;
  started = false;
  {
    LiveServer s(handler);
    const int fd = dial(s.port());
    sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    // The handler would run until released; Close returns because it ends
    // the request under it.
    s.server().Close();
    EXPECT_TRUE(sawDone);
    ::close(fd);
  }
  // A client that goes away is noticed by the handler.
  release = false;
  started = false;
  sawDone = false;
  LiveServer s(handler);
  const int fd = dial(s.port());
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return started.load(); }));
  ::close(fd);
  EXPECT_TRUE(waitUntil([&] { return sawDone.load(); }));
}

}  // namespace
}  // namespace pageloom::net
