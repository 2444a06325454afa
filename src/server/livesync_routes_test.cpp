// Live sync from request to stream on a real server with a real live-sync
// service: streams, relays, saves, resume, slow tabs and shutdown.
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/test_client.h"
#include "server/server.h"
#include "server/site_fixture.h"
#include "session/path_rules.h"
#include "util/testing.h"

namespace pageloom::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using pageloom::testing::kPatience;
using pageloom::testing::readFile;
using pageloom::testing::waitUntil;
using pageloom::testing::writeFile;

const std::string kPage = "<!DOCTYPE html>\n<html><body><p>hello</p></body></html>\n";

int64_t idOf(const std::string& ev) {
  const size_t at = ev.find("id: ");
  return at == std::string::npos ? -1 : std::stoll(ev.substr(at + 4));
}

class LiveSyncRoutesTest : public SiteTest {
 protected:
  LiveSyncRoutesTest() {
    writeFile(home_ + "/notes/page.html", kPage);
    writeFile(home_ + "/index.html", kPage);
    SiteParts parts;
    // The watcher's quiet time passes only when the test moves its clock.
    parts.liveSync.emplace();
    parts.liveSync->watcher = {25ms, 150ms, clock_.fn()};
    serve(std::move(parts));
    page_ = reg("notes/page.html");
    pageURL_ = "http://" + host() + "/notes/page.html";
    // The tab loaded its page before it opens a stream.
    EXPECT_EQ(get("/notes/page.html"), 200);
  }
  ~LiveSyncRoutesTest() override { stop(); }  // the watcher runs on clock_

  std::string streamTarget(const std::string& query = "") const {
    return "/_/live-sync/stream?page-url=" + pageURL_ + query;
  }
  std::unique_ptr<net::EventStream> open(const std::string& query = "", const std::string& extra = "") {
    auto s = std::make_unique<net::EventStream>(server_->port(), streamTarget(query), extra);
    if (s->status == 200) {
      EXPECT_THAT(s->next(), StartsWith("event: cursor\n"));
    }
    return s;
  }
  // Waits until the disk watcher has looked at the files again since the call.
  bool watcherLookedAgain() {
    const uint64_t from = ls_->watcher().rounds();
    return waitUntil([&] { return ls_->watcher().rounds() >= from + 2; });
  }
  // The status of a save.
  int save(const std::string& html) { return post("/_/save/" + page_->Token, html).status; }
  // Status and body of a relay POST.
  std::pair<int, std::string> relay(const std::string& body, const std::string& pageURL = "") {
    const Response r = post("/_/live-sync/save", body,
                            "Content-Type: application/json\r\nPage-URL: " + (pageURL.empty() ? pageURL_ : pageURL) + "\r\n");
    return {r.status, r.body};
  }
  int get(const std::string& target) { return send("GET", target, "", "Sec-Fetch-Site: same-origin\r\n").status; }

  pageloom::testing::ManualClock clock_;
  std::shared_ptr<session::File> page_;
  std::string pageURL_;
};

TEST_F(LiveSyncRoutesTest, AStreamStartsWithItsCursor) {
  net::EventStream s(server_->port(), streamTarget());
  ASSERT_EQ(s.status, 200);
  EXPECT_THAT(s.head, HasSubstr("\r\nContent-Type: text/event-stream"));
  EXPECT_THAT(s.head, HasSubstr("\r\nCache-Control: no-store"));
  EXPECT_THAT(s.head, HasSubstr("\r\nX-Accel-Buffering: no"));
  const std::string cursor = s.next();
  EXPECT_EQ(cursor, "event: cursor\nid: " + std::to_string(ls_->hub().lastSeq()) + "\ndata: {\"seq\":" +
                        std::to_string(ls_->hub().lastSeq()) + "}\n\n");
  EXPECT_THAT(readFile(dir_ / "log"), HasSubstr("live-sync stream for notes/page.html has no resume-id"));

  // An empty path names index.html in the home folder.
  ASSERT_TRUE(sessions_->Register(home_ + "/index.html", session::ViaOpen).ok());
  net::EventStream index(server_->port(), "/_/live-sync/stream?page-url=http://" + host());
  EXPECT_EQ(index.status, 200);
}

