// Pages saved at their own URL with PUT, as single-file wikis save: from
// request to response on a real server with a temporary home.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "htmlutil/markers.h"
#include "server/site_fixture.h"
#include "util/testing.h"

namespace pageloom::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using pageloom::testing::exists;
using pageloom::testing::readFile;
using pageloom::testing::writeFile;

const std::string kWiki = "<!doctype html>\n<html lang=\"en\"><head></head><body>wiki</body></html>\n";

class PutRoutesTest : public SiteTest {
 protected:
  PutRoutesTest() {
    writeFile(home_ + "/notes/wiki.html", kWiki);
    writeFile(home_ + "/notes/other.html", kWiki);
    writeFile(home_ + "/trusted/card.pageloom", kWiki);
    SiteParts parts;
    parts.store = true;
    parts.hooks.Notify = [this](const std::string& title, const std::string& message) {
      std::lock_guard lock(mu_);
      notices_.push_back(title + ": " + message);
    };
    // A trusted folder whose .pageloom files a GET would register: a PUT
    // never does.
    parts.hooks.TrustedCovers = [this](const std::string& p) { return p.starts_with(home_ + "/trusted/"); };
    parts.hooks.Route = [this](const std::string&) -> std::pair<std::string, bool> {
      ++routed_;
      return {"", false};
    };
    serve(std::move(parts));
  }
  ~PutRoutesTest() override { stop(); }

  // As a wiki's own script sends it.
  Response put(const std::string& target, const std::string& body, const std::string& extra = "") {
    return send("PUT", target, body,
                "Sec-Fetch-Site: same-origin\r\nOrigin: http://" + host() +
                    "\r\nContent-Type: text/html;charset=UTF-8\r\n" + extra);
  }
  size_t versionCount(const std::shared_ptr<session::File>& f) {
    f->Lock();
    auto list = store_->List(f->HistoryKey(), f->AbsPath);
    f->Unlock();
    return list.ok() ? list->size() : 0;
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }

  std::mutex mu_;
  std::vector<std::string> notices_;  // guarded by mu_
  std::atomic<int> routed_{0};
};

TEST_F(PutRoutesTest, AnswersAndRefusals) {
  auto f = reg("notes/wiki.html");
  const std::string same = "Sec-Fetch-Site: same-origin\r\nOrigin: http://" + host() + "\r\n";
  const std::string page = "<!doctype html><html><body>saved</body></html>";
  struct Case {
    const char* name;
    std::string method, target, headers, body;
    int status;
    std::string allow;  // the Allow header, when one is expected
    std::string text;   // in the body
  };
  const Case cases[] = {
      {"options on a page", "OPTIONS", "/notes/wiki.html", same, "", 200, "GET, HEAD, PUT, OPTIONS", ""},
      {"options elsewhere", "OPTIONS", "/notes/other.html", same, "", 405, "GET, HEAD", "only pages it has opened"},
      {"options from the command line", "OPTIONS", "/notes/wiki.html", "", "", 403, "", "Forbidden"},
      {"preflight of another origin", "OPTIONS", "/notes/wiki.html",
       "Sec-Fetch-Site: same-site\r\nOrigin: http://127.0.0.1:1\r\nAccess-Control-Request-Method: PUT\r\n", "", 403,
       "", "Forbidden"},
      {"put from the command line", "PUT", "/notes/wiki.html", "", page, 403, "", "Forbidden"},
      {"put from another origin", "PUT", "/notes/wiki.html",
       "Sec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.1:1\r\n", page, 403, "", "Forbidden"},
      {"put to a file not opened", "PUT", "/notes/other.html", same, page, 405, "GET, HEAD", "only pages it has opened"},
      {"put to a new file", "PUT", "/notes/new.html", same, page, 405, "GET, HEAD", ""},
      {"put in a trusted folder", "PUT", "/trusted/card.pageloom", same, page, 405, "GET, HEAD", ""},
      {"put past the page's name", "PUT", "/notes/wiki.html/x", same, page, 405, "GET, HEAD", ""},
      {"empty body", "PUT", "/notes/wiki.html", same, "", 400, "", "Page Loom did not save wiki.html: empty body."},
      {"not a page", "PUT", "/notes/wiki.html", same, "<p>x</p>", 400, "",
       "Page Loom did not save wiki.html: body is not an HTML document."},
      {"json is not unwrapped", "PUT", "/notes/wiki.html", same + "Content-Type: application/json\r\n",
       "{\"content\":\"<p>x</p>\"}", 400, "", "not an HTML document"},
      {"if-match with a tag", "PUT", "/notes/wiki.html", same + "If-Match: \"abc\"\r\n", page, 412, "",
       "not the one this save was meant for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Allow"), c.allow);
    EXPECT_THAT(r.body, HasSubstr(c.text));
    if (c.status != 200) {
      EXPECT_EQ(r.header("DAV"), "");
    }
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(readFile(home_ + "/notes/wiki.html"), kWiki);
  }
  EXPECT_EQ(send("OPTIONS", "/notes/wiki.html", "", same).header("DAV"), "1");
  EXPECT_FALSE(exists(home_ + "/notes/new.html"));
  EXPECT_EQ(routed_, 0);
  EXPECT_EQ(versionCount(f), 0u);

  // Too large: the same limit as a save.
  Response big = send("PUT", "/notes/wiki.html", std::string(pages::kMaxDocumentBytes + 1, 'x'), same,
                      /*partial=*/true);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Page Loom did not save wiki.html: body too large (max 50MB).\n");

  // "*" matches a page that is on disk.
  Response star = put("/notes/wiki.html", page, "If-Match: *\r\n");
  EXPECT_EQ(star.status, 204);
  EXPECT_EQ(star.header("ETag"), "");
  EXPECT_EQ(star.header("Cache-Control"), "no-store");
  EXPECT_EQ(readFile(home_ + "/notes/wiki.html"), page);
}

