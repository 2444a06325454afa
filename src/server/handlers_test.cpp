// Page serving, saving and versions, from request to response on a real
// server with a temporary home.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "htmlutil/markers.h"
#include "net/test_client.h"
#include "server/responses.h"
#include "server/server.h"
#include "server/site_fixture.h"
#include "session/path_rules.h"
#include "util/testing.h"

namespace pageloom::server {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using pageloom::testing::exists;
using pageloom::testing::readFile;
using pageloom::testing::writeFile;

// Token-free and ending in a newline. Tests compare response bodies and files on disk with it byte
// for byte, so a stray token, banner or lost newline shows as a mismatch.
const std::string kPage = "<!DOCTYPE html>\n<html lang=\"en\"><body><p>hello</p></body></html>\n";

// Starts a server over a small site tree with real files and a real version store, while the two
// dialogs are replaced by hooks that count calls and return what the test has set. A test steers
// them through answer_, trustAnswer_, trustedLive_ and trustDelay_ before it sends a request, then
// reads the counters. Counts run on within a test, so later expectations include the earlier
// calls.
class HandlersTest : public SiteTest {
 protected:
  HandlersTest() {
    writeFile(home_ + "/notes/page.html", kPage);
    writeFile(home_ + "/notes/style.css", "body{color:red}");
    // Not a valid gzip stream, so the body check in EncodedSidecars passes only if the bytes are
    // sent on as they are, without being unpacked.
    writeFile(home_ + "/notes/data.json.gz", "\x1f\x8b\x08 not really gzip");
    writeFile(home_ + "/other/side.css", "p{}");
    writeFile(home_ + "/notes/card.pageloom", "<html><body>card</body></html>");
    writeFile(home_ + "/.secret/x.css", "x");
    // Lies beside home, not in it: the target that links planted inside home lead to.
    writeFile(dir_ / "outside.html", "<html>outside</html>");
    writeFile(config_ + "/keep", "");
    SiteParts parts;
    parts.store = true;
    // Every reading of the store's clock is a millisecond later than the
    // one before: versions taken one after the other never share a time.
    parts.clock.emplace();
    // The counter sits behind a shared_ptr so that copies of this callable go on counting from one
    // atomic. It starts at the real time in milliseconds and hands out start+1, start+2 and so on,
    // however little real time passes between two readings.
    parts.clock->now = [at = std::make_shared<std::atomic<int64_t>>(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count())] {
      return util::SysTime(std::chrono::milliseconds(++*at));
    };
    parts.timings = BrokerTimings{30ms, 100ms, std::chrono::milliseconds(pageloom::testing::kPatience)};
    // Reads answer_ at the moment of the call, so a test must set it before sending the request
    // that may prompt. The arguments are ignored: only the count and the answer matter here.
    parts.hooks.Confirm = [this](const std::string&, const std::string&, bool) -> util::Result<platform::ConfirmChoice> {
      ++prompts_;
      return answer_;
    };
    // The sleep comes before the count, so two requests sent together overlap while the dialog is
    // still open. The address returned is only compared as text in the answer to /_/open-request;
    // no test connects to it.
    parts.hooks.TrustRequest = [this](const std::string& path, bool userOpened) -> std::pair<std::string, bool> {
      std::this_thread::sleep_for(trustDelay_);
      ++trustCalls_;
      trustAsked_ = path + (userOpened ? " opened" : " linked");
      return {"http://127.0.0.1:9/editable", trustAnswer_.load()};
    };
    parts.hooks.TrustedLive = [this](const std::string&) { return trustedLive_.load(); };
    // Comes last: files, clock and hooks must be in place before the first request, and parts is
    // moved from here.
    serve(std::move(parts));
  }
  // The hooks capture this and use members of this class. Those members are destroyed right after
  // this body, before the base class's destructor runs, so the server has to stop here.
  ~HandlersTest() override { stop(); }

  // Counts the stored versions in the file's history. HistoryKey and List run under the file's
  // lock, which the caller must not already hold. A failed listing counts as 0, the same as an
  // empty history.
  size_t versionCount(const std::shared_ptr<session::File>& f) {
    f->Lock();
    auto list = store_->List(f->HistoryKey(), f->AbsPath);
    f->Unlock();
    return list.ok() ? list->size() : 0;
  }

