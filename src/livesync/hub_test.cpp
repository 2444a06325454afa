// The hub on real files: sequence numbers across restarts, the sequence
// file only where the version store keeps its root, lanes, resume by
// Last-Event-ID and by resume id, generations, retention limits, slow
// subscribers and shutdown.
#include "livesync/hub.h"

#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "livesync/live_sync.h"
#include "util/json_writer.h"
#include "util/testing.h"

namespace pageloom::livesync {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using pageloom::testing::TempDir;
using pageloom::testing::readFile;
using pageloom::testing::writeFile;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<subscriber> sub(const std::string& path, std::string_view lane = kLaneLive, int64_t last = 0,
                                const std::string& resumeID = "") {
  return std::make_shared<subscriber>(path, std::string(lane), last, resumeID);
}

// A tab's relay of `html`, written as JSON as the relay route hands it over.
hub::Dropped relay(hub& h, const std::string& path, std::string_view html, std::string_view sender,
                   std::string_view identityMap) {
  std::string json;
  util::appendJsonString(json, html, /*escapeHTML=*/false);
  return h.relay(path, encodedHTML{json}, sender, identityMap);
}

std::vector<std::string> drain(subscriber& s) {
  std::vector<std::string> out;
  while (auto f = s.next()) out.push_back(*f);
  return out;
}

// The number after "id: " of a data frame.
int64_t idOf(const std::string& frame) { return std::stoll(frame.substr(4)); }

class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    page_ = dir_ / "notes.html";
    writeFile(page_, "<html>one</html>");
  }
  std::string seqFile() const { return dir_ / "versions/.livesync-seq"; }
  // Replaces the page by a different file (a new inode), as an editor that
  // writes a copy and renames it would.
  void replacePage(const std::string& content) {
    writeFile(page_ + ".new", content);
    ASSERT_EQ(::rename((page_ + ".new").c_str(), page_.c_str()), 0);
  }

  TempDir dir_;
  std::string page_;
};

TEST(FrameTest, ExactBytes) {
  EXPECT_EQ(frame(7, livePayload("<p>a & \"b\"</p>\n", "tab-1")),
            "id: 7\ndata: {\"html\":\"<p>a & \\\"b\\\"</p>\\n\",\"sender\":\"tab-1\",\"seq\":7}\n\n");
  EXPECT_EQ(frame(8, livePayload("x", "s", "{ \"a\" : [1, 2], \"b c\": \"d e\" }")),
            "id: 8\ndata: {\"html\":\"x\",\"sender\":\"s\",\"seq\":8,\"identityMap\":{\"a\":[1,2],\"b c\":\"d e\"}}\n\n");
  EXPECT_EQ(frame(9, notifyPayload("x.html changed", encodeExternalChangeData("<b>\xff\xe2\x80\xa8</b>"))),
            "id: 9\ndata: {\"type\":\"notification\",\"msgType\":\"warning\",\"msg\":\"x.html changed\",\"seq\":9,"
            "\"data\":{\"kind\":\"external-change\",\"html\":\"<b>\\ufffd\\u2028</b>\",\"sender\":\"file-system\"}}\n\n");
  EXPECT_EQ(cursorFrame(42, false), "event: cursor\nid: 42\ndata: {\"seq\":42}\n\n");
  EXPECT_EQ(cursorFrame(42, true), "event: cursor\nid: 42\ndata: {\"seq\":42,\"resync\":true}\n\n");
}

TEST_F(HubTest, SequenceNumbersFollowTheClockAndRise) {
  const int64_t before = nowMillis();
  hub h(seqFile());
  auto s = sub(page_);
  h.add(s);
  for (int i = 0; i < 30; ++i) (void)relay(h, page_, "<p>x</p>", "a", "");
  const auto frames = drain(*s);
  ASSERT_EQ(frames.size(), 30u);
  EXPECT_GE(idOf(frames[0]), before);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(idOf(frames[i]), idOf(frames[i - 1]));
  // The file holds a mark above everything issued.
  EXPECT_GT(*readSeqHighWater(seqFile()), idOf(frames.back()));
}