TEST_F(LiveSyncRoutesTest, StreamsOfUnknownPagesAndForeignRequestsAreRefused) {
  const std::string port = std::to_string(server_->port());
  for (const std::string& url : std::vector<std::string>{std::string(), "http://localhost:" + port + "/notes/page.html", "https://" + host() + "/notes/page.html",
        "http://" + host() + "/notes/other.html", "http://" + host() + "/../x/notes/page.html",
        std::string("notes/page.html"), "http://" + host() + "/notes/%zz.html"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(get("/_/live-sync/stream?page-url=" + url), 404);
  }
  // The stream is a same-origin route.
  const std::string raw = net::exchange(server_->port(), "GET " + streamTarget() + " HTTP/1.1\r\nHost: " + host() +
                                                             "\r\nSec-Fetch-Site: same-site\r\n\r\n");
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 403 "));
}

TEST_F(LiveSyncRoutesTest, RelaysReachLiveTabsAndSavesReachSavedTabs) {
  auto live1 = open(), live2 = open(), saved = open("&lane=saved");
  auto [status, body] = relay(R"({"html":"<p>typing</p>","sender":"tab-1","identityMap":{"x": 1}})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "{\"ok\":true}");
  for (auto* s : {live1.get(), live2.get()}) {
    const std::string ev = s->next();
    EXPECT_THAT(ev, HasSubstr("data: {\"html\":\"<p>typing</p>\",\"sender\":\"tab-1\",\"seq\":"));
    EXPECT_THAT(ev, HasSubstr(",\"identityMap\":{\"x\":1}}\n\n"));
  }
  EXPECT_EQ(readFile(home_ + "/notes/page.html"), kPage);  // a relay writes nothing

  // A save reaches the saved lane, without the token, and is not reported
  // back as an outside change: the watcher read the saved file and the
  // quiet time passed, yet the next frames are the ones sent after.
  ASSERT_EQ(save("<!DOCTYPE html>\n<html pageloomtoken=\"" + page_->Token + "\"><body>v2</body></html>"), 200);
  EXPECT_THAT(saved->next(), HasSubstr("\"html\":\"<!DOCTYPE html>\\n<html><body>v2</body></html>\",\"sender\":\"file-system\""));
  ASSERT_TRUE(watcherLookedAgain());
  clock_.advance(150ms);
  ASSERT_TRUE(watcherLookedAgain());
  ASSERT_EQ(relay(R"({"html":"<p>after</p>","sender":"tab-2"})").first, 200);
  EXPECT_THAT(live1->next(), HasSubstr("<p>after</p>"));
  ASSERT_EQ(save("<!DOCTYPE html>\n<html><body>v3</body></html>"), 200);
  EXPECT_THAT(saved->next(), HasSubstr("v3"));
}

TEST_F(LiveSyncRoutesTest, RelayedPagesReachTabsInOneForm) {
  // However a page escaped its markup, tabs get it written one way. Long
  // pages (over 128 bytes) written that way already are passed on as they
  // came; the others are decoded and written anew.
  const std::string tail(200, 'x');
  const auto body = [](const std::string& pages) { return "{" + pages + R"(,"sender":"tab-1"})"; };
  const auto page = [&](const std::string& sent) { return body(R"("html":")" + sent + "\""); };
  struct Case {
    const char* name;
    std::string body;
    std::string framed;  // the page's JSON string in the frame, without its quotes
  };
  const Case cases[] = {
      {"written as here", page(R"(<p class=\"a\">\n\u0001)" + tail), R"(<p class=\"a\">\n\u0001)" + tail},
      {"escaped markup", page(R"(\u003cp\u003e)" + tail), "<p>" + tail},
      {"escaped slash, letter", page(R"(<\/p>\u0041)" + tail), "</p>A" + tail},
      {"raw line separator", page("a\u2028b" + tail), R"(a\u2028b)" + tail},
      {"surrogate pair", page(R"(\ud83d\ude00)" + tail), "😀" + tail},
      {"short page", page(R"(\u003cb\u003e)"), "<b>"},
      {"the last page wins", body(R"("html":")" + tail + R"(","HTML":"<b>")"), "<b>"},
      {"a null page leaves the one before", body(R"("html":")" + tail + R"(","html":null)"), tail},
  };
  auto live = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(relay(c.body).first, 200);
    EXPECT_THAT(live->next(), HasSubstr("data: {\"html\":\"" + c.framed + "\",\"sender\":\"tab-1\",\"seq\":"));
  }
}