  std::atomic<int> prompts_{0};
  platform::ConfirmChoice answer_ = platform::ConfirmChoice::ConfirmAllowOnce;
  std::atomic<bool> trustAnswer_{true};
  std::atomic<bool> trustedLive_{false};
  std::atomic<int> trustCalls_{0};
  // Zero outside TrustRequestsFromPages, which sets it to hold a dialog open.
  std::chrono::milliseconds trustDelay_{0};
  // The path from the last trust dialog followed by " opened" or " linked", so one comparison
  // checks both the path and the userOpened flag.
  std::string trustAsked_;
};

TEST_F(HandlersTest, ServesRegisteredPagesWithTokenIdentityAndOneSnapshot) {
  auto f = reg("notes/page.html");
  Response r = send("GET", "/notes/page.html");
  ASSERT_EQ(r.status, 200);
  // The expected body comes from the same injection function with this file's token, so the check
  // holds wherever the token is placed.
  EXPECT_EQ(r.body, htmlutil::InjectToken(kPage, f->Token));
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // Goes with a registered page. ReadOnlyBannerForLinkedPageloomFiles expects no cookie on a page
  // that was served without being registered.
  EXPECT_EQ(r.header("Set-Cookie"), "isAdminOfCurrentResource=true; Path=/; SameSite=Lax");
  EXPECT_EQ(versionCount(f), 1u);
  ASSERT_EQ(send("GET", "/notes/page.html").status, 200);
  EXPECT_EQ(versionCount(f), 1u);  // a second GET takes no second snapshot

  // An iframe gets the page without its token.
  Response frame = send("GET", "/notes/page.html", "", "Sec-Fetch-Dest: iframe\r\n");
  EXPECT_EQ(frame.body, kPage);

  // A .pageloom file gets an identity, the same on reload, and a provisional history.
  auto card = reg("notes/card.pageloom");
  Response c1 = send("GET", "/notes/card.pageloom");
  const std::string id = htmlutil::ReadPageLoomID(c1.body);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(htmlutil::ReadPageLoomID(send("GET", "/notes/card.pageloom").body), id);
  EXPECT_EQ(readFile(home_ + "/notes/card.pageloom"), "<html><body>card</body></html>");  // disk unchanged
  // A file reached only by link gets no first-open snapshot.
  writeFile(home_ + "/notes/linked.html", kPage);
  auto linked = reg("notes/linked.html", session::ViaLink);
  ASSERT_EQ(send("GET", "/notes/linked.html").status, 200);
  EXPECT_EQ(versionCount(linked), 0u);
}

TEST_F(HandlersTest, RefusesProtectedLocations) {
  auto f = reg("notes/page.html");
  // The path stays registered under its token while the file behind it is swapped for a link
  // leading out of home, so the refusal must come from resolving the path at request time and not
  // from the registration.
  ASSERT_EQ(unlink((home_ + "/notes/page.html").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "outside.html").c_str(), (home_ + "/notes/page.html").c_str()), 0);
  EXPECT_EQ(send("GET", "/notes/page.html").status, 404);
  EXPECT_THAT(log(), HasSubstr("Refusing to serve " + f->AbsPath + ": resolves to a protected location"));
  // A valid token does not help: saving goes through the same kind of location check. The next
  // line proves that the write did not follow the link.
  EXPECT_EQ(post("/_/save/" + f->Token, kPage).status, 404);
  EXPECT_EQ(readFile(dir_ / "outside.html"), "<html>outside</html>");

  // A deleted file whose folder now leads outside home is not written anew.
  writeFile(home_ + "/moved/gone.html", kPage);
  auto gone = reg("moved/gone.html");
  ASSERT_EQ(unlink((home_ + "/moved/gone.html").c_str()), 0);
  // rmdir takes only an empty folder, so gone.html is unlinked first. The link then takes the
  // folder's name, and home's moved/gone.html would resolve to gone.html in dir_.
  ASSERT_EQ(rmdir((home_ + "/moved").c_str()), 0);
  ASSERT_EQ(symlink(dir_.path().c_str(), (home_ + "/moved").c_str()), 0);
  EXPECT_EQ(post("/_/save/" + gone->Token, kPage).status, 404);
  EXPECT_FALSE(exists(dir_ / "gone.html"));
  EXPECT_EQ(post("/_/restore/" + gone->Token + "/2024-01-01-00-00-00-000Z.html", "").status, 404);
  EXPECT_FALSE(exists(dir_ / "gone.html"));

  for (const char* p : {"/.secret/x.css", "/cfg/keep", "/cfg/versions"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(send("GET", p).status, 404);
  }
  // Protected places are refused outright, without asking the user.
  EXPECT_EQ(prompts_.load(), 0);
}

TEST_F(HandlersTest, AssetsFromReadRootsAndThroughThePrompt) {
  // Registering the page makes its folder readable, so the stylesheet beside it needs no prompt,
  // whereas /other and /third do.
  reg("notes/page.html");
  Response css = send("GET", "/notes/style.css");
  ASSERT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{color:red}");
  EXPECT_EQ(css.header("Cache-Control"), "no-cache");
  EXPECT_THAT(css.header("ETag"), ::testing::MatchesRegex("\"cf-[0-9a-f]{32}\""));
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  // The tag is sent back with its quotes, which are part of the ETag value.
  EXPECT_EQ(send("GET", "/notes/style.css", "", "If-None-Match: " + css.header("ETag") + "\r\n").status, 304);

  answer_ = platform::ConfirmChoice::ConfirmDeny;
  Response denied = send("GET", "/other/side.css");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.header("X-PageLoom-Error"), "read-access-required");
  EXPECT_EQ(denied.header("Content-Type"), "application/problem+json");
  EXPECT_EQ(denied.body,
            "{\"type\":\"about:blank\",\"title\":\"Read access required\",\"status\":403,"
            "\"detail\":\"This page requested a file outside its permitted folder; access was not granted.\"}");
  EXPECT_EQ(prompts_.load(), 1);
  EXPECT_EQ(send("GET", "/other/side.css").status, 403);  // suppressed: no new prompt
  EXPECT_EQ(prompts_.load(), 1);

