// Wire from request to stream on a real server: the caller guard, pages and
// processes naming their file, the exclusive handler with its history and
// watcher lease, every error answer, and resume after a reconnect.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/test_client.h"
#include "server/server.h"
#include "server/site_fixture.h"
#include "server/wire_routes.h"
#include "session/path_rules.h"
#include "util/testing.h"

namespace pageloom::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using pageloom::testing::writeFile;

const std::string kPage = "<!DOCTYPE html>\n<html><body><p>hello</p></body></html>\n";

// Percent-encodes everything but letters, digits and four path characters, so "/a b" becomes
// "/a%20b". The loop variable is unsigned because isalnum is undefined for negative values.
std::string urlEscape(const std::string& s) {
  std::string out;
  for (const unsigned char c : s) {
    if (isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Reads the number after the first "id: " of an event; stoll stops at the line end. An event
// without an id gives -1.
int64_t idOf(const std::string& ev) {
  const size_t at = ev.find("id: ");
  return at == std::string::npos ? -1 : std::stoll(ev.substr(at + 4));
}

// Runs a real server with live sync over a temporary set of pages and offers each request in two
// forms, as a process without browser headers and as a page with them. The two differ in their
// headers and in how they name the file.
class WireRoutesTest : public SiteTest {
 protected:
  WireRoutesTest() {
    writeFile(home_ + "/notes/page.html", kPage);
    writeFile(home_ + "/notes/other.html", kPage);
    writeFile(home_ + "/.hidden/page.html", kPage);
    SiteParts parts;
    parts.liveSync.emplace();
    // Short watcher intervals keep the tests quick.
    parts.liveSync->watcher.poll = 25ms;
    parts.liveSync->watcher.quiet = 150ms;
    serve(std::move(parts));
    // Only this page is registered. other.html and the hidden page exist on disk but are left
    // unregistered, so tests can show that existing is not enough.
    page_ = reg("notes/page.html");
    pageURL_ = "http://" + host() + "/notes/page.html";
  }

  static constexpr const char* kPageHeaders = "Sec-Fetch-Site: same-origin\r\n";

  // A stream as a process opens it (no browser headers).
  std::unique_ptr<net::EventStream> processStream(const std::string& file, bool handler,
                                                  const std::string& extra = "") {
    return rawStream("/_/wire/subscribe?file=" + urlEscape(file) + (handler ? "&role=handler" : ""), extra);
  }
  std::unique_ptr<net::EventStream> pageStream(const std::string& extra = "") {
    return rawStream("/_/wire/subscribe?page-url=" + urlEscape(pageURL_), kPageHeaders + extra);
  }
  // A stream with exactly the given browser headers. An open stream's body
  // starts at once, before any frame (a browser reports the stream open
  // only then); that first comment is read here.
  std::unique_ptr<net::EventStream> rawStream(const std::string& target, const std::string& headers) {
    auto s = std::make_unique<net::EventStream>(server_->port(), target, headers, false);
    // Consuming the opening comment here means the first next() in a test returns the first real
    // frame. Refused streams have no such comment and are returned as they are, for their status.
    if (s->status == 200) {
      EXPECT_EQ(s->next(), ": keepalive\n\n");
    }
    return s;
  }
  Response wireSend(const std::string& body, const std::string& headers,
                    const std::string& contentType = "application/json") {
    return send("POST", "/_/wire/send", body, headers + "Content-Type: " + contentType + "\r\n");
  }
  // Sending no browser headers is what makes the server treat this as a local process.
  Response processSend(const std::string& body) { return wireSend(body, ""); }
  Response pageSend(const std::string& body) {
    // The page is named by the Page-URL header, so a page's body needs no file member.
    return wireSend(body, std::string(kPageHeaders) + "Page-URL: " + pageURL_ + "\r\n");
  }
  std::string frame(const std::string& type, const std::string& id, const std::string& more = "") {
    // more is pasted in before the closing brace and so must start with a comma, as in
    // ",\"text\":\"again\"".
    return "{\"type\":\"" + type + "\",\"id\":\"" + id + "\",\"file\":\"" + page_->AbsPath + "\"" + more + "}";
  }

  std::shared_ptr<session::File> page_;
  std::string pageURL_;
};

// Calls the classifier directly with a fixed host, which covers header combinations without a
// running server.
TEST(WireCallerTest, Classification) {
  struct Case {
    const char* name;
    const char* site;
    const char* origin;
    bool isPage;
    bool allowed;
  };
  const Case cases[] = {
      {"no browser headers", "", "", false, true},
      {"same origin", "same-origin", "", true, true},
      {"same origin with its origin", "same-origin", "http://127.0.0.1:8000", true, true},
      {"same site", "same-site", "", true, false},
      {"cross site", "cross-site", "", true, false},
      {"none", "none", "", true, false},
      {"origin alone", "", "http://127.0.0.1:8000", true, true},
      {"other port", "", "http://127.0.0.1:8001", true, false},
      {"other host spelling", "same-origin", "http://localhost:8000", true, false},
      {"null origin", "", "null", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request r;
    r.host = "127.0.0.1:8000";
    // An empty string in the table means the header is absent, not sent with an empty value.
    if (*c.site) r.header.Set("Sec-Fetch-Site", c.site);
    if (*c.origin) r.header.Set("Origin", c.origin);
    const wireCaller got = classifyWireCaller(r);
    EXPECT_EQ(got.isPage, c.isPage);
    EXPECT_EQ(got.allowed, c.allowed);
  }
}

TEST_F(WireRoutesTest, APageRequestReachesTheHandlerAndTheReplyReachesThePage) {
  auto handler = processStream(page_->AbsPath, true);
  ASSERT_EQ(handler->status, 200);
  EXPECT_THAT(handler->head, HasSubstr("\r\nContent-Type: text/event-stream"));
  EXPECT_THAT(handler->head, HasSubstr("\r\nCache-Control: no-store"));
  auto page = pageStream();
  ASSERT_EQ(page->status, 200);

  // The body has no file and has spaces inside its payload. The frame that arrives carries the
  // registered path and the payload in compact form.
  Response raw = pageSend("{\"type\":\"wire/request\",\"id\":\"r1\",\"payload\": {\"n\": [1, 2]}}");
  EXPECT_EQ(raw.status, 200);
  // The handler is counted under delivered and the page's own stream under observers, hence one of
  // each.
  EXPECT_EQ(raw.body, "{\"delivered\":1,\"observers\":1,\"ok\":true}\n");
  const std::string request = handler->next();
  EXPECT_THAT(request, StartsWith("id: "));
  EXPECT_THAT(request, HasSubstr("\ndata: {\"v\":1,\"type\":\"wire/request\",\"id\":\"r1\",\"from\":\"page\",\"file\":\"" +
                                     page_->AbsPath + "\",\"payload\":{\"n\":[1,2]}}\n\n"));
  // The sender's own stream gets the frame too, identical down to the event id.
  EXPECT_EQ(page->next(), request);

  // A process's claims about version and sender are overwritten, and its
  // path is cleaned.
  const std::string dotted = home_ + "/notes/./page.html";
  raw = processSend("{\"v\":7,\"from\":\"page\",\"type\":\"wire/done\",\"id\":\"r1\",\"file\":\"" + dotted +
                    "\",\"text\":\"<ok>\"}");
  EXPECT_EQ(raw.body, "{\"delivered\":1,\"observers\":1,\"ok\":true}\n");
  EXPECT_THAT(page->next(), HasSubstr("data: {\"v\":1,\"type\":\"wire/done\",\"id\":\"r1\",\"from\":\"process\",\"file\":\"" +
                                          page_->AbsPath + "\",\"text\":\"<ok>\"}\n\n"));

  // A text over 4,096 bytes arrives cut.
  processSend(frame("wire/status", "r2", ",\"text\":\"" + std::string(5000, 'a') + "\""));
  // Of the 5,000 bytes sent, 4,096 arrive. The closing quote and brace in the expected text prove
  // that nothing follows the cut.
  EXPECT_THAT(page->next(), HasSubstr("\"text\":\"" + std::string(4096, 'a') + "\"}"));
}

// Each row breaks one rule of the send route, and a few rows sit exactly on a limit to show that
// it is still accepted. The type limit counts the prefix: "wire/" plus 59 letters makes 64 bytes
// and passes, while 60 letters make 65 and fail.
TEST_F(WireRoutesTest, SendErrors) {
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
    int status;
    std::string error;
  };
  const std::string id129(129, 'i');
  const Case cases[] = {
      {"plain text", frame("wire/x", "a"), "text/plain", 415, "expected application/json"},
      {"with charset", frame("wire/x", "a"), "application/json; charset=utf-8", 200, ""},
      {"too large", std::string(1048577, ' '), "application/json", 413, "wire frame too large"},
      {"not json", "{\"type\":", "application/json", 400, "invalid JSON"},
      {"wrong member type", "{\"type\":\"wire/x\",\"id\":3}", "application/json", 400, "invalid JSON"},
      {"type without prefix", frame("request", "a"), "application/json", 400, "invalid type"},
      {"type in capitals", frame("Wire/done", "a"), "application/json", 400, "invalid type"},
      {"type of 65 bytes", frame("wire/" + std::string(60, 'x'), "a"), "application/json", 400, "invalid type"},
      {"type of 64 bytes", frame("wire/" + std::string(59, 'x'), "a"), "application/json", 200, ""},
      {"empty id", frame("wire/x", ""), "application/json", 400, "invalid id"},
      {"id of 129 bytes", frame("wire/x", id129), "application/json", 400, "invalid id"},
      {"relative file", "{\"type\":\"wire/x\",\"id\":\"a\",\"file\":\"notes/page.html\"}", "application/json", 404,
       "unknown file"},
      {"unregistered file", "{\"type\":\"wire/x\",\"id\":\"a\",\"file\":\"" + home_ + "/notes/other.html\"}",
       "application/json", 404, "unknown file"},
      {"outside home", "{\"type\":\"wire/x\",\"id\":\"a\",\"file\":\"/etc/passwd\"}", "application/json", 404,
       "unknown file"},
      {"climbing out", "{\"type\":\"wire/x\",\"id\":\"a\",\"file\":\"" + home_ + "/../x.html\"}", "application/json",
       404, "unknown file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response raw = wireSend(c.body, "", c.contentType);
    EXPECT_EQ(raw.status, c.status);
    if (c.status == 200) {
      // An accepted frame still reports zero for both counts, because no stream is open in this
      // test.
      EXPECT_EQ(raw.body, "{\"delivered\":0,\"observers\":0,\"ok\":true}\n");
    } else {
      // Refusals share one JSON shape, so comparing the whole body checks the wording as well as
      // the status.
      EXPECT_EQ(raw.body, "{\"error\":\"" + c.error + "\",\"ok\":false}\n");
    }
  }
  EXPECT_EQ(processSend("{\"type\":\"wire/x\",\"id\":\"a\",\"file\":\"" + home_ + "/.hidden/page.html\"}").status,
            404);
  // Nothing was retained for a file nobody subscribed to.
  EXPECT_EQ(server_->wireHub().retainedBytes(), 0u);
}

// Covers refusals by the caller guard, then wrong roles and files, then the hub's own limits, and
// ends with a shutdown. The order matters, since the hub takes no new streams after the last step.
TEST_F(WireRoutesTest, GuardAndSubscribeErrors) {
  const std::string port = std::to_string(server_->port());
  const std::string body = frame("wire/x", "a");
  // Pages of other origins are refused on both endpoints.
  EXPECT_EQ(wireSend(body, "Sec-Fetch-Site: cross-site\r\n").status, 403);
  EXPECT_EQ(wireSend(body, "Sec-Fetch-Site: same-site\r\nOrigin: http://127.0.0.1:1\r\n").status, 403);
  // The port is right and only the host is spelled differently, which is enough to be refused.
  EXPECT_EQ(wireSend(body, "Origin: http://localhost:" + port + "\r\nPage-URL: " + pageURL_ + "\r\n").status, 403);
  EXPECT_EQ(rawStream("/_/wire/subscribe?page-url=" + urlEscape(pageURL_), "Sec-Fetch-Site: same-site\r\n")->status,
            403);
  // A page may not be the handler, and names its file by its URL only.
  EXPECT_EQ(rawStream("/_/wire/subscribe?role=handler&page-url=" + urlEscape(pageURL_), kPageHeaders)->status, 403);
  // The file parameter names a registered page, yet it is ignored for a page caller. Without a
  // page URL nothing is found.
  EXPECT_EQ(rawStream("/_/wire/subscribe?file=" + urlEscape(page_->AbsPath), kPageHeaders)->status, 404);
  EXPECT_EQ(processStream(home_ + "/notes/other.html", false)->status, 404);
  EXPECT_EQ(send("GET", "/_/wire/other").status, 404);
  // The path exists for POST only, so the router answers 405 here and 404 for the unknown path
  // above.
  EXPECT_EQ(send("GET", "/_/wire/send").status, 405);

  // One handler; up to 8 subscribers.
  auto first = processStream(page_->AbsPath, true);
  ASSERT_EQ(first->status, 200);
  // The second handler is turned away while the first stream is still open.
  EXPECT_EQ(processStream(page_->AbsPath, true)->status, 409);
  std::vector<std::unique_ptr<net::EventStream>> observers;
  // Seven observers and the handler make eight subscribers, so the next stream is the ninth and
  // gets 429.
  for (int i = 0; i < 7; ++i) {
    observers.push_back(processStream(page_->AbsPath, false));
    ASSERT_EQ(observers.back()->status, 200);
  }
  EXPECT_EQ(processStream(page_->AbsPath, false)->status, 429);
  // After the first handler leaves, a new one is accepted.
  first.reset();
  // The server notices the closed connection some time later, so the attempt is repeated until the
  // old handler's place is free.
  EXPECT_TRUE(pageloom::testing::waitUntil([&] { return processStream(page_->AbsPath, true)->status == 200; }));

  // Shutting down the hub ends streams that are already open: the observer reads an empty event
  // and is marked as ended. A new subscriber then gets 503, the answer for hub errors other than
  // the two limits.
  server_->wireHub().shutdown();
  EXPECT_EQ(observers[0]->next(), "");
  EXPECT_TRUE(observers[0]->ended);
  EXPECT_EQ(processStream(page_->AbsPath, false)->status, 503);
}

// Follows a handler stream through its life. The history entry and the lease are both made before
// the response starts, so they can be checked without waiting as soon as the status is 200.
TEST_F(WireRoutesTest, AHandlerSeedsTheHistoryAndKeepsTheFileWatched) {
  EXPECT_EQ(ls_->watcher().refs(page_->AbsPath), 0);
  {
    // The inner block closes the stream at its end, which is what should give the lease back.
    auto handler = processStream(page_->AbsPath, true);
    ASSERT_EQ(handler->status, 200);
    EXPECT_EQ(ls_->watcher().refs(page_->AbsPath), 1);
    // The page was not saved through the server, so the single entry is the one made when the
    // handler attached.
    auto entries = store_->List(page_->HistoryKey(), page_->AbsPath);
    ASSERT_TRUE(entries.ok());
    EXPECT_EQ(entries->size(), 1u);
  }
  // Waits because the lease is returned on the server's side, after it has seen the disconnect.
  EXPECT_TRUE(pageloom::testing::waitUntil([&] { return ls_->watcher().refs(page_->AbsPath) == 0; }));
}

// Sends a status and two done frames for the same id, then reconnects from the status. Only the
// first done is replayed; the repeated one, though seen live, is not.
TEST_F(WireRoutesTest, AReconnectingSubscriberGetsTheOutcomeItMissed) {
  auto observer = processStream(page_->AbsPath, false);
  processSend(frame("wire/status", "r1"));
  processSend(frame("wire/done", "r1"));
  processSend(frame("wire/done", "r1", ",\"text\":\"again\""));
  const std::string status = observer->next();
  const std::string done = observer->next();
  EXPECT_THAT(observer->next(), HasSubstr("again"));
  observer.reset();

  // Claims the status as the last event seen, so the done frame that followed it counts as missed.
  auto back = processStream(page_->AbsPath, false, "Last-Event-ID: " + std::to_string(idOf(status)) + "\r\n");
  ASSERT_EQ(back->status, 200);
  EXPECT_EQ(back->next(), done);
  // Nothing else was missed: the next frame is the one sent now.
  processSend(frame("wire/status", "r2"));
  EXPECT_THAT(back->next(), HasSubstr("\"id\":\"r2\""));
  // The query parameter serves when the header is absent.
  auto query = rawStream("/_/wire/subscribe?file=" + urlEscape(page_->AbsPath) +
                             "&lastEventId=" + std::to_string(idOf(done) - 1),
                         "");
  // The id passed is one below that of the done frame, which makes done the first event after it.
  EXPECT_EQ(query->next(), done);
}

}  // namespace
}  // namespace pageloom::server
