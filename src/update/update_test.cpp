/*
 * Tests how versions are ordered, what a check offers over real HTTP on the loopback interface,
 * and which endpoint is chosen. Endpoint runs a server on its own thread and picks its answer by
 * request path, so a test selects a case by passing ep.url(path) to Check. The time-out test uses
 * a bare listener that nobody serves, and the endpoint choice is tested through the environment
 * without any request.
 */
#include "update/update.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "net/server.h"
#include "util/testing.h"

namespace pageloom::update {
namespace {

using namespace std::chrono_literals;

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Rows are compared only in the order given, so the opposite sign needs its own row.
  // "1.8.0-beta" splits into "1", "8" and "0-beta"; the last is not a number and counts as 0,
  // which makes it equal to "1.8.0" yet newer than "1.7.9".
  constexpr Case kCases[] = {
      {"1.7.1", "1.7.0", 1},
      {"1.7.0", "1.7.1", -1},
      {"1.7", "1.7.0", 0},
      {"1.7.0.0", "1.7", 0},
      {"1.10.0", "1.9.9", 1},
      {"2", "1.99.99", 1},
      {"1.8.0-beta", "1.8.0", 0},
      {"1.8.0-beta", "1.7.9", 1},
      {"v2.0.0", "1.0.0", -1},  // "v2" is worth 0
      {"+1.0", "1.0", 0},
      {"-1.0", "0.0", -1},
      {"1..0", "1.0.0", 0},
      {"", "0", 0},
      {"1.99999999999999999999", "1.9223372036854775807", 0},  // clamps to the 64-bit limit
      {"1.-99999999999999999999", "1.-9223372036854775808", 0},
      {"1.9223372036854775807", "1.9223372036854775806", 1},
      {"1. 2", "1.0", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
  }
}

// A release-information endpoint on 127.0.0.1 whose answers the test picks.
class Endpoint {
 public:
  // The handler captures `this`, but it cannot run before Serve starts in the body, when all
  // members exist. Listening on port 0 lets the kernel pick a free port, and doing so before the
  // thread starts means url() is valid once the constructor returns.
  Endpoint()
      : server_([this](net::ResponseWriter& w, net::Request& r) { serve(w, r); }) {
    auto l = net::listenLoopback(0);
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    thread_ = std::thread([this] { (void)server_.Serve(listener_.fd.get()); });
  }
  // Close has to come first: it ends Serve, and join would otherwise wait for it. The thread must
  // be joined before its member is destroyed, or the program terminates.
  ~Endpoint() {
    server_.Close();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port) + path;
  }

 private:
  void serve(net::ResponseWriter& w, net::Request& r) {
    auto json = [&](int status, std::string_view body) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      w.Write(body);
    };
    // The array under "notes" shows that unknown keys are skipped whatever their type, and the "&"
    // and "%20" that the URL must come back unchanged.
    if (r.path == "/newer") return json(200, R"({"latest":"1.7.1","url":"https://example.test/dl?a=1&b=%20x","notes":[1,2]})");
    if (r.path == "/newer-no-url") return json(200, R"({"latest":"1.8"})");
    if (r.path == "/equal") return json(200, R"({"latest":"1.7.0","url":"https://example.test/"})");
    if (r.path == "/equal-spelled") return json(200, R"({"latest":"1.7","url":"https://example.test/"})");
    if (r.path == "/older") return json(200, R"({"latest":"1.6.9","url":"https://example.test/"})");
    // The body here and under "/created" would be offered with status 200, so the status alone
    // makes the check refuse it.
    if (r.path == "/missing") return json(404, R"({"latest":"9.0.0","url":"https://example.test/"})");
    if (r.path == "/created") return json(201, R"({"latest":"9.0.0","url":"https://example.test/"})");
    if (r.path == "/invalid") return json(200, R"({"latest":"9.0.0",)");
    if (r.path == "/wrong-type") return json(200, R"({"latest":9,"url":"https://example.test/"})");
    if (r.path == "/array") return json(200, R"(["9.0.0"])");
    if (r.path == "/page") {
      w.Header().Set("Content-Type", "text/html");
      w.Write("<!doctype html><p>Downloads</p>");
      return;
    }
    if (r.path == "/moved-page" || r.path == "/moved-json") {
      w.Header().Set("Location", r.path == "/moved-page" ? "/page" : "/newer");
      w.WriteHeader(302);
      return;
    }
    // Leads from http to a file: URL, outside the "http,https" that Check allows.
    if (r.path == "/moved-file") {
      w.Header().Set("Location", "file:///etc/hostname");
      w.WriteHeader(302);
      return;
    }
    // Any other path ends here; "/broken" relies on that to get a 500.
    w.WriteHeader(500);
  }

  net::HttpServer server_;
  net::Listener listener_;
  std::thread thread_;
};

TEST(Check, OffersOnlyANewerVersion) {
  Endpoint ep;
  auto found = Check("1.7.0", ep.url("/newer"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Version, "1.7.1");
  EXPECT_EQ(found->URL, "https://example.test/dl?a=1&b=%20x");

  auto followed = Check("1.7.0", ep.url("/moved-json"));
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->Version, "1.7.1");

  auto noURL = Check("1.7.0", ep.url("/newer-no-url"));
  ASSERT_TRUE(noURL.has_value());
  EXPECT_EQ(noURL->URL, "");

  // "/equal-spelled" answers "1.7", which differs from "1.7.0" as text and so gets past the plain
  // equality test; compareVersions then returns 0 and nothing is offered.
  for (const char* path : {"/equal", "/equal-spelled", "/older", "/missing", "/created", "/invalid", "/wrong-type",
                           "/array", "/page", "/moved-page", "/moved-file", "/broken"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(Check("1.7.0", ep.url(path)).has_value());
  }
  EXPECT_FALSE(Check("1.7.0", "").has_value());
  EXPECT_FALSE(Check("1.7.0", "file:///etc/hostname").has_value());
}

TEST(Check, GivesUpOnASilentEndpoint) {
  // Connections are accepted by the kernel but never answered.
  auto silent = net::listenLoopback(0);
  ASSERT_TRUE(silent.ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Check("1.7.0", "http://127.0.0.1:" + std::to_string(silent->port) + "/").has_value());
  // At the 5-second time-out: not before it, and the bound above only
  // catches a check that never gives up.
  const auto took = std::chrono::steady_clock::now() - start;
  // One second below kCheckTimeout, so a slightly early timer passes while an immediate connection
  // error does not.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, pageloom::testing::kPatience);
}

// The inner block ends the first override before the second begins. Port 1 is never contacted,
// since endpointURL only returns the text.
TEST(EndpointURL, EnvironmentOverridesTheBuildSetting) {
  {
    pageloom::testing::ScopedEnv unset("PAGELOOM_RELEASE_INFO_URL", std::nullopt);
    EXPECT_EQ(endpointURL(), PAGELOOM_RELEASE_INFO_URL);
  }
  pageloom::testing::ScopedEnv set("PAGELOOM_RELEASE_INFO_URL", "http://127.0.0.1:1/info.json");
  EXPECT_EQ(endpointURL(), "http://127.0.0.1:1/info.json");
}

}  // namespace
}  // namespace pageloom::update