  writeFile(home_ + "/third/a.css", "a{}");
  // Set to allow before the foreign requests: if one of them did reach the prompt, it would be
  // answered 200 and the count would rise, so both checks below would catch it. A new folder is
  // used because /other is already suppressed.
  answer_ = platform::ConfirmChoice::ConfirmAllowOnce;
  // A page of another origin including the file never raises the prompt,
  // and leaves nothing remembered for the folder.
  for (const char* site : {"same-site", "cross-site"}) {
    SCOPED_TRACE(site);
    Response foreign = send("GET", "/third/a.css", "",
                            std::string("Sec-Fetch-Site: ") + site + "\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: style\r\n");
    EXPECT_EQ(foreign.status, 403);
  }
  EXPECT_EQ(prompts_.load(), 1);
  Response allowed = send("GET", "/third/a.css", "",
                          "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: style\r\n");
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.body, "a{}");
  // One more than before: the folder still prompts after the two foreign refusals, so these did
  // not suppress it as a denial by the user does.
  EXPECT_EQ(prompts_.load(), 2);
  // Every answer is for this origin only.
  EXPECT_EQ(allowed.header("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(send("GET", "/nope/x.css").header("Cross-Origin-Resource-Policy"), "same-origin");
}

// A tag and a small file's bytes are kept only for a file whose times lie
// more than a second back: waits until `path`'s do.
void waitSettled(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(pageloom::testing::waitUntil([&] {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Seconds and nanoseconds joined in 64 bits: 2 s and 5 ns give 2'000'000'005. The later of
    // modification and change time counts, because a modification time can be set back while the
    // change time moves on with every such call.
    const auto ns = [](const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return ns(now) - std::max(ns(st.st_mtim), ns(st.st_ctim)) > 1'000'000'000;
  }));
}

// A settled asset is remembered (a small one's bytes, a larger one's open
// file); any change to the file, even one that keeps its size and
// modification time, gives a new tag and the new bytes. A symbolic link
// inside the folder and ranges are served too.
TEST_F(HandlersTest, AssetTagsFollowTheFile) {
  reg("notes/page.html");
  const std::string app = home_ + "/notes/app.js";
  // The target is relative, so it is looked up in notes itself. It does not exist yet, which
  // symlink allows; the loop writes it before the link is requested.
  ASSERT_EQ(::symlink("app.js", (home_ + "/notes/link.js").c_str()), 0);
  // The two sizes, 10 bytes and 204800 bytes, take the two ways of remembering: bytes in memory
  // and a file kept open. The second round overwrites the first round's file under the same name,
  // so it also starts from a remembered asset.
  for (const size_t size : {size_t{10}, size_t{200 * 1024}}) {
    SCOPED_TRACE(size);
    writeFile(app, std::string(size, 'a'));
    // Without the wait the file would be too fresh to be remembered, and the requests below would
    // not exercise the remembered copy.
    waitSettled(app);
    Response first = send("GET", "/notes/app.js");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(send("GET", "/notes/app.js", "", "If-None-Match: " + first.header("ETag") + "\r\n").status, 304);
    EXPECT_EQ(send("GET", "/notes/app.js").body, std::string(size, 'a'));
    struct stat before {};
    ASSERT_EQ(::stat(app.c_str(), &before), 0);
    writeFile(app, std::string(size, 'b'));
    // Puts the old modification time back after a rewrite of equal size. What still tells the two
    // states apart is the change time, which utimensat itself moves forward. A tag made from size
    // and modification time alone would wrongly answer 304 below.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, app.c_str(), times, 0), 0);
    Response second = send("GET", "/notes/app.js", "", "If-None-Match: " + first.header("ETag") + "\r\n");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, std::string(size, 'b'));
    EXPECT_NE(second.header("ETag"), first.header("ETag"));
    EXPECT_EQ(send("GET", "/notes/link.js").body, std::string(size, 'b'));
    // Both ends of a byte range are inclusive: 2-5 means offsets 2, 3, 4 and 5, hence four bytes.
    Response range = send("GET", "/notes/app.js", "", "Range: bytes=2-5\r\n");
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "bbbb");
  }
}

