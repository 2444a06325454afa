// The disk watcher on real files with a short poll and a clock moved by
// hand: confirmation before publication, backups, the server's own
// writes, absence and pokes.
#include "livesync/watcher.h"

#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "livesync/live_sync.h"
#include "util/sha256.h"
#include "util/testing.h"

namespace pageloom::livesync {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using pageloom::testing::TempDir;
using pageloom::testing::waitUntil;
using pageloom::testing::writeFile;

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest() {
    page_ = dir_ / "home/notes.html";
    writeFile(page_, "<html>one</html>");
    logger_ = std::move(*logging::Logger::New(dir_ / "log"));
    store_ = versions::Store::New(dir_ / "cfg/versions");
    // The watcher looks every 25 ms; its quiet time passes only when the
    // test moves its clock.
    Options o;
    o.watcher = {25ms, kQuiet, clock_.fn()};
    ls_ = LiveSync::NewLiveSync(store_.get(), logger_.get(), o);
    file_ = std::make_shared<session::File>("tok", page_, "notes.html", "notes.html", session::ViaOpen);
    file_->SetHistoryKey(versions::Key(page_, "<html>one</html>"));
    file_->NoteFirstObservation(util::sha256Hex("<html>one</html>"));
  }

  static constexpr std::chrono::milliseconds kQuiet{150};

  // A live-lane and a saved-lane stream of the page, attached as streams are.
  void attach() {
    live_ = std::make_shared<subscriber>(page_, std::string(kLaneLive), 0, "");
    saved_ = std::make_shared<subscriber>(page_, std::string(kLaneSaved), 0, "");
    ls_->coord().add(live_, file_);
    ls_->coord().add(saved_, file_);
  }
  // Waits until the watcher has looked at the page again since the call.
  bool lookedAgain() {
    const uint64_t from = ls_->watcher().rounds();
    return waitUntil([&] { return ls_->watcher().rounds() >= from + 2; });
  }
  // The frames queued on the stream now.
  static std::vector<std::string> queued(subscriber& s) {
    std::vector<std::string> out;
    while (auto f = s.next()) out.push_back(*f);
    return out;
  }
  // The next frame on the stream ("" when none comes: a hang).
  static std::string nextFrame(subscriber& s) {
    subscriber::Frame f;
    (void)waitUntil([&] { return (f = s.next()) != nullptr; });
    return f ? *f : "";
  }
  size_t versions() {
    auto list = store_->List(file_->HistoryKey(), page_);
    return list.ok() ? list->size() : 0;
  }
  void rewrite(const std::string& content) {
    writeFile(page_ + ".tmp", content);
    ASSERT_EQ(::rename((page_ + ".tmp").c_str(), page_.c_str()), 0);
  }

  TempDir dir_;
  pageloom::testing::ManualClock clock_;
  std::string page_;
  std::unique_ptr<logging::Logger> logger_;
  std::unique_ptr<versions::Store> store_;
  std::unique_ptr<LiveSync> ls_;
  std::shared_ptr<session::File> file_;
  std::shared_ptr<subscriber> live_, saved_;
};

TEST_F(WatcherTest, AnOutsideEditIsBackedUpAndPublishedOnceItSettles) {
  attach();
  ASSERT_TRUE(lookedAgain());
  rewrite("<html pageloomtoken=\"abc\">two</html>");
  ASSERT_TRUE(lookedAgain());
  // Read again and again, but not yet quiet for long enough.
  clock_.advance(kQuiet - 1ms);
  ASSERT_TRUE(lookedAgain());
  EXPECT_TRUE(queued(*live_).empty());
  EXPECT_EQ(versions(), 0u);
  clock_.advance(1ms);
  const std::string live = nextFrame(*live_);
  EXPECT_THAT(live, HasSubstr("\"msg\":\"notes.html changed on disk outside this tab\""));
  EXPECT_THAT(live, HasSubstr("\"kind\":\"external-change\",\"html\":\"<html>two</html>\""));
  EXPECT_THAT(nextFrame(*saved_), HasSubstr("\"html\":\"<html>two</html>\",\"sender\":\"file-system\""));
  EXPECT_EQ(versions(), 1u);
  // Marked seen just after it is published.
  const std::string seen = util::sha256Hex("<html pageloomtoken=\"abc\">two</html>");
  EXPECT_TRUE(waitUntil([&] { return file_->LastStableObservation() == seen; })) << file_->LastStableObservation();
  // Published once: nothing more while it stays the same.
  clock_.advance(kQuiet);
  ASSERT_TRUE(lookedAgain());
  EXPECT_TRUE(queued(*live_).empty());
  EXPECT_TRUE(queued(*saved_).empty());
}