TEST_F(PutRoutesTest, SavesThroughThePageWriter) {
  auto f = reg("notes/wiki.html");
  const std::string served = send("GET", "/notes/wiki.html").body;
  ASSERT_THAT(served, HasSubstr("pageloomtoken"));
  EXPECT_EQ(send("HEAD", "/notes/wiki.html").header("ETag"), "");

  // A wiki sends back what it was served, token and all: the token stays off the disk.
  const std::string edited = std::string(served).replace(served.find("wiki"), 4, "edited");
  ASSERT_EQ(put("/notes/wiki.html", edited).status, 204);
  EXPECT_EQ(readFile(home_ + "/notes/wiki.html"), htmlutil::StripToken(edited));
  EXPECT_EQ(versionCount(f), 2u);  // the first-open snapshot and the save
  // The same content again (an autosave with nothing new) keeps no new version.
  ASSERT_EQ(put("/notes/wiki.html", edited).status, 204);
  EXPECT_EQ(versionCount(f), 2u);
  EXPECT_TRUE(notices().empty());
  EXPECT_THAT(log(), HasSubstr("PUT /notes/wiki.html 204"));
  EXPECT_THAT(log(), Not(HasSubstr(f->Token)));

  // Another program's edit is kept as a version, the save goes on, and
  // the user hears of it once a minute at most.
  const std::string other = "<html><body>from another program</body></html>";
  writeFile(home_ + "/notes/wiki.html", other);
  ASSERT_EQ(put("/notes/wiki.html", "<html><body>wiki 2</body></html>").status, 204);
  EXPECT_EQ(readFile(home_ + "/notes/wiki.html"), "<html><body>wiki 2</body></html>");
  bool kept = false;
  f->Lock();
  for (const auto& e : *store_->List(f->HistoryKey(), f->AbsPath)) {
    kept = kept || *store_->Read(f->HistoryKey(), f->AbsPath, e.Name) == other;
  }
  f->Unlock();
  EXPECT_TRUE(kept);
  writeFile(home_ + "/notes/wiki.html", other + " again");
  ASSERT_EQ(put("/notes/wiki.html", "<html><body>wiki 3</body></html>").status, 204);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0],
            "Page Loom: notes/wiki.html was changed by another program while it was open. The page's save went "
            "through; the other program's version is in its history.");
  EXPECT_THAT(log(), HasSubstr("Stale write: notes/wiki.html changed on disk"));

  // A page that became a folder: nothing written, the cause in words.
  ASSERT_EQ(::unlink((home_ + "/notes/wiki.html").c_str()), 0);
  ASSERT_EQ(::mkdir((home_ + "/notes/wiki.html").c_str(), 0700), 0);
  Response folder = put("/notes/wiki.html", "<html>x</html>");
  EXPECT_EQ(folder.status, 500);
  EXPECT_EQ(folder.body, "Could not save wiki.html: wiki.html is now a folder.\n");
}