// A larger asset kept open is let go once its name no longer leads to it:
// a deleted file's space is not held.
TEST_F(HandlersTest, KeptAssetsAreLetGoWhenDeleted) {
  reg("notes/page.html");
  const std::string big = home_ + "/notes/big.bin";
  writeFile(big, std::string(300 * 1024, 'x'));
  waitSettled(big);
  // The server runs in this process, so its open files show up in /proc/self/fd. After an unlink,
  // Linux appends " (deleted)" to the link's text, so only the beginning is compared with the
  // path; an exact comparison would miss a deleted file that is still held. A descriptor may close
  // during the walk, so read errors go to error codes and not to exceptions.
  const auto held = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code gone;
      if (std::filesystem::read_symlink(e.path(), gone).string().rfind(big, 0) == 0) return true;
    }
    return false;
  };
  ASSERT_EQ(send("GET", "/notes/big.bin").body.size(), 300u * 1024);
  // Makes the last check mean something: the file must be seen open before its release can be
  // tested.
  ASSERT_TRUE(held());
  // The file has 300 * 1024 = 307200 bytes, so offset 307199 is the last one and the open range
  // yields a single byte.
  EXPECT_EQ(send("GET", "/notes/big.bin", "", "Range: bytes=307199-\r\n").body, "x");
  ASSERT_EQ(::unlink(big.c_str()), 0);
  EXPECT_EQ(send("GET", "/notes/big.bin").status, 404);
  // Polled, because the descriptor may be closed some time after the 404 has been sent.
  EXPECT_TRUE(pageloom::testing::waitUntil([&] { return !held(); }));
}

// A remembered asset is answered from memory only while its name leads to
// that very file: once its folder is a link to another place, the name is
// resolved as any other.
TEST_F(HandlersTest, RememberedAssetsFollowTheirName) {
  reg("notes/page.html");
  writeFile(home_ + "/notes/lib/x.js", "inside");
  writeFile(dir_ / "lib/x.js", "beyond");
  waitSettled(home_ + "/notes/lib/x.js");
  // Fills the memory: from here on the server may know x.js under this name.
  ASSERT_EQ(send("GET", "/notes/lib/x.js").body, "inside");
  // The rename leaves the file itself untouched, with the same contents and modification time.
  // Only the path leading to it changes, so checking the remembered file alone would not notice.
  ASSERT_EQ(::rename((home_ + "/notes/lib").c_str(), (home_ + "/notes/kept").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "lib").c_str(), (home_ + "/notes/lib").c_str()), 0);
  Response moved = send("GET", "/notes/lib/x.js");
  EXPECT_EQ(moved.status, 404);
  // The status alone would not show which copy leaked, so the body is checked for the remembered
  // text and for the text outside home.
  EXPECT_THAT(moved.body, Not(HasSubstr("inside")));
  EXPECT_THAT(moved.body, Not(HasSubstr("beyond")));
  ASSERT_EQ(::unlink((home_ + "/notes/lib").c_str()), 0);
  EXPECT_EQ(send("GET", "/notes/lib/x.js").status, 404);
  // The same file under its new name is served again, since kept is a real folder inside the
  // readable one.
  EXPECT_EQ(send("GET", "/notes/kept/x.js").body, "inside");
}

TEST_F(HandlersTest, EncodedSidecars) {
  reg("notes/page.html");
  Response gz = send("GET", "/notes/data.json.gz", "", "Range: bytes=0-1\r\n");
  // The Range header is declined and the whole body sent with 200, not 206. The type is that of
  // the name without .gz, with the packing told by Content-Encoding.
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.header("Content-Type"), "application/json");
  EXPECT_EQ(gz.header("Accept-Ranges"), "none");
  EXPECT_EQ(gz.body, "\x1f\x8b\x08 not really gzip");
  EXPECT_THAT(log(), HasSubstr("Declining Range on encoded sidecar"));
  // If-None-Match compares weakly, so a tag that comes back with a W/ prefix still matches the
  // strong one that was sent.
  EXPECT_EQ(send("GET", "/notes/data.json.gz", "", "If-None-Match: W/" + gz.header("ETag") + "\r\n").status, 304);
}