TEST_F(LiveSyncRoutesTest, RelayAnswersItsErrors) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string sender128(128, 's'), sender129(129, 's'), page = "<p>" + std::string(200, 'x') + "</p>";
  const Case cases[] = {
      {"not json", "<p>", 400, "invalid json body"},
      {"array", "[1]", 400, "invalid json body"},
      {"html not a string", R"({"html":1,"sender":"a"})", 400, "invalid json body"},
      {"no html", R"({"sender":"a"})", 400, "missing html"},
      {"null body", "null", 400, "missing html"},
      {"no sender", R"({"html":"x"})", 400, "invalid sender"},
      {"long sender", R"({"html":"x","sender":")" + sender129 + "\"}", 400, "invalid sender"},
      {"sender of 128 bytes", R"({"html":"x","sender":")" + sender128 + "\"}", 200, ""},
      {"identity map null", R"({"html":"x","sender":"a","identityMap":null})", 400, "identityMap must be an object"},
      {"identity map array", R"({"html":"x","sender":"a","identityMap":[]})", 400, "identityMap must be an object"},
      {"member names ignore case", R"({"HTML":"x","Sender":"a"})", 200, ""},
      // A long page is passed on as it came; the rest of the body is checked
      // all the same.
      {"long page, invalid elsewhere", R"({"html":")" + page + R"(","sender":"a","x":tru})", 400, "invalid json body"},
      {"long page, more after the body", R"({"html":")" + page + R"(","sender":"a"} {})", 400, "invalid json body"},
      {"long page, raw line break", "{\"html\":\"" + page + "\n\",\"sender\":\"a\"}", 400, "invalid json body"},
      {"long page, no sender", R"({"html":")" + page + R"("})", 400, "invalid sender"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = relay(c.body);
    EXPECT_EQ(status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(body, "{\"error\":\"" + c.answer + "\",\"ok\":false}\n");
    }
  }
  EXPECT_EQ(relay(R"({"html":"x","sender":"a"})", "http://" + host() + "/nope.html").second,
            "{\"error\":\"unknown page\",\"ok\":false}\n");

  // A body over 12 MiB is refused from its announced length, before it is sent.
  const int fd = net::dial(server_->port());
  net::sendAll(fd, "POST /_/live-sync/save HTTP/1.1\r\nHost: " + host() + "\r\nSec-Fetch-Site: same-origin\r\nPage-URL: " +
                       pageURL_ + "\r\nContent-Length: 12582913\r\n\r\n");
  const std::string raw = net::readResponse(fd);
  ::close(fd);
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(raw, HasSubstr("body too large (max 12MB)"));
}

TEST_F(LiveSyncRoutesTest, AReconnectingTabGetsWhatItMissed) {
  auto tab = open();
  ASSERT_EQ(relay(R"({"html":"<p>1</p>","sender":"a"})").first, 200);
  const int64_t seen = idOf(tab->next());
  tab->close();
  ASSERT_EQ(relay(R"({"html":"<p>2</p>","sender":"a"})").first, 200);
  ASSERT_EQ(relay(R"({"html":"<p>3</p>","sender":"a"})").first, 200);

  // By the header or by the query: the missed frames, then nothing but
  // what comes next.
  net::EventStream byHeader(server_->port(), streamTarget(), "Last-Event-ID:  " + std::to_string(seen) + " \r\n");
  net::EventStream byQuery(server_->port(), streamTarget("&lastEventId=" + std::to_string(seen)));
  for (auto* back : {&byHeader, &byQuery}) {
    SCOPED_TRACE(back == &byHeader ? "header" : "query");
    EXPECT_EQ(back->next(), "event: cursor\nid: " + std::to_string(seen) + "\ndata: {\"seq\":" + std::to_string(seen) + "}\n\n");
    EXPECT_THAT(back->next(), HasSubstr("<p>2</p>"));
    EXPECT_THAT(back->next(), HasSubstr("<p>3</p>"));
  }
  ASSERT_EQ(relay(R"({"html":"<p>4</p>","sender":"a"})").first, 200);
  for (auto* back : {&byHeader, &byQuery}) EXPECT_THAT(back->next(), HasSubstr("<p>4</p>"));
}