TEST_F(WatcherTest, AFileThatKeepsChangingIsNotPublishedUntilItStops) {
  attach();
  // Each draft is read, and replaced before it was quiet for long enough.
  for (int i = 0; i < 20; ++i) {
    rewrite("<html>draft " + std::to_string(i) + "</html>");
    ASSERT_TRUE(lookedAgain());
    clock_.advance(kQuiet / 2);
    ASSERT_TRUE(lookedAgain());
  }
  EXPECT_TRUE(queued(*live_).empty());
  clock_.advance(kQuiet / 2);
  EXPECT_THAT(nextFrame(*live_), HasSubstr("draft 19"));
  ASSERT_TRUE(lookedAgain());
  EXPECT_TRUE(queued(*live_).empty());
}

TEST_F(WatcherTest, TheServersOwnWriteIsNotReported) {
  attach();
  ASSERT_TRUE(lookedAgain());
  {
    std::lock_guard lock(file_->writeMutex());
    rewrite("<html>saved by the server</html>");
    file_->RecordServerWrite(util::sha256Hex("<html>saved by the server</html>"));
  }
  ASSERT_TRUE(lookedAgain());
  clock_.advance(kQuiet);
  ASSERT_TRUE(lookedAgain());
  EXPECT_TRUE(queued(*live_).empty());
  EXPECT_EQ(versions(), 0u);
}

TEST_F(WatcherTest, AbsenceIsToldOnceAndAReturnIsPublished) {
  attach();
  ASSERT_TRUE(lookedAgain());
  const uint64_t gen = ls_->hub().generation(page_);
  ASSERT_EQ(::unlink(page_.c_str()), 0);
  ASSERT_TRUE(lookedAgain());
  EXPECT_EQ(ls_->hub().generation(page_), gen);  // the hub had an anchor: frames go, the generation stays
  // A symbolic link in its place is no file either.
  writeFile(dir_ / "elsewhere.html", "<html>elsewhere</html>");
  ASSERT_EQ(::symlink((dir_ / "elsewhere.html").c_str(), page_.c_str()), 0);
  ASSERT_TRUE(lookedAgain());
  clock_.advance(kQuiet);
  ASSERT_TRUE(lookedAgain());
  EXPECT_TRUE(queued(*live_).empty());
  ASSERT_EQ(::unlink(page_.c_str()), 0);
  writeFile(page_, "<html>back</html>");
  ASSERT_TRUE(lookedAgain());
  clock_.advance(kQuiet);
  EXPECT_THAT(nextFrame(*live_), HasSubstr("<html>back</html>"));
  ASSERT_TRUE(lookedAgain());
  EXPECT_TRUE(queued(*live_).empty());
}

TEST_F(WatcherTest, WithoutStreamsAChangeIsBackedUpButNotMarkedSeen) {
  ls_->coord().lease(file_);
  ASSERT_TRUE(lookedAgain());
  const std::string before = file_->LastStableObservation();
  rewrite("<html>written by a handler</html>");
  ASSERT_TRUE(lookedAgain());
  // A poke confirms on the next identical read instead of waiting for the
  // quiet time (the clock stands still here).
  ls_->coord().pokeWatcher(page_);
  EXPECT_TRUE(waitUntil([&] { return versions() == 1; }));
  EXPECT_EQ(file_->LastStableObservation(), before);
  ls_->coord().unlease(file_);
  ls_->coord().unlease(file_);  // a second unlease finds nothing
  EXPECT_EQ(ls_->watcher().refs(page_), 0);
}

TEST_F(WatcherTest, ANewHolderLearnsOfAChangeNobodyReceived) {
  ls_->coord().lease(file_);
  ASSERT_TRUE(lookedAgain());
  rewrite("<html>while nobody looked</html>");
  ASSERT_TRUE(lookedAgain());
  clock_.advance(kQuiet);
  // Published to nobody: backed up, but not taken as seen.
  ASSERT_TRUE(waitUntil([&] { return versions() == 1; }));
  attach();  // re-arms the entry
  ASSERT_TRUE(lookedAgain());
  clock_.advance(kQuiet);
  EXPECT_THAT(nextFrame(*live_), HasSubstr("while nobody looked"));
  ASSERT_TRUE(lookedAgain());
  EXPECT_TRUE(queued(*live_).empty());
}

TEST_F(WatcherTest, StreamsHoldTheWatchUntilTheyAreRemoved) {
  attach();
  EXPECT_EQ(ls_->watcher().refs(page_), 2);
  ls_->coord().remove(live_, file_);
  ls_->coord().remove(live_, file_);
  EXPECT_EQ(ls_->watcher().refs(page_), 1);
  EXPECT_TRUE(live_->stopped());
  ls_->Shutdown();
  EXPECT_TRUE(saved_->stopped());
  EXPECT_EQ(ls_->watcher().refs(page_), 0);
}

}  // namespace
}  // namespace pageloom::livesync