TEST_F(HandlersTest, SaveWritesAtomicallyAndKeepsEveryVersion) {
  auto f = reg("notes/page.html");
  // Carries the token, as the page in a browser does.
  const std::string served = send("GET", "/notes/page.html").body;
  // Builds what a tab would send back: the served page with its token, one word changed and a
  // banner added. The save must strip the token and the banner and keep the edit.
  const std::string edited = htmlutil::InjectBanner(
      std::string(served).replace(served.find("hello"), 5, "edited"), htmlutil::WrapBanner("<div>banner</div>"));
  Response saved = post("/_/save/" + f->Token, edited, "Content-Type: text/html\r\n");
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "{\"ok\":true,\"msg\":\"Saved\",\"msgType\":\"success\"}");
  EXPECT_EQ(saved.header("Cache-Control"), "no-store");
  const std::string onDisk = readFile(home_ + "/notes/page.html");
  EXPECT_THAT(onDisk, HasSubstr("edited"));
  EXPECT_THAT(onDisk, Not(HasSubstr("pageloomtoken")));
  EXPECT_THAT(onDisk, Not(HasSubstr("banner")));
  EXPECT_EQ(versionCount(f), 2u);  // the first-open snapshot and the save
  EXPECT_THAT(log(), HasSubstr("Saved notes/page.html ("));
  // The token is what authorizes a save, so it must not be written to the log.
  EXPECT_THAT(log(), Not(HasSubstr(f->Token)));

  // Another program edits the file: the next save warns and keeps that content.
  writeFile(home_ + "/notes/page.html", "<html><body>from another program</body></html>");
  Response stale = post("/_/save/" + f->Token, "<html><body>mine</body></html>");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body,
            "{\"msg\":\"page.html had been changed outside this tab. Your version was saved; the previous one is in "
            "Backups.\",\"msgType\":\"warning\",\"ok\":true}\n");
  Response list = send("GET", "/_/versions/" + f->Token);
  EXPECT_THAT(list.body, StartsWith("{\"name\":\"page.html\",\"ok\":true,\"versions\":[{\"name\":\""));
  // The four are the first-open snapshot, the first save, the other program's content and "mine".
  EXPECT_EQ(versionCount(f), 4u);
  // Searches all versions instead of relying on a position, so the check does not depend on where
  // in the list the rescued content lands.
  bool foundOther = false;
  f->Lock();
  for (const auto& e : *store_->List(f->HistoryKey(), f->AbsPath)) {
    foundOther = foundOther || *store_->Read(f->HistoryKey(), f->AbsPath, e.Name) ==
                                   "<html><body>from another program</body></html>";
  }
  f->Unlock();
  EXPECT_TRUE(foundOther);
  // What this server wrote last is no change from outside.
  EXPECT_EQ(post("/_/save/" + f->Token, "<html><body>mine again</body></html>").body,
            "{\"ok\":true,\"msg\":\"Saved\",\"msgType\":\"success\"}");

  // A deleted file is recreated.
  ASSERT_EQ(unlink((home_ + "/notes/page.html").c_str()), 0);
  EXPECT_EQ(post("/_/save/" + f->Token, "<html>back</html>").status, 200);
  EXPECT_EQ(readFile(home_ + "/notes/page.html"), "<html>back</html>");
  // No temporary file is left in the folder.
  for (const char* n : {"page.html", "style.css", "data.json.gz", "card.pageloom"}) EXPECT_TRUE(exists(home_ + "/notes/" + n));
  // grep exits with 0 only when it finds a match, so a leftover file would make the comparison
  // true. ls -a also lists names that begin with a dot.
  EXPECT_EQ(system(("ls -a '" + home_ + "/notes' | grep -q pageloom-save").c_str()) == 0, false);
}

TEST_F(HandlersTest, FirstSaveClearsTheProvisionalMark) {
  auto card = reg("notes/card.pageloom");
  const std::string id = htmlutil::ReadPageLoomID(send("GET", "/notes/card.pageloom").body);
  // The history of a .pageloom file is kept under its identity, not its path alone, so the id from
  // the served page is needed to find the folder.
  const std::string meta = store_->baseDir() + "/" + versions::displayBase(card->AbsPath, "id:" + id) + "/meta.json";
  EXPECT_THAT(readFile(meta), HasSubstr("\"provisional\": true"));
  // Sends the same identity back in the html tag, which keeps the save in the history whose mark
  // is checked below.
  Response saved = post("/_/save/" + card->Token, "<html pageloomid=\"" + id + "\"><body>saved</body></html>");
  ASSERT_EQ(saved.status, 200);
  // Not a stale write: the identity the server added is not a change on disk.
  EXPECT_EQ(saved.body, "{\"ok\":true,\"msg\":\"Saved\",\"msgType\":\"success\"}");
  EXPECT_THAT(readFile(meta), Not(HasSubstr("provisional")));
  EXPECT_THAT(readFile(home_ + "/notes/card.pageloom"), HasSubstr("pageloomid=\"" + id + "\""));
}