// (That a publisher never waits for a slow stream's queue is shown in the
// hub's own tests.)
TEST_F(LiveSyncRoutesTest, ATabThatStopsReadingIsDroppedWithoutHoldingOthersUp) {
  auto reader = open();
  // A tab that never reads, with a small socket: it fills up, then its
  // stream is dropped.
  net::EventStream stalled(server_->port(), streamTarget(), "", true, 16 * 1024);
  ASSERT_EQ(stalled.status, 200);
  const std::string body = R"({"html":")" + std::string(512 * 1024, 'x') + R"(","sender":"a"})";
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(relay(body).first, 200);
    EXPECT_THAT(reader->next(), HasSubstr("xxxx")) << i;
  }
  EXPECT_TRUE(waitUntil([&] { return ls_->hub().subscriberCount(page_->AbsPath) == 1; }));
  EXPECT_EQ(ls_->hub().subscriberCount(page_->AbsPath), 1u);
}

TEST_F(LiveSyncRoutesTest, AWriteStalledForTwoSecondsEndsTheStream) {
  // One frame larger than the most the server's socket and this tab's
  // small one take together: the write cannot finish.
  const size_t frame = 12000000;
  ASSERT_LT(net::tcpSendBufferLimit() + 64 * 1024, frame);
  net::EventStream stalled(server_->port(), streamTarget(), "", true, 16 * 1024);
  ASSERT_EQ(stalled.status, 200);
  const auto start = net::Clock::now();
  ASSERT_EQ(relay(R"({"html":")" + std::string(frame, 'x') + R"(","sender":"a"})").first, 200);
  EXPECT_TRUE(waitUntil([&] { return ls_->hub().subscriberCount(page_->AbsPath) == 0; }));
  // Not before the write stalled for two seconds.
  EXPECT_GE(net::Clock::now() - start, 2s);
}

TEST_F(LiveSyncRoutesTest, ShutdownAndDroppingEndStreamsPromptly) {
  auto a = open(), b = open();
  // Each stream ends, long before its keep-alive comment (every 25 s)
  // would find out.
  ls_->DropSubscribers(page_->AbsPath);
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_EQ(s->next(), "");
    EXPECT_TRUE(s->ended);
  }
  auto c = open();
  ls_->Shutdown();
  EXPECT_EQ(c->next(), "");
  EXPECT_TRUE(c->ended);
  // Streams that arrive afterwards end right after their cursor.
  auto late = open();
  EXPECT_EQ(late->next(), "");
  EXPECT_TRUE(late->ended);
}

TEST_F(LiveSyncRoutesTest, ThePageScriptIsServedToEveryPageAndRevalidated) {
  const std::string req = "GET /_/pageloom.js HTTP/1.1\r\nHost: " + host() + "\r\nSec-Fetch-Dest: script\r\n";
  const std::string raw = net::exchange(server_->port(), req + "\r\n");
  ASSERT_THAT(raw, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(raw, HasSubstr("\r\nContent-Type: text/javascript; charset=utf-8\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nCache-Control: no-cache\r\n"));
  EXPECT_THAT(raw, HasSubstr("window.PageLoom = {"));
  const size_t at = raw.find("\r\nETag: ") + 8;
  const std::string etag = raw.substr(at, raw.find("\r\n", at) - at);
  EXPECT_THAT(net::exchange(server_->port(), req + "If-None-Match: " + etag + "\r\n\r\n"), StartsWith("HTTP/1.1 304 "));
}

}  // namespace
}  // namespace pageloom::server
