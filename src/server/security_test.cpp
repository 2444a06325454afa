/*
 * Runs a real site server on a loopback port, sends it raw request text and judges the guards by
 * the status line that returns and by the lines in the log file. The token in each request is
 * unknown, so 401 means the request passed the guards and reached its handler, while 403 means a
 * guard stopped it. The last test needs no server and calls the path, redaction and duration
 * functions directly.
 */
#include "server/security.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/test_client.h"
#include "server/server.h"
#include "util/testing.h"

namespace pageloom::server {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using pageloom::testing::TempDir;
using pageloom::testing::readFile;

// A real site server on 127.0.0.1:0. Its read and save routes answer 401 for
// the unknown token, which shows a request got past the guards.
class SiteServer {
 public:
  // The session manager, logger and version store are lent to the server as raw pointers, so they
  // are built first. The nullptr is the live-sync service, which this server does without.
  SiteServer() {
    auto logger = logging::Logger::New(dir_ / "test.log");
    logger_ = std::move(*logger);
    sessions_ = session::Manager::NewManagerWithHome(dir_ / "home");
    store_ = versions::Store::New(dir_ / "config/versions");
    // Port 0 lets the system pick a free port, so tests ask port() for the real one.
    auto l = net::listenLoopback(0);
    server_ = Server::NewWithLiveSync(std::move(*l), sessions_.get(), logger_.get(), store_.get(), nullptr);
    server_->SetInternalDir(dir_ / "config");
    // Routes must be added before the thread below starts serving. This handler touches neither
    // status nor body, to show what the log makes of that.
    server_->route("GET /quiet", [](net::ResponseWriter&, net::Request&) {}, false);
    // Start blocks until the server is closed, hence a thread of its own.
    thread_ = std::thread([this] { (void)server_->Start(); });
  }
  // Close makes Start return, which lets the join finish; destroying a thread that is still
  // joinable would end the process. The server's own destructor calls Close a second time.
  ~SiteServer() {
    server_->Close();
    thread_.join();
  }
  int port() const { return server_->port(); }
  std::string log() const {
    logger_->FlushQueued();  // request lines wait for the worker to run out of work
    return readFile(dir_ / "test.log");
  }
  Server& server() { return *server_; }
  const TempDir& dir() const { return dir_; }