TEST_F(HandlersTest, SaveRejectsBadBodies) {
  auto f = reg("notes/page.html");
  const std::string save = "/_/save/" + f->Token;
  // One refused body: what is sent, under which content type, and the status and message expected.
  // The message is wrapped in the common JSON error shape by the loop.
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "text/html", 400, "empty body"},
      {"json without content", "{\"content\":\"\"}", "application/json; charset=utf-8", 400, "empty content"},
      {"bad json", "{\"content\":", "application/json", 400, "invalid json body"},
      {"fragment", "<p>no html tag</p>", "text/html", 400, "body is not an HTML document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = post(save, c.body, "Content-Type: " + c.contentType + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\",\"ok\":false}\n");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  // Checked once after the loop: if one of the refused bodies had been written, the page would
  // differ from kPage.
  EXPECT_EQ(readFile(home_ + "/notes/page.html"), kPage);
  // JSON with a content key in any case is unwrapped.
  EXPECT_EQ(post(save, "{\"Content\":\"<html>json</html>\"}", "Content-Type: application/json\r\n").status, 200);
  EXPECT_EQ(readFile(home_ + "/notes/page.html"), "<html>json</html>");
  // JSON sent as text is the document itself.
  EXPECT_EQ(post(save, "{\"content\":\"<html>x</html>\"}", "Content-Type: text/plain\r\n").status, 200);
  EXPECT_EQ(readFile(home_ + "/notes/page.html"), "{\"content\":\"<html>x</html>\"}");
  EXPECT_EQ(post("/_/save/not-a-token", kPage).status, 401);

  // Exactly 50 MiB is accepted, one byte more is not.
  std::string big = "<html>" + std::string(pages::kMaxDocumentBytes - 13, 'x') + "</html>";
  ASSERT_EQ(big.size(), pages::kMaxDocumentBytes);
  EXPECT_EQ(post(save, big).status, 200);
  Response tooBig = post(save, big + "x", "", /*partial=*/true);
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(tooBig.body, "{\"error\":\"body too large (max 50MB)\",\"ok\":false}\n");
}

TEST_F(HandlersTest, LinkOnlyPagesLoseWritesWhenUntrusted) {
  // The trusted root is what lets the link-only page be saved at first. Once it is revoked, the
  // same token gets 401, while the page the user opened keeps its right to write.
  ASSERT_TRUE(sessions_->InstallTrustedRoot(home_ + "/notes").ok());
  auto linked = reg("notes/page.html", session::ViaLink);
  writeFile(home_ + "/notes/mine.html", kPage);
  auto opened = reg("notes/mine.html", session::ViaOpen);
  EXPECT_EQ(post("/_/save/" + linked->Token, "<html>a</html>").status, 200);
  sessions_->RevokeTrustedRoot(home_ + "/notes");
  EXPECT_EQ(post("/_/save/" + linked->Token, "<html>b</html>").status, 401);
  EXPECT_EQ(post("/_/save/" + opened->Token, "<html>c</html>").status, 200);
  // The first save of a link-only file kept the previous disk content too.
  EXPECT_EQ(versionCount(linked), 2u);
}

TEST_F(HandlersTest, ReadAndMeta) {
  auto f = reg("notes/page.html");
  Response read = send("GET", "/_/read/" + f->Token);
  // Unlike the page itself, this answer holds the file's bytes without an injected token.
  EXPECT_EQ(read.body, kPage);
  EXPECT_EQ(read.header("Cache-Control"), "no-store");
  Response meta = send("GET", "/_/meta/" + f->Token);
  // The braces are escaped because the whole answer is matched as a regular expression. Size and
  // time are left open, the order of the fields and the final newline are not.
  EXPECT_THAT(meta.body, ::testing::MatchesRegex(
                             "\\{\"path\":\"notes/page.html\",\"absolutePath\":\"" + home_ +
                             "/notes/page.html\",\"name\":\"page.html\",\"size\":[0-9]+,\"lastModified\":\"[0-9T:+Z-]+\"\\}\n"));
  auto card = reg("notes/card.pageloom");
  const std::string id = htmlutil::ReadPageLoomID(send("GET", "/notes/card.pageloom").body);
  EXPECT_THAT(send("GET", "/_/meta/" + card->Token).body, HasSubstr(",\"pageloomid\":\"" + id + "\"}"));
}