TEST_F(PutRoutesTest, PageThatRewritesItsHtmlElementKeepsOneIdentity) {
  writeFile(home_ + "/notes/wiki.pageloom", kWiki);
  auto f = reg("notes/wiki.pageloom");
  const std::string first = send("GET", "/notes/wiki.pageloom").body;
  const std::string id = htmlutil::ReadPageLoomID(first);
  ASSERT_FALSE(id.empty());
  // The wiki writes a new html element without the identity.
  const std::string saved = "<!doctype html>\n<html lang=\"en\"><body>wiki saved</body></html>\n";
  ASSERT_EQ(put("/notes/wiki.pageloom", saved).status, 204);
  EXPECT_EQ(readFile(home_ + "/notes/wiki.pageloom"), saved);
  EXPECT_EQ(versionCount(f), 2u);

  // Served again, the page has the same identity and its history the same
  // list; serving it changes nothing on disk.
  sessions_->RevokeAll();
  auto again = reg("notes/wiki.pageloom");
  EXPECT_EQ(htmlutil::ReadPageLoomID(send("GET", "/notes/wiki.pageloom").body), id);
  EXPECT_EQ(readFile(home_ + "/notes/wiki.pageloom"), saved);
  ASSERT_EQ(put("/notes/wiki.pageloom", "<html><body>wiki saved twice</body></html>").status, 204);
  EXPECT_EQ(again->HistoryKey(), f->HistoryKey());
  EXPECT_EQ(versionCount(again), 4u);  // both first opens and both saves, in one list
}

TEST_F(PutRoutesTest, AutosaveBurstLosesNothing) {
  auto f = reg("notes/wiki.html");
  // 20 saves of a 2.5 MB wiki from four connections at once, each different.
  constexpr int kSaves = 20;
  const std::string filler(2'500'000, 'w');
  const auto doc = [&](int i) { return "<html><body>" + filler + "<p>save " + std::to_string(i) + "</p></body></html>"; };
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; i < kSaves; i += 4) ok += put("/notes/wiki.html", doc(i)).status == 204;
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(ok, kSaves);
  // One whole save is on disk, never a mix, and every save is a version.
  const std::string onDisk = readFile(home_ + "/notes/wiki.html");
  std::vector<std::string> kept;
  f->Lock();
  for (const auto& e : *store_->List(f->HistoryKey(), f->AbsPath)) kept.push_back(*store_->Read(f->HistoryKey(), f->AbsPath, e.Name));
  f->Unlock();
  EXPECT_EQ(onDisk, kept.front());  // the newest version
  for (int i = 0; i < kSaves; ++i) EXPECT_EQ(std::count(kept.begin(), kept.end(), doc(i)), 1) << i;
  EXPECT_NE(std::system(("ls -a '" + home_ + "/notes' | grep -q pageloom-save").c_str()), 0);
}

TEST_F(PutRoutesTest, LinkOnlyPageIsReadOnlyOnceUntrusted) {
  ASSERT_TRUE(sessions_->InstallTrustedRoot(home_ + "/notes").ok());
  reg("notes/wiki.html", session::ViaLink);
  EXPECT_EQ(put("/notes/wiki.html", "<html>a</html>").status, 204);
  sessions_->RevokeTrustedRoot(home_ + "/notes");
  Response r = put("/notes/wiki.html", "<html>b</html>");
  EXPECT_EQ(r.status, 403);
  EXPECT_THAT(r.body, HasSubstr("read-only now that its folder is no longer trusted"));
  EXPECT_EQ(readFile(home_ + "/notes/wiki.html"), "<html>a</html>");
}

}  // namespace
}  // namespace pageloom::server
