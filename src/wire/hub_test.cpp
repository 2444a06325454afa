// The wire hub without HTTP: the exclusive handler, observer limits,
// retention and resume of terminal frames, dropping slow subscribers, and
// the frame's encodings.
#include "wire/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pageloom::wire {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The tests share this one path as their channel key; the hub only compares it and does not open
// the file.
const std::string kFile = "/home/u/notes.html";

wireEnvelope frameOf(const std::string& type, const std::string& id, const std::string& text = "") {
  wireEnvelope f;
  f.v = 1;
  f.type = type;
  f.id = id;
  f.from = "process";
  f.file = kFile;
  f.text = text;
  return f;
}

// Skips the four characters of "id: "; stoll then stops at the newline, so "id: 1700\ndata: ..."
// gives 1700.
int64_t seqOf(const std::string& bytes) { return std::stoll(bytes.substr(4)); }

// Drives retention from now_, which tests move by hand, so five minutes pass without waiting.
// Sequence numbers still come from the system clock and do not follow now_.
class WireHubTest : public ::testing::Test {
 protected:
  WireHubTest() : hub_([this] { return now_; }) {}
  // Expects the add to succeed and overwrites *replay with what it returned, so one vector can
  // serve several attaches in a test.
  std::shared_ptr<wireSub> attach(bool handler, int64_t last = 0, std::vector<Frame>* replay = nullptr) {
    auto s = std::make_shared<wireSub>(kFile, handler);
    auto r = hub_.add(s, last);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.ok() && replay != nullptr) *replay = *r;
    return s;
  }
  // Declared before hub_, whose clock reads it, so it is built first and destroyed last.
  Clock::time_point now_ = Clock::now();
  wireHub hub_;
};

TEST_F(WireHubTest, OneHandlerPerFileAndEightSubscribers) {
  auto handler = attach(true);
  auto second = std::make_shared<wireSub>(kFile, true);
  auto refused = hub_.add(second, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "a handler is already attached");

  std::vector<std::shared_ptr<wireSub>> observers;
  for (int i = 0; i < 7; ++i) observers.push_back(attach(false));
  // The handler counts towards the eight, so with seven observers beside it the next observer is
  // refused.
  auto eighth = hub_.add(std::make_shared<wireSub>(kFile, false), 0);
  ASSERT_FALSE(eighth.ok());
  EXPECT_EQ(eighth.error().message(), "too many wire subscribers");

  // Once the handler leaves, another may take the slot even beside 7 observers.
  hub_.remove(handler);
  EXPECT_TRUE(handler->stopped());
  // The refused attempt left second unattached, so the same object can be added now.
  EXPECT_TRUE(hub_.add(second, 0).ok());
  const auto d = hub_.publish(kFile, frameOf("wire/request", "r1"));
  EXPECT_EQ(d.handler, 1);
  EXPECT_EQ(d.observers, 7);
}

TEST_F(WireHubTest, AHandlerMayJoinEightObservers) {
  std::vector<std::shared_ptr<wireSub>> observers;
  for (int i = 0; i < 8; ++i) observers.push_back(attach(false));
  EXPECT_FALSE(hub_.add(std::make_shared<wireSub>(kFile, false), 0).ok());
  // The limit of eight is checked for observers only, which makes this the ninth subscriber.
  attach(true);
  EXPECT_EQ(hub_.publish(kFile, frameOf("wire/status", "r1")).handler, 1);
}

TEST_F(WireHubTest, TerminalFramesAreReplayedAfterTheLastEventIDForFiveMinutes) {
  auto s = attach(false);
  EXPECT_EQ(hub_.publish(kFile, frameOf("wire/status", "r1", "working")).observers, 1);
  hub_.publish(kFile, frameOf("wire/done", "r1"));
  hub_.publish(kFile, frameOf("wire/done", "r1", "second"));  // delivered, not retained
  // Discards the status frame, which was published first.
  s->next();
  const std::string done = *s->next();
  EXPECT_THAT(done, HasSubstr("\"type\":\"wire/done\""));
  EXPECT_THAT(*s->next(), HasSubstr("second"));
  hub_.remove(s);

  std::vector<Frame> replay;
  // Replay takes numbers strictly above the given position: one below the done frame returns it,
  // its own number does not. The size of 1 also shows that the second done frame for r1 was not
  // retained, although its number is higher.
  auto again = attach(false, seqOf(done) - 1, &replay);
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(*replay[0], done);
  hub_.remove(again);
  attach(false, seqOf(done), &replay);
  EXPECT_TRUE(replay.empty());
  attach(false, 0, &replay);
  EXPECT_TRUE(replay.empty());  // no position, no replay

  // One second past the 300 of kTerminalLife. The attach sweeps before it collects the replay,
  // which also brings the retained bytes to zero.
  now_ += 301s;
  attach(false, seqOf(done) - 1, &replay);
  EXPECT_TRUE(replay.empty());
  EXPECT_EQ(hub_.retainedBytes(), 0u);
}