TEST_F(HubTest, SequenceFileAboveTheClockAndAfterRestarts) {
  const int64_t ahead = nowMillis() + 3'600'000;
  writeFile(seqFile(), " " + std::to_string(ahead) + "\n");
  int64_t last = 0;
  {
    hub h(seqFile());
    auto s = sub(page_);
    h.add(s);
    (void)relay(h, page_, "x", "a", "");
    last = idOf(drain(*s).at(0));
    EXPECT_GE(last, ahead + 2);
  }
  // A process that died in the middle of a block: the next one starts
  // above the stored mark, so above everything the first one issued.
  for (int round = 0; round < 3; ++round) {
    hub h(seqFile());
    auto s = sub(page_);
    h.add(s);
    for (int i = 0; i < 20; ++i) (void)relay(h, page_, "x", "a", "");
    const auto frames = drain(*s);
    EXPECT_GT(idOf(frames.front()), last);
    last = idOf(frames.back());
  }
}

// The sequence file lives in the version store's root and is reached only
// through it: with "versions" a symbolic link to another folder, which the
// store refuses, nothing is read or written there, and the refusal is
// logged once, however often the mark is crossed.
TEST_F(HubTest, TheSequenceFileIsNeverWrittenThroughALinkTheStoreRefuses) {
  const std::string config = dir_ / "config";
  const std::string elsewhere = dir_ / "elsewhere";
  writeFile(elsewhere + "/.livesync-seq", std::to_string(nowMillis() + 3'600'000));
  ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (config + "/versions").c_str()), 0);
  auto logger = logging::Logger::New(dir_ / "log");
  ASSERT_TRUE(logger.ok());
  auto store = versions::Store::New(config + "/versions");
  const auto names = [](const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") out.push_back(e->d_name);
      }
      ::closedir(d);
    }
    return out;
  };
  {
    auto ls = LiveSync::NewLiveSync(store.get(), logger->get());
    auto s = sub(page_);
    ls->hub().add(s);
    // The mark an hour ahead behind the link is not read: numbers follow the clock.
    const int64_t before = nowMillis();
    (void)relay(ls->hub(), page_, "x", "a", "");
    const int64_t first = idOf(drain(*s).at(0));
    EXPECT_GE(first, before);
    EXPECT_LT(first, before + 60'000);
    // Each crossing of a block of numbers writes the mark: three of them.
    for (int64_t i = 0; i < 2 * kHighWaterStep + 1; ++i) (void)relay(ls->hub(), page_, "x", "a", "");
    EXPECT_GT(ls->hub().lastSeq(), first + 2 * kHighWaterStep);
  }
  EXPECT_EQ(names(elsewhere), std::vector<std::string>{".livesync-seq"});
  EXPECT_GT(readSeqHighWater(elsewhere + "/.livesync-seq"), nowMillis() + 3'000'000);  // untouched
  EXPECT_EQ(names(config), std::vector<std::string>{"versions"});
  const std::string log = readFile(dir_ / "log");
  const std::string refusal = "live-sync: sequence file not kept: \"versions\" is a symlink, not a directory\n";
  EXPECT_THAT(log, HasSubstr(refusal));
  EXPECT_EQ(log.find(refusal), log.rfind(refusal)) << log;

  // With a folder of its own in place, the mark is kept there.
  ASSERT_EQ(::unlink((config + "/versions").c_str()), 0);
  {
    auto ls = LiveSync::NewLiveSync(store.get(), logger->get());
    (void)relay(ls->hub(), page_, "x", "a", "");
    EXPECT_EQ(readSeqHighWater(config + "/versions/.livesync-seq"), ls->hub().lastSeq() + kHighWaterStep);
  }
}

