#include "server/broker.h"

#include <atomic>
#include <condition_variable>
#include <future>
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
using pageloom::testing::waitUntil;
using pageloom::testing::writeFile;

// A prompt that records what it was asked and answers at once, or, while
// held, stays on screen until let go.
struct FakePrompt {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::vector<bool> offers;
  ConfirmChoice answer = ConfirmChoice::ConfirmAllowOnce;
  bool held = false;

  ConfirmFunc func() {
    return [this](const std::string&, const std::string& message, bool offer) -> util::Result<ConfirmChoice> {
      std::unique_lock lock(mu);
      messages.push_back(message);
      offers.push_back(offer);
      cv.wait(lock, [this] { return !held; });  // the dialog on screen
      return answer;
    };
  }
  void hold() {
    std::lock_guard lock(mu);
    held = true;
  }
  void letGo() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return messages.size();
  }
};

// A request whose client stays (or, with `gone` set, has gone away). A
// request asks whether its client went away only once it is parked:
// `parked` counts the requests that did.
net::Request openRequest(std::atomic<bool>* gone = nullptr, std::atomic<int>* parked = nullptr) {
  net::Request r;
  auto seen = std::make_shared<std::atomic<bool>>(false);
  r.doneWaiter = [gone, parked, seen](int, std::chrono::milliseconds) {
    using Wake = net::Request::Wake;
    if (parked != nullptr && !seen->exchange(true)) ++*parked;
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
    // A parked request gives up only after a hang's time.
    b_ = std::make_unique<broker>(sessions_.get(), logger_.get(), prompt_.func(),
                                  BrokerTimings{50ms, 150ms, std::chrono::milliseconds(pageloom::testing::kPatience)});
  }
  ~BrokerTest() override {
    prompt_.letGo();  // a test that failed midway leaves no dialog on screen
    session::setCaseFoldingForTesting(std::nullopt);
  }

  // Asks for the file from another thread; `parked_` counts the requests
  // that parked.
  std::future<bool> park(const std::string& rel) {
    return std::async(std::launch::async, [this, rel] {
      net::Request r = openRequest(nullptr, &parked_);
      return b_->await(r, home_ / rel);
    });
  }
  // Parks the requests together: the prompts wait (another dialog of the
  // site is on screen) until all of them are parked, then they go out as
  // one batch.
  std::vector<std::future<bool>> parkTogether(const std::vector<std::string>& rels) {
    std::promise<void> onScreen, done;
    std::thread other([&] {
      EXPECT_TRUE(b_->runPrompt([&] {
        onScreen.set_value();
        done.get_future().wait();
      }));
    });
    onScreen.get_future().wait();
    const int before = parked_;
    std::vector<std::future<bool>> out;
    for (const auto& rel : rels) out.push_back(park(rel));
    EXPECT_TRUE(waitUntil([&] { return parked_ == before + static_cast<int>(rels.size()); }));
    done.set_value();
    other.join();
    return out;
  }
  std::string h(const std::string& rel) { return home_ / rel; }

  TempDir home_, logDir_;
  FakePrompt prompt_;
  std::atomic<int> parked_{0};
  std::unique_ptr<session::Manager> sessions_;
  std::unique_ptr<logging::Logger> logger_;
  std::unique_ptr<broker> b_;
};

TEST_F(BrokerTest, ABurstSharesOnePromptAndAllowServesAll) {
  auto burst = parkTogether({"sib/a.css", "sib/b.css", "sib/c.css"});
  for (auto& f : burst) EXPECT_TRUE(f.get());
  ASSERT_EQ(prompt_.count(), 1u);
  EXPECT_THAT(prompt_.messages[0], HasSubstr("\n\n" + h("sib") + "\n\n"));
  EXPECT_TRUE(sessions_->AssetRoot(h("sib/a.css")));
  EXPECT_THAT(readFile(logDir_ / "log"), HasSubstr("broker: granted read access to " + h("sib")));
  // Covered now: no prompt at all, and no waiting.
  const int parked = parked_;
  EXPECT_TRUE(park("sib/a.css").get());
  EXPECT_EQ(prompt_.count(), 1u);
  EXPECT_EQ(parked_, parked);
}

TEST_F(BrokerTest, GroupsByTopFolderAndDenySuppresses) {
  prompt_.answer = ConfirmChoice::ConfirmDeny;
  auto burst = parkTogether({"Documents/a/x.css", "Documents/b/y.css", "Pictures/z.png"});
  for (auto& f : burst) EXPECT_FALSE(f.get());
  ASSERT_EQ(prompt_.count(), 2u);
  // One prompt per top folder, in whichever order the requests came.
  EXPECT_THAT(prompt_.messages, ::testing::UnorderedElementsAre(HasSubstr("\n\n" + h("Documents") + "\n\n"),
                                                                HasSubstr("\n\n" + h("Pictures") + "\n\n")));
  // Denied folders stay denied without another prompt: refused at once,
  // never parked.
  const int parked = parked_;
  EXPECT_FALSE(park("Documents/a/x.css").get());
  EXPECT_EQ(parked_, parked);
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
  EXPECT_TRUE(waitUntil([&] { return !trustedNow().empty(); }));
  EXPECT_EQ(trustedNow(), std::vector<std::string>{h("Documents/a")});
  EXPECT_TRUE(park("sib/a.css").get());
  EXPECT_FALSE(prompt_.offers[1]);
  EXPECT_THAT(prompt_.messages[1], HasSubstr("Allow read-only access to that folder and everything inside it?"));
  EXPECT_EQ(trustedNow().size(), 1u);
}

TEST_F(BrokerTest, ParkCapCancellationAndShutdown) {
  // The first prompt stays on screen while the others park.
  prompt_.hold();
  auto first = park("sib/a.css");
  ASSERT_TRUE(waitUntil([&] { return prompt_.count() == 1; }));  // its prompt is on screen now

  // A parked request whose client goes away leaves, and frees its place.
  std::atomic<bool> gone{false};
  auto leaving = std::async(std::launch::async, [&] {
    net::Request r = openRequest(&gone, &parked_);
    return b_->await(r, h("Documents/b/y.css"));
  });
  ASSERT_TRUE(waitUntil([&] { return parked_ == 2; }));
  gone = true;
  EXPECT_FALSE(leaving.get());

  // 64 park; the 65th is refused at once, without parking.
  std::vector<std::future<bool>> parked;
  for (int i = 0; i < 64; ++i) parked.push_back(park("Pictures/z.png"));
  ASSERT_TRUE(waitUntil([&] { return parked_ == 66; }));
  EXPECT_FALSE(park("Pictures/z.png").get());  // the 65th
  EXPECT_EQ(parked_, 66);
  EXPECT_THAT(readFile(logDir_ / "log"), HasSubstr("broker: park cap reached, denying " + h("Pictures/z.png")));

  b_->shutdown();
  for (auto& f : parked) EXPECT_FALSE(f.get());
  prompt_.letGo();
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