TEST_F(WireHubTest, NothingIsKeptForAFileWithoutSubscribers) {
  // Publishing looks the path up without creating a channel, so even a terminal frame leaves no
  // trace.
  const auto d = hub_.publish(kFile, frameOf("wire/done", "r1"));
  EXPECT_EQ(d.handler + d.observers, 0);
  EXPECT_EQ(hub_.channelCount(), 0u);
  EXPECT_EQ(hub_.retainedBytes(), 0u);
}

TEST_F(WireHubTest, RetentionIsCappedPerFileAndOverall) {
  auto s = attach(false);
  for (int i = 0; i < 40; ++i) {
    now_ += 1ms;
    hub_.publish(kFile, frameOf("wire/done", "r" + std::to_string(i)));
    // Draining keeps s within its queue of 32; left unread, the 40 frames would get it dropped.
    while (s->next()) {
    }
  }
  std::vector<Frame> replay;
  // Position 1 lies below every number the hub gives out, while 0 would turn replay off.
  attach(false, 1, &replay);
  ASSERT_EQ(replay.size(), 32u);
  // Of r0 to r39 the newest 32 stay, so r0 to r7 are gone and r8 comes first.
  EXPECT_THAT(*replay.front(), HasSubstr("\"id\":\"r8\""));

  // 8 MiB over all files: the oldest frames go first.
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 10; ++i) {
    now_ += 1ms;
    hub_.publish(kFile, frameOf("wire/error", "big" + std::to_string(i), "") );
    auto f = frameOf("wire/error", "huge" + std::to_string(i));
    // Each huge frame is a little over 1 MiB with its envelope, so eight of them pass the 8 MiB
    // cap and at most seven stay.
    f.payload = "\"" + big + "\"";
    hub_.publish(kFile, f);
    while (s->next()) {
    }
  }
  EXPECT_LE(hub_.retainedBytes(), kTerminalBytes);
  attach(false, 1, &replay);
  EXPECT_THAT(*replay.back(), HasSubstr("\"id\":\"huge9\""));
}

TEST_F(WireHubTest, ASubscriberThirtyTwoFramesBehindIsDropped) {
  auto slow = attach(true);
  auto fast = attach(false);
  // Fills the queue of slow exactly while fast takes each frame at once; the next publish is the
  // 33rd and finds slow full.
  for (int i = 0; i < 32; ++i) {
    hub_.publish(kFile, frameOf("wire/status", "r1"));
    fast->next();
  }
  EXPECT_FALSE(slow->stopped());
  const auto d = hub_.publish(kFile, frameOf("wire/status", "r1"));
  EXPECT_EQ(d.handler, 0);
  EXPECT_EQ(d.observers, 1);
  EXPECT_TRUE(slow->stopped());
  // The handler slot is free again.
  attach(true);
}

TEST_F(WireHubTest, ShutdownStopsEveryStreamAndRefusesNewOnes) {
  auto s = attach(false);
  hub_.shutdown();
  EXPECT_TRUE(s->stopped());
  auto late = hub_.add(std::make_shared<wireSub>(kFile, false), 0);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "shutting down");
  // A publish after shutdown is not an error; it reports no deliveries.
  EXPECT_EQ(hub_.publish(kFile, frameOf("wire/done", "x")).observers, 0);
}

TEST(WireFrameTest, PublishedFormAndDecoding) {
  // Covers a member name in another case, an unknown member and a payload with spaces, which comes
  // back compact.
  auto f = decodeFrame(R"({"v":7,"Type":"wire/x","id":"a","from":"page","text":"<b>","payload":{ "k" : [1, 2] },"extra":1})");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->type, "wire/x");
  EXPECT_EQ(*f->payload, R"({"k":[1,2]})");
  f->v = 1;
  f->from = "process";
  f->file = kFile;
  EXPECT_EQ(encodePublished(*f),
            R"({"v":1,"type":"wire/x","id":"a","from":"process","file":"/home/u/notes.html","text":"<b>","payload":{"k":[1,2]}})");
  EXPECT_EQ(encodeClient(*f),
            R"({"v":1,"type":"wire/x","id":"a","from":"process","file":"/home/u/notes.html","text":"\u003cb\u003e","payload":{"k":[1,2]}})");

  // In order: an array as root, a number for a string, a fraction for v, a boolean for a string, a
  // cut-off object and a string as root.
  for (const char* bad : {"[1]", "{\"type\":5}", "{\"v\":1.5}", "{\"id\":true}", "{", "\"x\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeFrame(bad).ok());
  }
  EXPECT_TRUE(decodeFrame("{\"type\":null}").ok());
}

}  // namespace
}  // namespace pageloom::wire