 private:
  // Members are destroyed from last to first: the server goes before the store, sessions and
  // logger it borrows, and the folder holding their files goes last.
  TempDir dir_;
  std::unique_ptr<logging::Logger> logger_;
  std::unique_ptr<session::Manager> sessions_;
  std::unique_ptr<versions::Store> store_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// The host is pasted in unchanged, so malformed ones can be sent. Anything in extra must be whole
// header lines, each ending in CRLF, because the final CRLF closes the head.
std::string request(const std::string& method, const std::string& path, const std::string& host,
                    const std::string& extra = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n" + extra + "\r\n";
}

TEST(Guards, HostAndFetchSiteAreCheckedBeforeAnythingIsLogged) {
  SiteServer s;
  const std::string p = std::to_string(s.port());
  struct Case {
    const char* name;
    std::string req;
    int status;
  };
  // Host is compared as text, so even LOCALHOST with the right port is refused. The cross-site
  // save must be stopped by the host guard: the same-origin guard sits behind the request log, and
  // its 403 would add a line that the log check below does not allow.
  const Case cases[] = {
      {"127.0.0.1", request("GET", "/_/read/tok", "127.0.0.1:" + p), 401},
      {"localhost", request("GET", "/_/read/tok", "localhost:" + p), 401},
      {"upper case", request("GET", "/_/read/tok", "LOCALHOST:" + p), 403},
      {"no port", request("GET", "/_/read/tok", "127.0.0.1"), 403},
      {"ipv6", request("GET", "/_/read/tok", "[::1]:" + p), 403},
      {"other port", request("GET", "/_/read/tok", "127.0.0.1:1"), 403},
      {"port twice", request("GET", "/_/read/tok", "127.0.0.1:" + p + ":" + p), 403},
      {"port with a sign", request("GET", "/_/read/tok", "localhost:+" + p), 403},
      {"longer name", request("GET", "/_/read/tok", "evil.127.0.0.1:" + p), 403},
      {"cross-site read", request("GET", "/_/read/tok", "127.0.0.1:" + p, "Sec-Fetch-Site: cross-site\r\n"), 403},
      {"cross-site save", request("POST", "/_/save/tok", "127.0.0.1:" + p, "Sec-Fetch-Site: cross-site\r\n"), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string resp = net::exchange(s.port(), c.req);
    EXPECT_THAT(resp, StartsWith("HTTP/1.1 " + std::to_string(c.status) + " "));
    if (c.status == 403) {
      EXPECT_THAT(resp, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
      EXPECT_THAT(resp, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
      EXPECT_THAT(resp, ::testing::EndsWith("\r\n\r\nForbidden\n"));
    }
  }
  // Only the two allowed requests were logged, with the token redacted.
  const std::string log = s.log();
  // The pattern has to match the whole log, so a single line from any of the nine refused requests
  // fails the test.
  EXPECT_THAT(log, MatchesRegex(".{24} Server listening on 127.0.0.1:[0-9]+\n"
                                "(.{24} GET /_/read/<redacted> 401 [0-9.]+(ns|µs|ms|s)\n){2}"));
}

TEST(Guards, SameOriginOnStateChangingRoutes) {
  SiteServer s;
  const std::string host = "127.0.0.1:" + std::to_string(s.port());
  struct Case {
    const char* name;
    std::string extra;
    int status;
  };
  const Case cases[] = {
      {"same-origin", "Sec-Fetch-Site: same-origin\r\n", 401},
      {"same-origin with matching origin", "Sec-Fetch-Site: same-origin\r\nOrigin: http://" + host + "\r\n", 401},
      {"no fetch metadata (command line)", "", 403},
      {"same-site", "Sec-Fetch-Site: same-site\r\n", 403},
      {"none", "Sec-Fetch-Site: none\r\n", 403},
      {"other origin spelling", "Sec-Fetch-Site: same-origin\r\nOrigin: http://localhost:" + std::to_string(s.port()) + "\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(net::exchange(s.port(), request("POST", "/_/save/tok", host, c.extra)),
                StartsWith("HTTP/1.1 " + std::to_string(c.status) + " "));
  }
  // same-site passes the host guard, so unguarded routes answer.
  EXPECT_THAT(net::exchange(s.port(), request("GET", "/_/read/t", host, "Sec-Fetch-Site: same-site\r\n")),
              StartsWith("HTTP/1.1 401 "));
  // A handler that never sets a status is logged with 200.
  EXPECT_THAT(net::exchange(s.port(), request("GET", "/quiet", host)), StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(s.log(), HasSubstr(" GET /quiet 200 "));
  EXPECT_THAT(s.log(), HasSubstr(" POST /_/save/<redacted> 401 "));
  // Refusals by the same-origin guard are logged, unlike those of the host guard, because this
  // guard runs inside the logging middleware.
  EXPECT_THAT(s.log(), HasSubstr(" POST /_/save/<redacted> 403 "));
}

TEST(Guards, InternalPaths) {
  SiteServer s;
  EXPECT_TRUE(s.server().isInternal(s.dir() / "config"));
  EXPECT_TRUE(s.server().isInternal(s.dir() / "config/versions/x/a.html"));
  // Shares the leading text "config" but is a sibling folder, so a plain prefix comparison would
  // get this wrong.
  EXPECT_FALSE(s.server().isInternal(s.dir() / "configs/a.html"));
  EXPECT_FALSE(s.server().isInternal(s.dir() / "home/a.html"));
}

TEST(Security, RedactValidateAndDurations) {
  EXPECT_EQ(redactPath("/_/save/abc"), "/_/save/<redacted>");
  // The version name after the token is dropped too, as everything behind the prefix is replaced.
  EXPECT_EQ(redactPath("/_/version/abc/2024.html"), "/_/version/<redacted>");
  EXPECT_EQ(redactPath("/_/workspace-request/abc"), "/_/workspace-request/<redacted>");
  EXPECT_EQ(redactPath("/notes/a.html"), "/notes/a.html");
  EXPECT_EQ(redactPath("/_/live-sync/stream"), "/_/live-sync/stream");

  struct Case {
    const char* rel;
    const char* want;  // nullptr: error
    const char* error;
  };
  // Dot segments are resolved in the text before the check: a/../b.html stays inside, while
  // ../v/x.html becomes /home/v/x.html and leaves. The empty path is home itself, which is not
  // strictly inside it.
  const Case cases[] = {
      {"a/b.html", "/home/u/a/b.html", nullptr},
      {"a/../b.html", "/home/u/b.html", nullptr},
      {"../v/x.html", nullptr, "path escapes home directory: \"../v/x.html\""},
      {"", nullptr, "path escapes home directory: \"\""},
      {"/etc/passwd", nullptr, "invalid path: \"/etc/passwd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = ValidatePath(c.rel, "/home/u");
    EXPECT_EQ(r.ok(), c.want != nullptr);
    if (r.ok()) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The explicit length 3 keeps the NUL byte; built from the literal alone, the string would end
  // at "a" and be a valid path.
  EXPECT_FALSE(ValidatePath(std::string("a\0b", 3), "/home/u").ok());

  using std::chrono::nanoseconds;
  EXPECT_EQ(formatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(formatDuration(nanoseconds(150)), "150ns");
  EXPECT_EQ(formatDuration(nanoseconds(87500)), "87.5µs");
  EXPECT_EQ(formatDuration(nanoseconds(1234000)), "1.234ms");
  EXPECT_EQ(formatDuration(nanoseconds(2010000000)), "2.01s");
  EXPECT_EQ(formatDuration(nanoseconds(90'000'000'000)), "1m30s");
  // 3723.5 seconds are 3600 + 120 + 3.5, and the fraction stays with the seconds.
  EXPECT_EQ(formatDuration(nanoseconds(3'723'500'000'000)), "1h2m3.5s");
}

}  // namespace
}  // namespace pageloom::server