TEST_F(HubTest, UnreadableSequenceFileCountsAsNone) {
  for (const char* text : {"", "abc", "-5", "0", "12x", "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    writeFile(seqFile(), text);
    const int64_t before = nowMillis();
    hub h(seqFile());
    auto s = sub(page_);
    h.add(s);
    (void)relay(h, page_, "x", "a", "");
    const int64_t id = idOf(drain(*s).at(0));
    EXPECT_GE(id, before);
    EXPECT_LT(id, before + 60'000);
    EXPECT_EQ(readSeqHighWater(seqFile()), id + kHighWaterStep);
  }
}

TEST_F(HubTest, LanesKeepRelaysAndSavesApart) {
  hub h(seqFile());
  auto live = sub(page_, kLaneLive), saved = sub(page_, kLaneSaved), other = sub(dir_ / "other.html");
  h.add(live);
  h.add(saved);
  h.add(other);
  (void)relay(h, page_, "<p>typing</p>", "tab-1", "{\"a\":1}");
  (void)h.broadcastSaved(page_, "<p>saved</p>", "file-system");
  (void)h.notifyWarning(page_, "notes.html was restored from a backup");
  const auto l = drain(*live), s = drain(*saved);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_THAT(l[0], HasSubstr("\"html\":\"<p>typing</p>\",\"sender\":\"tab-1\""));
  EXPECT_THAT(l[0], HasSubstr("\"identityMap\":{\"a\":1}"));
  EXPECT_THAT(l[1], HasSubstr("\"msg\":\"notes.html was restored from a backup\""));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_THAT(s[0], HasSubstr("\"html\":\"<p>saved</p>\",\"sender\":\"file-system\""));
  EXPECT_TRUE(drain(*other).empty());
}

TEST_F(HubTest, ResumeByLastEventIDReplaysExactlyTheMissedFrames) {
  hub h(seqFile());
  auto first = sub(page_);
  h.add(first);
  for (int i = 0; i < 5; ++i) (void)relay(h, page_, "<p>" + std::to_string(i) + "</p>", "a", "");
  const auto seen = drain(*first);
  h.remove(first);

  auto back = sub(page_, kLaneLive, idOf(seen[1]));
  const auto a = h.add(back);
  EXPECT_EQ(a.position, idOf(seen[1]));
  EXPECT_FALSE(a.resync);
  ASSERT_EQ(a.replay.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*a.replay[i], seen[i + 2]);

  // A position the hub never issued, or none, gives no replay and no resync.
  for (int64_t bad : {int64_t{0}, int64_t{-3}, h.lastSeq() + 1000}) {
    auto fresh = sub(page_, kLaneLive, bad);
    const auto b = h.add(fresh);
    EXPECT_EQ(b.position, h.lastSeq());
    EXPECT_TRUE(b.replay.empty());
    EXPECT_FALSE(b.resync);
  }
}

TEST_F(HubTest, ResumeIDKeepsItsBaselineAcrossReconnects) {
  hub h(seqFile());
  auto tab = sub(page_, kLaneSaved, 0, "tab-7");
  const auto first = h.add(tab);
  EXPECT_FALSE(first.resync);
  h.remove(tab);
  (void)h.broadcastSaved(page_, "<p>1</p>", "file-system");
  (void)h.broadcastSaved(page_, "<p>2</p>", "file-system");
  // No Last-Event-ID (the page was reloaded): the cursor's baseline counts.
  auto again = sub(page_, kLaneSaved, 0, "tab-7");
  const auto a = h.add(again);
  EXPECT_EQ(a.position, first.position);
  ASSERT_EQ(a.replay.size(), 2u);
  EXPECT_THAT(*a.replay[1], HasSubstr("<p>2</p>"));
  EXPECT_FALSE(a.resync);
  // Another lane or another id has its own cursor.
  auto otherLane = sub(page_, kLaneLive, 0, "tab-7");
  EXPECT_TRUE(h.add(otherLane).replay.empty());
}

TEST_F(HubTest, AFileReplacedByAnotherFileMakesResumingTabsResync) {
  hub h(seqFile());
  auto tab = sub(page_);
  h.add(tab);
  (void)relay(h, page_, "<p>old</p>", "a", "");
  const int64_t seen = idOf(drain(*tab).at(0));
  h.remove(tab);
  const uint64_t gen = h.generation(page_);
  replacePage("<html>another file</html>");

  auto back = sub(page_, kLaneLive, seen - 1);
  const auto a = h.add(back);
  EXPECT_TRUE(a.resync);
  EXPECT_TRUE(a.replay.empty());
  EXPECT_EQ(h.generation(page_), gen + 1);
}

TEST_F(HubTest, TheServersOwnReplacementKeepsTheGeneration) {
  hub h(seqFile());
  auto tab = sub(page_);
  h.add(tab);
  (void)relay(h, page_, "<p>edit</p>", "a", "");
  const int64_t seen = idOf(drain(*tab).at(0));
  h.remove(tab);
  replacePage("<html>saved by the server</html>");
  h.acceptServerReplacement(page_);
  (void)h.broadcastSaved(page_, "<html>saved by the server</html>", "file-system");

  auto back = sub(page_, kLaneLive, seen);
  const auto a = h.add(back);
  EXPECT_FALSE(a.resync);
  auto saved = sub(page_, kLaneSaved, seen);
  const auto b = h.add(saved);
  EXPECT_FALSE(b.resync);
  ASSERT_EQ(b.replay.size(), 1u);
}

TEST_F(HubTest, DroppedFramesMakeAResumeResync) {
  hub h(seqFile());
  auto tab = sub(page_);
  h.add(tab);
  (void)relay(h, page_, "<p>small</p>", "a", "");
  const int64_t seen = idOf(drain(*tab).at(0));
  // Too large to keep: delivered, not retained.
  const std::string big(17 * 1024 * 1024, 'x');
  (void)relay(h, page_, big, "a", "");
  EXPECT_EQ(drain(*tab).size(), 1u);
  EXPECT_EQ(h.retainedFrames(), 1u);
  h.remove(tab);

  auto back = sub(page_, kLaneLive, seen);
  const auto a = h.add(back);
  EXPECT_TRUE(a.resync);
  EXPECT_TRUE(a.replay.empty());
}

TEST_F(HubTest, RetentionIsBoundedPerLaneAndOverall) {
  hub h(seqFile());
  for (int i = 0; i < 100; ++i) (void)relay(h, page_, "<p>x</p>", "a", "");
  EXPECT_EQ(h.retainedFrames(), kLaneFrames);
  for (int f = 0; f < 20; ++f) {
    for (int i = 0; i < 30; ++i) (void)relay(h, dir_ / ("f" + std::to_string(f)), "<p>x</p>", "a", "");
  }
  EXPECT_EQ(h.retainedFrames(), kTotalFrames);
  // The oldest went first: the first file kept nothing of its 100.
  auto late = sub(page_, kLaneLive, 1);
  EXPECT_TRUE(h.add(late).replay.empty());
}

TEST_F(HubTest, ExpiryDropsOldFramesAndDisconnectedCursors) {
  auto clock = std::make_shared<util::SysTime>(std::chrono::system_clock::now());
  hub h(seqFile(), [clock] { return *clock; });
  auto tab = sub(page_, kLaneLive, 0, "r1");
  h.add(tab);
  h.remove(tab);
  (void)relay(h, page_, "<p>x</p>", "a", "");
  *clock += std::chrono::seconds(299);
  h.expireNow();
  EXPECT_EQ(h.retainedFrames(), 1u);
  *clock += std::chrono::seconds(2);
  h.expireNow();
  EXPECT_EQ(h.retainedFrames(), 0u);
  // The cursor went with the disconnect time: the same id starts afresh.
  auto back = sub(page_, kLaneLive, 0, "r1");
  const auto a = h.add(back);
  EXPECT_EQ(a.position, h.lastSeq());
  EXPECT_FALSE(a.resync);
}

TEST_F(HubTest, ASubscriberThatStopsReadingIsDropped) {
  hub h(seqFile());
  auto slow = sub(page_), fast = sub(page_);
  h.add(slow);
  h.add(fast);
  for (size_t i = 0; i < kQueueFrames; ++i) {
    EXPECT_TRUE(relay(h, page_, "x", "a", "").empty());
    drain(*fast);
  }
  const auto dropped = relay(h, page_, "x", "a", "");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], slow);
  EXPECT_TRUE(slow->stopped());
  EXPECT_FALSE(fast->stopped());
  EXPECT_EQ(h.subscriberCount(page_), 1u);
}

TEST_F(HubTest, DropAndShutdownStopStreams) {
  hub h(seqFile());
  auto a = sub(page_), b = sub(dir_ / "other.html");
  h.add(a);
  h.add(b);
  h.dropSubscribers(page_);
  EXPECT_TRUE(a->stopped());
  EXPECT_FALSE(b->stopped());
  h.shutdown();
  EXPECT_TRUE(b->stopped());
  auto late = sub(page_);
  h.add(late);
  EXPECT_TRUE(late->stopped());
  EXPECT_FALSE(h.publishExternalChange(page_, "changed", "<p>x</p>").delivered);
}

}  // namespace
}  // namespace pageloom::livesync
