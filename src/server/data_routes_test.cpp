// The data API from request to response on a real server with a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "net/test_client.h"
#include "server/data_routes.h"
#include "server/server.h"
#include "server/site_fixture.h"
#include "session/path_rules.h"
#include "util/testing.h"

namespace pageloom::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using pageloom::testing::writeFile;

// Drives the data routes through a real server and checks status, headers and JSON bodies, then
// tests the path and query helpers on their own. The fixture fills a temporary home with pages for
// the different outcomes, starts the server and registers notes.html, so that one page has a
// token. One table holds request targets with the status and body fragment they must give. The
// other tests cover requests that fall through to normal serving, a page rewritten between
// requests, and the token staying out of extracted data.
const std::string kNotes = R"(<!DOCTYPE html><html><head>
<script type="application/json" data-rules-name="main api" data-rules-version="1">{title: h1, items: li[]}</script>
</head><body><h1> Notes &lt;1&gt; </h1><ul><li>a</li><li>b</li></ul>
<p id="e">error &lt;fieldset disabled&gt;</p></body></html>)";

class DataRoutesTest : public SiteTest {
 protected:
  // notes.html has a valid api tag whose name holds a second word, bare.html has no tag, v2.html
  // an unknown version, broken.html rules that do not parse, and badsel.html rules that parse but
  // use an unsupported selector.
  DataRoutesTest() {
    writeFile(home_ + "/site/notes.html", kNotes);
    writeFile(home_ + "/site/bare.html", "<h1>bare</h1>");
    writeFile(home_ + "/site/v2.html", R"(<script data-rules-name="api" data-rules-version="2">h1</script>)");
    writeFile(home_ + "/site/broken.html", R"(<script data-rules-name="api" data-rules-version="1">{a:last}</script>)");
    writeFile(home_ + "/site/badsel.html", R"(<script data-rules-name="api" data-rules-version="1">{a: "p:empty"}</script>)");
    writeFile(home_ + "/site/notes.txt", "plain <h1>text</h1>");
    writeFile(home_ + "/site/empty.html", "");
    // 100,000 unclosed divs nest far past the parser's limit of 10,000 elements, so extraction
    // from this page ends in a 500.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<div>";
    writeFile(home_ + "/site/deep.html", deep);
    // 17 << 20 is 17,825,792 bytes of padding, above the limit of 16 MiB (16,777,216 bytes), so
    // the answer is 413 although the h1 comes first.
    writeFile(home_ + "/site/huge.html", "<h1>x</h1>" + std::string(17 << 20, ' '));
    SiteParts parts;
    parts.timings = BrokerTimings{30ms, 100ms, std::chrono::milliseconds(pageloom::testing::kPatience)};
    // No real dialog: a read outside the page's folder is refused.
    parts.hooks.Confirm = [](const std::string&, const std::string&, bool) -> util::Result<platform::ConfirmChoice> {
      return platform::ConfirmChoice::ConfirmDeny;
    };
    serve(std::move(parts));
    // Only this page is registered. The cases expect 200 for its neighbour bare.html although the
    // dialog refuses, so files in the page's folder must need no prompt.
    auto f = reg("site/notes.html");
    token_ = f ? f->Token : "";
  }

  Response get(const std::string& target) { return send("GET", target); }

  std::string token_;
};

constexpr const char* kExample = R"("example":"?data={title:\"h1\",items:\".item\"}")";