// Files dated long before or after today keep their dates in answers
// (nanosecond clocks end in 2262).
TEST_F(HandlersTest, FileTimesOfAnyYear) {
  // lastModified is written in the local time zone, so the zone is fixed to get a Z at the end.
  // The C library picks up the changed variable only through tzset.
  pageloom::testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  auto f = reg("notes/page.html");
  struct Case {
    const char* name;
    time_t secs;
    const char* rfc3339;
    const char* httpDate;
  };
  // 10413792000 seconds are about 1.04e19 nanoseconds, more than the 9.22e18 a signed 64-bit count
  // can hold. -1 is a real time here, one second before the epoch, and must not be taken for an
  // error or rounded up to 1970.
  const Case cases[] = {
      {"after 2262", 10413792000, "2300-01-01T00:00:00Z", "Mon, 01 Jan 2300 00:00:00 GMT"},
      {"before 1970", -1, "1969-12-31T23:59:59Z", "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets access and modification time alike; the answers below show the modification time.
    const timespec times[2] = {{c.secs, 0}, {c.secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (home_ + "/notes/page.html").c_str(), times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (home_ + "/notes/style.css").c_str(), times, 0), 0);
    EXPECT_THAT(send("GET", "/_/meta/" + f->Token).body,
                HasSubstr(std::string("\"lastModified\":\"") + c.rfc3339 + "\""));
    EXPECT_EQ(send("GET", "/notes/style.css").header("Last-Modified"), c.httpDate);
  }
}

TEST_F(HandlersTest, VersionsAndRestore) {
  auto f = reg("notes/page.html");
  // Nothing has been served yet, and asking for the list does not itself take a snapshot.
  EXPECT_EQ(send("GET", "/_/versions/" + f->Token).body, "{\"name\":\"page.html\",\"ok\":true,\"versions\":[]}\n");
  send("GET", "/notes/page.html");  // first-open snapshot of kPage
  ASSERT_EQ(post("/_/save/" + f->Token, "<html><body>v2</body></html>").status, 200);
  f->Lock();
  auto entries = *store_->List(f->HistoryKey(), f->AbsPath);
  f->Unlock();
  ASSERT_EQ(entries.size(), 2u);
  // The list runs from newest to oldest, so the last entry is the first-open snapshot holding
  // kPage and the first one is v2.
  const std::string first = entries.back().Name;

  EXPECT_EQ(send("GET", "/_/version/" + f->Token + "/" + first).body, kPage);
  // A name that does not have the form of a version is a bad request (400); a well-formed name
  // that is not in the history is not found (404).
  EXPECT_EQ(send("GET", "/_/version/" + f->Token + "/notes.html").status, 400);
  EXPECT_EQ(send("GET", "/_/version/" + f->Token + "/2020-01-01-00-00-00-000Z.html").status, 404);

  // Before it overwrites the page, a restore backs up the current content. Here that is v2,
  // already the newest version, so the count below stays at 2.
  Response restored = post("/_/restore/" + f->Token + "/" + first, "");
  ASSERT_EQ(restored.status, 200);
  EXPECT_EQ(restored.body, "{\"msg\":\"Restored " + first + "\",\"msgType\":\"success\",\"ok\":true}\n");
  EXPECT_EQ(readFile(home_ + "/notes/page.html"), kPage);
  EXPECT_EQ(versionCount(f), 2u);  // the safety backup equals the newest version: nothing new

  // A fragment is refused and nothing changes.
  f->Lock();
  const std::string key = f->HistoryKey();
  f->Unlock();
  // The store takes incomplete documents as well, so the restore handler must be the one that
  // refuses them. This text opens an html tag but does not close it.
  ASSERT_TRUE(store_->Backup(key, f->AbsPath, "<html><p>fragment").stored);
  f->Lock();
  // The entry just stored is the newest and therefore first in the list.
  const std::string fragment = store_->List(key, f->AbsPath)->front().Name;
  f->Unlock();
  Response refused = post("/_/restore/" + f->Token + "/" + fragment, "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"version is not a complete HTML document\",\"ok\":false}\n");
  EXPECT_EQ(readFile(home_ + "/notes/page.html"), kPage);

  // With the current file gone there is nothing to back up; the restore still works.
  ASSERT_EQ(unlink((home_ + "/notes/page.html").c_str()), 0);
  const size_t before = versionCount(f);
  EXPECT_EQ(post("/_/restore/" + f->Token + "/" + first, "").status, 200);
  EXPECT_EQ(versionCount(f), before);
  EXPECT_EQ(readFile(home_ + "/notes/page.html"), kPage);
}

// The headers a browser sends for a top-level navigation started by the user. Each line brings its
// own line ending, because send puts the text into the request as it stands.
const std::string kUserNavigation = "Sec-Fetch-Dest: document\r\nSec-Fetch-User: ?1\r\n";

// Takes the 43 characters after "nonce:'", whose own 7 characters are skipped. Without a bar in
// the page the result is empty, and a body that ends early gives a shorter string, so callers can
// check the size.
std::string nonceIn(const std::string& body) {
  const size_t at = body.find("nonce:'");
  return at == std::string::npos ? "" : body.substr(at + 7, 43);
}

TEST_F(HandlersTest, ReadOnlyBannerForLinkedPageloomFiles) {
  reg("notes/page.html");  // makes notes readable
  // The card is not registered in this test, only readable through its neighbour, and so it is
  // shown as a file reached by a link.
  Response shown = send("GET", "/notes/card.pageloom", "", kUserNavigation);
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.header("Cache-Control"), "no-store");
  EXPECT_THAT(shown.body, HasSubstr("<!--pageloom-banner-->"));
  EXPECT_THAT(shown.body, HasSubstr("Read-only view. This file was opened from a link."));
  EXPECT_THAT(shown.body, HasSubstr(">Trust this folder</button>"));
  EXPECT_THAT(shown.body, EndsWith("</div><!--/pageloom-banner--></html>"));
  EXPECT_EQ(shown.header("Set-Cookie"), "");
  // Stripping the bar gives back the file's exact bytes, so the bar is a pure addition.
  EXPECT_EQ(htmlutil::StripBanner(shown.body), "<html><body>card</body></html>");

  // Frames, scripts, HEAD and .html files get no bar.
  EXPECT_THAT(send("GET", "/notes/card.pageloom", "", "Sec-Fetch-Dest: iframe\r\nSec-Fetch-User: ?1\r\n").body,
              Not(HasSubstr("pageloom-banner")));
  EXPECT_THAT(send("GET", "/notes/card.pageloom").body, Not(HasSubstr("pageloom-banner")));
  EXPECT_EQ(send("HEAD", "/notes/card.pageloom", "", kUserNavigation).body, "");
  writeFile(home_ + "/notes/other.html", "<html><body>x</body></html>");
  EXPECT_THAT(send("GET", "/notes/other.html", "", kUserNavigation).body, Not(HasSubstr("pageloom-banner")));

  // The nonce works once.
  const std::string nonce = nonceIn(shown.body);
  ASSERT_EQ(nonce.size(), 43u);
  const std::string json = "Content-Type: application/json\r\n";
  Response approved = post("/_/open-request", "{\"nonce\":\"" + nonce + "\"}", json);
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(approved.body, "{\"ok\":true,\"url\":\"http://127.0.0.1:9/editable\"}");
  EXPECT_EQ(trustAsked_, home_ + "/notes/card.pageloom linked");
  // The nonce was used up by the approved request, so it is answered as expired without another
  // dialog.
  Response again = post("/_/open-request", "{\"nonce\":\"" + nonce + "\"}", json);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "{\"ok\":false,\"error\":\"expired\"}");
  EXPECT_EQ(post("/_/open-request", "{}", json).body, "{\"error\":\"missing nonce\",\"ok\":false}\n");

  // Declined once: no more bars for the folder, and no more dialogs.
  trustAnswer_ = false;
  // Each view brings a nonce of its own, so a new page view is needed after the first was spent.
  // The hook only reports approval and installs no trust, which is why the bar still appears.
  const std::string second = nonceIn(send("GET", "/notes/card.pageloom", "", kUserNavigation).body);
  // The key is accepted in capitals too, as with the content key of a save.
  EXPECT_EQ(post("/_/open-request", "{\"NONCE\":\"" + second + "\"}", json).body,
            "{\"ok\":false,\"error\":\"denied\"}");
  // One approved and one declined dialog. The spent nonce and the body without a nonce did not
  // reach the hook.
  EXPECT_EQ(trustCalls_.load(), 2);
  EXPECT_THAT(send("GET", "/notes/card.pageloom", "", kUserNavigation).body, Not(HasSubstr("pageloom-banner")));
  EXPECT_THAT(log(), HasSubstr("directory suppressed for this session"));
}

