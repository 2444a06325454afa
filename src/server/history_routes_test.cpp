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

class HistoryRoutesTest : public SiteTest {
 protected:
  HistoryRoutesTest() {
    writeFile(home_ + "/notes/plans & ideas.html", "<!doctype html><html><body><script>alert(1)</script>v1</body></html>");
    SiteParts parts;
    parts.store = true;
    serve(std::move(parts));
  }
  ~HistoryRoutesTest() override { stop(); }
};

TEST_F(HistoryRoutesTest, ViewPreviewAndScript) {
  auto f = reg("notes/plans & ideas.html");
  ASSERT_EQ(send("GET", "/notes/plans%20%26%20ideas.html").status, 200);  // the first-open version
  f->Lock();
  const auto list = *store_->List(f->HistoryKey(), f->AbsPath);
  f->Unlock();
  ASSERT_EQ(list.size(), 1u);
  const std::string version = list[0].Name;

  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string policy;  // Content-Security-Policy, in part
    std::string body;    // in the body
  };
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
      {"the script", "/_/history.js", 200, "", "diffWordsWithSpace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = send("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.header("Content-Security-Policy"), HasSubstr(c.policy));
    EXPECT_THAT(r.body, HasSubstr(c.body));
    if (c.status == 200 && c.target != "/_/history.js") {
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    }
  }
  EXPECT_THAT(log(), HasSubstr("GET /_/history/<redacted> 200"));
  EXPECT_THAT(log(), HasSubstr("GET /_/preview/<redacted> 200"));
  EXPECT_THAT(log(), Not(HasSubstr(f->Token)));
}

}  // namespace
}  // namespace pageloom::server
