#include "server/broker.h"

#include <atomic>
#include <future>
#include <thread>

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/path_rules.h"
#include "util/testing.h"

namespace pageloom::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using platform::ConfirmChoice;
using pageloom::testing::TempDir;
using pageloom::testing::readFile;
using pageloom::testing::writeFile;

// A prompt that records what it was asked and answers from a queue.
struct FakePrompt {
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<bool> offers;
  ConfirmChoice answer = ConfirmChoice::ConfirmAllowOnce;
  std::chrono::milliseconds delay{0};

  ConfirmFunc func() {
    return [this](const std::string&, const std::string& message, bool offer) -> util::Result<ConfirmChoice> {
      {
        std::lock_guard lock(mu);
        messages.push_back(message);
        offers.push_back(offer);
      }
      std::this_thread::sleep_for(delay);  // the dialog on screen
      std::lock_guard lock(mu);
      return answer;
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return messages.size();
  }
};

net::Request openRequest(std::atomic<bool>* gone = nullptr) {
  net::Request r;
  r.doneWaiter = [gone](int, std::chrono::milliseconds d) {
    using Wake = net::Request::Wake;
    if (gone != nullptr && *gone) return Wake::Done;
    std::this_thread::sleep_for(std::min(d, 5ms));
    return gone != nullptr && gone->load() ? Wake::Done : Wake::TimedOut;
  };
  return r;
}

class BrokerTest : public ::testing::Test {
 protected:
  BrokerTest() {
    session::setCaseFoldingForTesting(false);
    for (const char* f : {"site/page.html", "sib/a.css", "sib/b.css", "sib/c.css", "Documents/a/x.css",
                          "Documents/b/y.css", "Pictures/z.png", "top.css", ".hidden/h.css"}) {
      writeFile(home_ / f, "x");
    }
    sessions_ = session::Manager::NewManagerWithHome(home_.path());
    auto logger = logging::Logger::New(logDir_ / "log");
    logger_ = std::move(*logger);
    b_ = std::make_unique<broker>(sessions_.get(), logger_.get(), prompt_.func(),
                                  BrokerTimings{50ms, 150ms, 5000ms});
  }
  ~BrokerTest() override { session::setCaseFoldingForTesting(std::nullopt); }

  std::future<bool> park(const std::string& rel) {
    return std::async(std::launch::async, [this, rel] {
      net::Request r = openRequest();
      return b_->await(r, home_ / rel);
    });
  }
  std::string h(const std::string& rel) { return home_ / rel; }

