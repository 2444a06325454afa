// The history view's routes, from request to response on a real server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/history_routes.h"
#include "server/site_fixture.h"
#include "util/testing.h"

namespace pageloom::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using pageloom::testing::writeFile;

// Serves one page with a version store. The file is written before the server starts, and its name
// holds spaces and an ampersand so that URL decoding and HTML escaping are both exercised.
class HistoryRoutesTest : public SiteTest {
 protected:
  HistoryRoutesTest() {
    writeFile(home_ + "/notes/plans & ideas.html", "<!doctype html><html><body><script>alert(1)</script>v1</body></html>");
    SiteParts parts;
    parts.store = true;
    serve(std::move(parts));
  }
  // Stops the server while the base fixture's members still exist.
  ~HistoryRoutesTest() override { stop(); }
};

TEST_F(HistoryRoutesTest, ViewPreviewAndScript) {
  auto f = reg("notes/plans & ideas.html");
  ASSERT_EQ(send("GET", "/notes/plans%20%26%20ideas.html").status, 200);  // the first-open version
  // The file stays locked while its history key is taken and the store is listed with it.
  f->Lock();
  const auto list = *store_->List(f->HistoryKey(), f->AbsPath);
  f->Unlock();
  // Opening the page once keeps one version. ASSERT leaves the test here otherwise, before list[0]
  // is read.
  ASSERT_EQ(list.size(), 1u);
  const std::string version = list[0].Name;
  std::string query = version;  // its "+" as a query value
  // A bare plus in a query reads as a space, so an offset such as +0000 is sent as %2B0000. In the
  // preview's path the plus stays as it is.
  query.replace(query.find('+'), 1, "%2B");
  // The file changes one word after the version was kept.
  writeFile(home_ + "/notes/plans & ideas.html", "<!doctype html><html><body><script>alert(1)</script>v2</body></html>");

  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string policy;  // Content-Security-Policy, in part
    std::string body;    // in the body
  };
  // Covers good requests, an unknown version (404), a malformed name (400) and an unknown token
  // (401). With a single version kept, the store's total equals that version's size. The preview
  // must still show v1 though the disk now holds v2, and that one replaced word counts as one
  // change.
  const Case cases[] = {
      {"the view", "/_/history/" + f->Token, 200, "frame-ancestors 'none'", "History of <span id=\"name\">plans &amp; ideas.html"},
      {"the view's store size", "/_/history/" + f->Token, 200, "script-src 'self'",
       "content=\"" + std::to_string(list[0].Size) + "\""},
      {"the view of no page", "/_/history/nope", 401, "", "invalid token"},
      {"a preview", "/_/preview/" + f->Token + "/" + version, 200, "sandbox; default-src 'none'", "<script>alert(1)</script>v1"},
      {"a preview of no version", "/_/preview/" + f->Token + "/2020-01-01-00-00-00-000+0000.html", 404, "",
       "version not found"},
      {"a preview of a bad name", "/_/preview/" + f->Token + "/notes.html", 400, "", "invalid version name"},
      {"a preview of no page", "/_/preview/nope/" + version, 401, "", "invalid token"},
      {"the script", "/_/history.js", 200, "", "PageLoomHistory"},
      {"the changes from the version to the file now", "/_/diff/" + f->Token + "?from=" + query, 200, "",
       "{\"changes\":1,\"ok\":true,\"rows\":["},
      {"the changes of no version", "/_/diff/" + f->Token + "?from=2020-01-01-00-00-00-000%2B0000.html", 404, "",
       "version not found"},
      {"the changes from a bad name", "/_/diff/" + f->Token + "?from=notes.html", 400, "", "invalid version name"},
      {"the changes of no page", "/_/diff/nope?from=" + query, 401, "", "invalid token"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure's message, since all cases share the same expectations.
    SCOPED_TRACE(c.name);
    Response r = send("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.header("Content-Security-Policy"), HasSubstr(c.policy));
    EXPECT_THAT(r.body, HasSubstr(c.body));
    // The script is left out because it is sent with no-cache, not no-store; error answers are not
    // held to these headers here.
    if (c.status == 200 && (c.target.starts_with("/_/history/") || c.target.starts_with("/_/preview/"))) {
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    }
  }
  // The log keeps the route and status but puts a placeholder where the token stood.
  EXPECT_THAT(log(), HasSubstr("GET /_/history/<redacted> 200"));
  EXPECT_THAT(log(), HasSubstr("GET /_/preview/<redacted> 200"));
  EXPECT_THAT(log(), HasSubstr("GET /_/diff/<redacted> 200"));
  // The changed word is marked in the answer.
  EXPECT_THAT(send("GET", "/_/diff/" + f->Token + "?from=" + query).body,
              HasSubstr(R"({"k":"del","p":[[false,"\u003c/script\u003e"],[true,"v1"]]})"));
  // Checked last, so that it covers the log lines of every request above, refused ones included.
  EXPECT_THAT(log(), Not(HasSubstr(f->Token)));
}

}  // namespace
}  // namespace pageloom::server
