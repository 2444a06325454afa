// The disk watcher on real files with short timings: confirmation before
// publication, backups, the server's own writes, absence and pokes.
#include "livesync/watcher.h"

#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "livesync/live_sync.h"
#include "util/testing.h"

namespace pageloom::livesync {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using pageloom::testing::TempDir;
using pageloom::testing::writeFile;

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest() {
    page_ = dir_ / "home/notes.html";
    writeFile(page_, "<html>one</html>");
    logger_ = std::move(*logging::Logger::New(dir_ / "log"));
    store_ = versions::Store::New(dir_ / "cfg/versions");
    Options o;
    o.watcher = {25ms, 150ms};
    ls_ = LiveSync::NewLiveSync(store_.get(), logger_.get(), o);
    file_ = std::make_shared<session::File>("tok", page_, "notes.html", "notes.html", session::ViaOpen);
    file_->SetHistoryKey(versions::Key(page_, "<html>one</html>"));
    file_->NoteFirstObservation(versions::Hash("<html>one</html>"));
  }

  // A live-lane and a saved-lane stream of the page, attached as streams are.
  void attach() {
    live_ = std::make_shared<subscriber>(page_, std::string(kLaneLive), 0, "");
    saved_ = std::make_shared<subscriber>(page_, std::string(kLaneSaved), 0, "");
    ls_->coord().add(live_, file_);
    ls_->coord().add(saved_, file_);
  }
  // Frames that arrive on the stream within `wait`.
  static std::vector<std::string> collect(subscriber& s, std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      while (auto f = s.next()) out.push_back(*f);
      std::this_thread::sleep_for(5ms);
    }
    return out;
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
  std::string page_;
  std::unique_ptr<logging::Logger> logger_;
  std::unique_ptr<versions::Store> store_;
  std::unique_ptr<LiveSync> ls_;
  std::shared_ptr<session::File> file_;
  std::shared_ptr<subscriber> live_, saved_;
};

TEST_F(WatcherTest, AnOutsideEditIsBackedUpAndPublishedOnceItSettles) {
  attach();
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  rewrite("<html pageloomtoken=\"abc\">two</html>");
  std::vector<std::string> live;
  while (live.empty() && std::chrono::steady_clock::now() - start < 3s) live = collect(*live_, 10ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(live.size(), 1u);
  EXPECT_GE(took, 150ms);
  EXPECT_THAT(live[0], HasSubstr("\"msg\":\"notes.html changed on disk outside this tab\""));
  EXPECT_THAT(live[0], HasSubstr("\"kind\":\"external-change\",\"html\":\"<html>two</html>\""));
  const auto saved = collect(*saved_, 50ms);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_THAT(saved[0], HasSubstr("\"html\":\"<html>two</html>\",\"sender\":\"file-system\""));
  EXPECT_EQ(versions(), 1u);
  EXPECT_EQ(file_->LastStableObservation(), versions::Hash("<html pageloomtoken=\"abc\">two</html>"));
  // Published once: nothing more while it stays the same.
  EXPECT_TRUE(collect(*live_, 400ms).empty());
}

TEST_F(WatcherTest, AFileThatKeepsChangingIsNotPublishedUntilItStops) {
  attach();
  for (int i = 0; i < 20; ++i) {
    rewrite("<html>draft " + std::to_string(i) + "</html>");
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_TRUE(collect(*live_, 10ms).empty());
  const auto after = collect(*live_, 800ms);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_THAT(after[0], HasSubstr("draft 19"));
}

TEST_F(WatcherTest, TheServersOwnWriteIsNotReported) {
  attach();
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(file_->writeMutex());
    rewrite("<html>saved by the server</html>");
    file_->RecordServerWrite(versions::Hash("<html>saved by the server</html>"));
  }
  EXPECT_TRUE(collect(*live_, 600ms).empty());
  EXPECT_EQ(versions(), 0u);
}

TEST_F(WatcherTest, AbsenceIsToldOnceAndAReturnIsPublished) {
  attach();
  std::this_thread::sleep_for(100ms);
  const uint64_t gen = ls_->hub().generation(page_);
  ASSERT_EQ(::unlink(page_.c_str()), 0);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ls_->hub().generation(page_), gen);  // the hub had an anchor: frames go, the generation stays
  // A symbolic link in its place is no file either.
  writeFile(dir_ / "elsewhere.html", "<html>elsewhere</html>");
  ASSERT_EQ(::symlink((dir_ / "elsewhere.html").c_str(), page_.c_str()), 0);
  EXPECT_TRUE(collect(*live_, 400ms).empty());
  ASSERT_EQ(::unlink(page_.c_str()), 0);
  writeFile(page_, "<html>back</html>");
  const auto live = collect(*live_, 800ms);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_THAT(live[0], HasSubstr("<html>back</html>"));
}

TEST_F(WatcherTest, WithoutStreamsAChangeIsBackedUpButNotMarkedSeen) {
  ls_->coord().lease(file_);
  std::this_thread::sleep_for(100ms);
  const std::string before = file_->LastStableObservation();
  rewrite("<html>written by a handler</html>");
  // A poke confirms on the next identical read instead of waiting.
  std::this_thread::sleep_for(40ms);
  ls_->coord().pokeWatcher(page_);
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(versions(), 1u);
  EXPECT_EQ(file_->LastStableObservation(), before);
  ls_->coord().unlease(file_);
  ls_->coord().unlease(file_);  // a second unlease finds nothing
  EXPECT_EQ(ls_->watcher().refs(page_), 0);
}

TEST_F(WatcherTest, ANewHolderLearnsOfAChangeNobodyReceived) {
  ls_->coord().lease(file_);
  std::this_thread::sleep_for(100ms);
  rewrite("<html>while nobody looked</html>");
  std::this_thread::sleep_for(400ms);
  attach();  // re-arms the entry
  const auto live = collect(*live_, 800ms);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_THAT(live[0], HasSubstr("while nobody looked"));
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