  TempDir home_, logDir_;
  FakePrompt prompt_;
  std::unique_ptr<session::Manager> sessions_;
  std::unique_ptr<logging::Logger> logger_;
  std::unique_ptr<broker> b_;
};

TEST_F(BrokerTest, ABurstSharesOnePromptAndAllowServesAll) {
  auto a = park("sib/a.css");
  auto b = park("sib/b.css");
  auto c = park("sib/c.css");
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(c.get());
  ASSERT_EQ(prompt_.count(), 1u);
  EXPECT_THAT(prompt_.messages[0], HasSubstr("\n\n" + h("sib") + "\n\n"));
  EXPECT_TRUE(sessions_->AssetRoot(h("sib/a.css")));
  EXPECT_THAT(readFile(logDir_ / "log"), HasSubstr("broker: granted read access to " + h("sib")));
  // Covered now: no prompt at all.
  EXPECT_TRUE(park("sib/a.css").get());
  EXPECT_EQ(prompt_.count(), 1u);
}

TEST_F(BrokerTest, GroupsByTopFolderAndDenySuppresses) {
  prompt_.answer = ConfirmChoice::ConfirmDeny;
  auto x = park("Documents/a/x.css");
  auto y = park("Documents/b/y.css");
  auto z = park("Pictures/z.png");
  EXPECT_FALSE(x.get());
  EXPECT_FALSE(y.get());
  EXPECT_FALSE(z.get());
  ASSERT_EQ(prompt_.count(), 2u);
  // One prompt per top folder, in whichever order the requests came.
  EXPECT_THAT(prompt_.messages, ::testing::UnorderedElementsAre(HasSubstr("\n\n" + h("Documents") + "\n\n"),
                                                                HasSubstr("\n\n" + h("Pictures") + "\n\n")));
  // Denied folders stay denied without another prompt.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(park("Documents/a/x.css").get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(prompt_.count(), 2u);
}

TEST_F(BrokerTest, UngrantableFoldersAreRefusedWithoutAPrompt) {
  EXPECT_FALSE(park("top.css").get());       // its folder is home itself
  EXPECT_FALSE(park(".hidden/h.css").get());  // hidden
  EXPECT_EQ(prompt_.count(), 0u);
}

TEST_F(BrokerTest, TrustOfferFollowsMayTrust) {
  // The folder is trusted right after the waiting request is answered.
  std::mutex mu;
  std::vector<std::string> trusted;
  const auto trustedNow = [&] {
    std::lock_guard lock(mu);
    return trusted;
  };
  b_->setTrust(
      [&](const std::string& f) {
        std::lock_guard lock(mu);
        trusted.push_back(f);
        return util::okStatus();
      },
      [&](const std::string& f) { return f != h("sib"); });
  prompt_.answer = ConfirmChoice::ConfirmTrustFolder;
  EXPECT_TRUE(park("Documents/a/x.css").get());
  EXPECT_TRUE(prompt_.offers[0]);
  for (int i = 0; i < 200 && trustedNow().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(trustedNow(), std::vector<std::string>{h("Documents/a")});
  EXPECT_TRUE(park("sib/a.css").get());
  EXPECT_FALSE(prompt_.offers[1]);
  EXPECT_THAT(prompt_.messages[1], HasSubstr("Allow read-only access to that folder and everything inside it?"));
  EXPECT_EQ(trustedNow().size(), 1u);
}

TEST_F(BrokerTest, ParkCapCancellationAndShutdown) {
  // The first prompt stays up while the others park, long enough also on a
  // busy machine; the 65th is refused at once, long before it goes.
  prompt_.delay = 2000ms;
  auto first = park("sib/a.css");
  for (int i = 0; i < 200 && prompt_.count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(prompt_.count(), 1u);  // its prompt is on screen now
  std::vector<std::future<bool>> parked;
  for (int i = 0; i < 64; ++i) parked.push_back(park("Pictures/z.png"));
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(park("Pictures/z.png").get());  // the 65th
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  EXPECT_THAT(readFile(logDir_ / "log"), HasSubstr("broker: park cap reached, denying " + h("Pictures/z.png")));

  // A request whose client goes away leaves.
  std::atomic<bool> gone{false};
  auto leaving = std::async(std::launch::async, [&] {
    net::Request r = openRequest(&gone);
    return b_->await(r, h("Documents/b/y.css"));
  });
  gone = true;
  EXPECT_FALSE(leaving.get());

  b_->shutdown();
  for (auto& f : parked) EXPECT_FALSE(f.get());
  EXPECT_TRUE(first.get());  // the prompt on screen still granted its folder
  EXPECT_FALSE(park("sib/b.css").get());
  EXPECT_FALSE(b_->runPrompt([] {}));
}

TEST_F(BrokerTest, RunPromptTakesTurns) {
  std::atomic<int> onScreen{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      EXPECT_TRUE(b_->runPrompt([&] {
        most = std::max(most.load(), ++onScreen);
        std::this_thread::sleep_for(20ms);
        --onScreen;
      }));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(BrokerText, DialogTextsAndPaths) {
  TempDir home;
  auto sessions = session::Manager::NewManagerWithHome(home.path());
  broker b(sessions.get(), nullptr, nullptr);
  EXPECT_EQ(b.dialogText("/h/site", true).second,
            "A page you opened in Page Loom is trying to read files in:\n\n/h/site\n\n"
            "Allow Once gives it read-only access to that folder until you quit.\n\n"
            "Trust This Folder is permanent: every Page Loom file in it opens editable with no prompts, including "
            "files added later, and any file in it can change any other.");
  b.setLabel("notes");
  EXPECT_EQ(b.dialogText("/h/site", false),
            std::make_pair(std::string("Page Loom"),
                           std::string("notes is trying to read files in:\n\n/h/site\n\n"
                                       "Allow read-only access to that folder and everything inside it?")));
  EXPECT_EQ(topSegment("/h", "/h/Documents/a/b.css"), "Documents");
  EXPECT_EQ(topSegment("/h", "/h"), "");
  EXPECT_EQ(topSegment("/h", "/x/y"), "");
  EXPECT_EQ(commonDir({"/h/D/a", "/h/D/b/c"}), "/h/D");
  EXPECT_EQ(commonDir({"/a/x", "/b/y"}), "");
  EXPECT_EQ(commonDir({}), "");
}

}  // namespace
}  // namespace pageloom::server