TEST_F(DataRoutesTest, Answers) {
  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  // The first cases go through /_/api and take their rules from the page's tag: ?data= changes
  // nothing there, and notes.html/items/3 still finds notes.html. The later ones take rules from
  // the query, where a selector that matches nothing gives null with 200, not an error.
  const Case kCases[] = {
      {"/_/api", 400, R"({"error":"Missing path","message":"Request a file, for example /_/api/notes.pageloom."})"},
      {"/_/api/", 400, R"({"error":"Missing path","message":"Request a file, for example /_/api/notes.pageloom."})"},
      {"/_/api/site/notes.txt", 404,
       R"({"error":"Unsupported file type","message":"Only .html and .pageloom files publish a data API."})"},
      {"/_/api/site/notes.html", 200, R"({"title":"Notes <1>","items":["a","b"]})"},
      {"/_/api/site/notes.html?data=h1", 200, R"({"title":"Notes <1>","items":["a","b"]})"},
      {"/_/api/site/notes.html/items/3", 200, R"({"title":"Notes <1>","items":["a","b"]})"},
      {"/_/api/site/bare.html", 400,
       R"({"error":"No api rules tag","message":"This page has no rules tag with data-rules-name~=\"api\"."})"},
      {"/_/api/site/v2.html", 400,
       R"({"error":"Unsupported rules version","message":"unknown rules version: 2. Library supports \"1\"."})"},
      {"/_/api/site/broken.html", 400,
       R"({"error":"Malformed api rules tag","message":"The api rules tag body is not valid JSON.","details":"Invalid extraction rules syntax: )"},
      {"/_/api/site/badsel.html", 400,
       R"({"error":"Invalid selector in api rules tag","message":"unsupported selector \"p:empty\": :empty is not supported: )"},
      {"/site/notes.html?data=h1", 200, R"("Notes <1>")"},
      {"/site/notes.html?data=li%5B%5D", 200, R"(["a","b"])"},
      {"/site/notes.html?data=h3", 200, "null"},
      {"/site/bare.html?data=h1", 200, R"("bare")"},
      {"/site/notes.html?data=%7Bt%3A%20h1%2C%20e%3A%20%27%23e%27%7D", 200, R"({"t":"Notes <1>","e":"error <fieldset disabled>"})"},
      {"/site/notes.html?data=", 400,
       std::string(R"({"error":"Missing data parameter","message":"Please provide extraction rules via ?data= parameter",)") + kExample + "}"},
      {"/site/notes.html?data", 400, R"({"error":"Missing data parameter")"},
      {"/site/notes.html?data=h1;x=1", 400,
       std::string(R"({"error":"Invalid extraction rules","message":"Failed to parse extraction rules. Check your JSON syntax.","details":"the query string could not be decoded: invalid semicolon separator in query",)") + kExample + "}"},
      {"/site/notes.html?data=h1&x=%zz", 400, R"("details":"the query string could not be decoded: invalid URL escape \"%zz\"")"},
      {"/site/notes.html?data=%7Ba%3Alast%7D", 400,
       R"({"error":"Invalid extraction rules","message":"Failed to parse extraction rules. Check your JSON syntax.","details":"Invalid extraction rules syntax: )"},
      {"/site/notes.html?data=p%3Aempty", 400,
       R"({"error":"Invalid CSS selector","message":"One or more CSS selectors are invalid","details":"unsupported selector \"p:empty\": )"},
      {"/site/notes.html?data=.item%40href%5B%5D", 400, R"(a list rule cannot read an attribute)"},
      {"/site/deep.html?data=div", 500, R"({"error":"Extraction failed","message":"Failed to extract data from the site"})"},
      {"/site/huge.html?data=h1", 413, R"({"error":"Page too large","message":"Pages larger than 16 MiB do not publish data."})"},
      {"/site/notes.html?data=%FF", 200, "null"},
      {"/site/empty.html?data=h1", 200, "null"},
      {"/site/notes.html?data=%7B%22a%22%3A%22h1%FF%22%7D", 200, R"({"a":null})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    Response r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.body));
    // Errors must carry the same three headers as results, so they are checked whatever the
    // status.
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // One object plus 21 wrappers makes 22 nested levels around a plain h1 rule. The JSON is well
  // formed, so the expected answer is 500 and not the 400 of a syntax error.
  std::string deep = "{\"k\":\"h1\"}";
  for (int i = 0; i < 21; ++i) deep = "{\"k\":" + deep + "}";
  std::string encoded;
  for (char c : deep) encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  EXPECT_EQ(get("/site/notes.html?data=" + encoded).status, 500);
  // Rules longer than a request head may be are refused by the HTTP layer.
  EXPECT_EQ(get("/site/notes.html?data=" + std::string(2 << 20, 'a')).status, 431);
  // The client sees only a general failure for deep.html; the cause must be in the server's log.
  EXPECT_THAT(pageloom::testing::readFile(dir_ / "log"),
              HasSubstr("Data extraction could not parse the document: document nested deeper than 10000 elements"));
}

// A .txt file ignores ?data=, and a page requested without that parameter still comes with its
// token.
TEST_F(DataRoutesTest, PagesWithoutExtractionAreServedAsBefore) {
  Response txt = get("/site/notes.txt?data=h1");
  EXPECT_EQ(txt.status, 200);
  EXPECT_EQ(txt.body, "plain <h1>text</h1>");
  Response page = get("/site/notes.html?other=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("pageloomtoken"));
  Response other = get("/_/apix");  // file serving (a read outside the folder), not the data API
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.header("X-PageLoom-Error"), "read-access-required");
}

TEST_F(DataRoutesTest, AChangedPageGivesANewAnswer) {
  EXPECT_EQ(get("/site/bare.html?data=h1").body, R"("bare")");
  EXPECT_EQ(get("/site/bare.html?data=h1").body, R"("bare")");  // kept with the parsed page
  // Rewritten under the same name, so an answer kept from the old content would show up as "bare"
  // again.
  writeFile(home_ + "/site/bare.html", "<h1>changed</h1>");
  EXPECT_EQ(get("/site/bare.html?data=h1").body, R"("changed")");
  EXPECT_EQ(get("/site/bare.html?data=h1%5B%5D").body, R"(["changed"])");
}

TEST_F(DataRoutesTest, TokenNeverReachesResults) {
  // This rule asks for the whole document, so a token injected before extraction would be visible
  // in the result.
  Response r = get("/site/notes.html?data=html%40outerHTML");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<html>"));
  EXPECT_THAT(r.body, Not(HasSubstr("pageloomtoken")));
  EXPECT_THAT(r.body, Not(HasSubstr(token_)));
}

TEST(DataRouteRules, ExtractableAndQueryDecoding) {
  EXPECT_TRUE(isExtractable("a/notes.HTML"));
  EXPECT_TRUE(isExtractable("n.pageloom"));
  EXPECT_FALSE(isExtractable("n.htm"));
  // Only the last segment counts here, although extractFilePath would cut this path to a.html.
  EXPECT_FALSE(isExtractable("a.html/readme"));
  EXPECT_FALSE(isExtractable("noext"));
  // Of the five pieces between ampersands, the empty one is dropped and c;d=2 is skipped with a
  // fault, which leaves a, b and data as pairs 0, 1 and 2.
  auto q = decodeQuery("a=1&&b=x+y&c;d=2&data=%41");
  EXPECT_EQ(q.fault, "invalid semicolon separator in query");
  ASSERT_EQ(q.pairs.size(), 3u);
  EXPECT_EQ(q.pairs[1].second, "x y");
  EXPECT_EQ(q.pairs[2].second, "A");
}

}  // namespace
}  // namespace pageloom::server