TEST_F(HandlersTest, TrustRequestsFromPages) {
  auto opened = reg("notes/page.html");
  writeFile(home_ + "/notes/linked.html", kPage);
  auto linked = reg("notes/linked.html", session::ViaLink);

  Response refused = post("/_/workspace-request/" + linked->Token, "");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"ok\":false,\"error\":\"denied\"}");
  EXPECT_THAT(log(), HasSubstr("Trust request refused for notes/linked.html: the user never opened this file"));
  // Refused before the hook is called: a page that was merely linked cannot raise the dialog at
  // all.
  EXPECT_EQ(trustCalls_.load(), 0);

  Response ok = post("/_/workspace-request/" + opened->Token, "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}");
  EXPECT_EQ(trustAsked_, home_ + "/notes/page.html opened");

  // When the folder is already trusted, the request succeeds at once, and the count below stays at
  // 1.
  trustedLive_ = true;
  EXPECT_EQ(post("/_/workspace-request/" + opened->Token, "").body, "{\"ok\":true}");
  EXPECT_EQ(trustCalls_.load(), 1);
  trustedLive_ = false;

  // Two requests together: one dialog; declined, the other is refused without one.
  trustAnswer_ = false;
  // Keeps the first dialog open long enough for the second request to arrive while it is pending.
  trustDelay_ = 100ms;
  // launch::async gives each request a thread of its own. With the default policy they might run
  // only at get(), one after the other, and would not meet.
  auto first = std::async(std::launch::async, [&] { return post("/_/workspace-request/" + opened->Token, ""); });
  auto second = std::async(std::launch::async, [&] { return post("/_/workspace-request/" + opened->Token, ""); });
  EXPECT_EQ(first.get().status, 403);
  EXPECT_EQ(second.get().status, 403);
  // The approved dialog from above plus a single one for the pair.
  EXPECT_EQ(trustCalls_.load(), 2);
  EXPECT_EQ(post("/_/workspace-request/not-a-token", "").status, 401);
}

}  // namespace
}  // namespace pageloom::server
