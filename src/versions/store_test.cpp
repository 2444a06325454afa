/*
 * Runs the version store against real folders in a temporary directory, with a clock that each
 * test sets by hand. A typical test builds a path and its key, calls Backup with the content as an
 * argument, then compares what List and Read return with the names and bytes found on disk. Moving
 * now_ or offset_ between calls decides the stamp in the next entry's name, so the expected names
 * can be written out in full. Several tests change a history folder directly, through unlink,
 * symlink or writeFile, and then check how the next store call reacts.
 */
#include "versions/store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "htmlutil/markers.h"
#include "util/strings.h"
#include "util/testing.h"

namespace pageloom::versions {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;
using pageloom::testing::TempDir;
using pageloom::testing::exists;
using pageloom::testing::readFile;
using pageloom::testing::writeFile;

// Gives the sorted names in a folder, hidden ones included, so leftover temporary files show up in
// comparisons. A folder that cannot be opened gives the same empty list as an empty one, so a test
// that expects emptiness has to create the folder first.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order, while the callers compare with literal lists.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> entryNames(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Name);
  return out;
}

// Fixture holding one store and the clock it reads. Both clock functions look at now_ and offset_
// at the time they are called, so a test changes the store's time by assigning to those fields.
// store_ is declared last and so destroyed first, while the clock's fields and the folder still
// exist.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    clock_.now = [this] { return now_; };
    clock_.offsetAt = [this](util::SysTime) { return offset_; };
    store_ = Store::New(dir_ / "config/versions", clock_);
  }

  // Only builds the path. Most tests never create the page itself, because Backup is handed the
  // content.
  std::string file(const std::string& rel) { return dir_ / ("home/" + rel); }
  std::string root() const { return dir_ / "config/versions"; }
  // The only history folder.
  std::string historyDir() {
    // Takes the first name that does not start with a dot, so the result is meaningful only while
    // the store holds a single history. It is empty when there is none.
    for (const auto& n : names(root())) {
      if (n[0] != '.') return root() + "/" + n;
    }
    return "";
  }

  TempDir dir_;
  util::SysTime now_ = util::SysTime(seconds(1715947402) + milliseconds(123));  // 2024-05-17T12:03:22.123Z
  // Two hours in seconds, so 12:03:22.123Z appears in entry names as 14-03-22-123+0200.
  int offset_ = 7200;
  Clock clock_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, BackupListReadAndMeta) {
  // The angle brackets and the space exercise both the folder name and the JSON escaping checked
  // below.
  const std::string path = file("My <Notes>.html");
  const std::string key = Key(path, "");
  EXPECT_FALSE(store_->HasHistory(key, path));
  // A file with no history lists as a successful empty result, not as an error.
  EXPECT_TRUE(store_->List(key, path)->empty());
  EXPECT_FALSE(exists(root()));  // reading never creates

  BackupOutcome b = store_->Backup(key, path, "one");
  ASSERT_FALSE(b.error) << b.error->message();
  EXPECT_TRUE(b.stored);
  EXPECT_TRUE(store_->HasHistory(key, path));

  struct stat st {};
  ASSERT_EQ(stat(root().c_str(), &st), 0);
  // The store's folder and the history inside it are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string hist = historyDir();
  EXPECT_EQ(util::baseName(hist), displayBase(path, key));
  ASSERT_EQ(stat(hist.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The entry name carries local time with milliseconds and the offset, whereas updatedAt in
  // meta.json is UTC and stops at the second.
  EXPECT_EQ(names(hist), (std::vector<std::string>{"2024-05-17-14-03-22-123+0200.html", "meta.json"}));
  EXPECT_EQ(readFile(hist + "/meta.json"),
            "{\n"
            "  \"name\": \"My \\u003cNotes\\u003e.html\",\n"
            "  \"absPath\": \"" + dir_.path() + "/home/My \\u003cNotes\\u003e.html\",\n"
            "  \"key\": \"" + key + "\",\n"
            "  \"updatedAt\": \"2024-05-17T12:03:22Z\"\n"
            "}");

  // The same content again: nothing stored.
  now_ += seconds(5);
  b = store_->Backup(key, path, "one");
  EXPECT_FALSE(b.stored);
  EXPECT_FALSE(b.error);
  // New content, then content equal to an older (not the newest) entry: both stored.
  now_ += seconds(5);
  EXPECT_TRUE(store_->Backup(key, path, "two").stored);
  now_ += seconds(5);
  EXPECT_TRUE(store_->Backup(key, path, "one").stored);

  auto list = store_->List(key, path);
  ASSERT_TRUE(list.ok());
  // Newest first. The saves came at seconds 22, 32 and 37; the refused duplicate at 27 left no
  // entry.
  EXPECT_EQ(entryNames(*list), (std::vector<std::string>{"2024-05-17-14-03-37-123+0200.html",
                                                         "2024-05-17-14-03-32-123+0200.html",
                                                         "2024-05-17-14-03-22-123+0200.html"}));
  EXPECT_EQ((*list)[0].Size, 3);
  EXPECT_EQ(*store_->Read(key, path, "2024-05-17-14-03-32-123+0200.html"), "two");
}

// Listing order has to be saving order even when the clock stands still or runs backwards. The
// store gets there by reusing the newest entry's stamp with a higher counter whenever the current
// time is not later.
TEST_F(StoreTest, SameMillisecondAndClockSetBackKeepSavingOrder) {
  const std::string path = file("a.html");
  const std::string key = Key(path, "");
  ASSERT_TRUE(store_->Backup(key, path, "v1").stored);
  ASSERT_TRUE(store_->Backup(key, path, "v2").stored);  // same millisecond
  // The clock now reads 11:03:22.123Z, before the newest entry, so v3 takes over that entry's
  // stamp and becomes -02.
  now_ -= hours(1);
  offset_ = 3600;  // and another zone, as after travelling
  ASSERT_TRUE(store_->Backup(key, path, "v3").stored);
  // Now 13:03:22.123Z, which at +0100 has the same local digits as v1. As text +0100 sorts before
  // +0200, so listing v4 first shows that entries are ordered by instant and not by name.
  now_ += hours(2);
  ASSERT_TRUE(store_->Backup(key, path, "v4").stored);

  auto list = store_->List(key, path);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(entryNames(*list), (std::vector<std::string>{"2024-05-17-14-03-22-123+0100.html",
                                                         "2024-05-17-14-03-22-123+0200-02.html",
                                                         "2024-05-17-14-03-22-123+0200-01.html",
                                                         "2024-05-17-14-03-22-123+0200.html"}));
  std::vector<std::string> contents;
  // Reading each entry back ties the names to the contents, which the list of names alone would
  // not show.
  for (const auto& e : *list) contents.push_back(*store_->Read(key, path, e.Name));
  EXPECT_EQ(contents, (std::vector<std::string>{"v4", "v3", "v2", "v1"}));
}

TEST_F(StoreTest, AHistoryChangedBehindTheStoresBackIsLookedAtAgain) {
  const std::string path = file("a.html");
  const std::string key = Key(path, "");
  ASSERT_TRUE(store_->Backup(key, path, "one").stored);
  now_ += seconds(5);
  ASSERT_TRUE(store_->Backup(key, path, "two").stored);
  const std::string hist = historyDir();

  // The newest version removed by hand: the one before is the newest again,
  // and its content is not stored twice.
  ASSERT_EQ(::unlink((hist + "/2024-05-17-14-03-27-123+0200.html").c_str()), 0);
  now_ += seconds(5);
  // The entry at second 22 holds "one" and is the newest again after the removal, so this content
  // counts as a duplicate.
  EXPECT_FALSE(store_->Backup(key, path, "one").stored);

  // Changes by hand are made once the file system's clock moved past the
  // last change of what they change, so that its times move on.
  const auto waitPast = [&](const std::string& changed) {
    // Records the times of the file or folder about to be changed; the probe is then compared with
    // them.
    struct stat was {};
    ASSERT_EQ(::stat(changed.c_str(), &was), 0);
    ASSERT_TRUE(pageloom::testing::waitUntil([&] {
      // Writing the probe stamps it with the file system's current time, which may advance in
      // coarse steps. Waiting until both its times are later ensures that the next change by hand
      // gets a different time.
      writeFile(dir_ / "probe", "");
      struct stat probe {};
      // Seconds decide first, and nanoseconds matter only when the seconds are equal.
      const auto later = [](const timespec& a, const timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
      };
      return ::stat((dir_ / "probe").c_str(), &probe) == 0 && later(probe.st_mtim, was.st_mtim) &&
             later(probe.st_ctim, was.st_ctim);
    }));
  };
  // A newer version put there by hand counts as the newest.
  waitPast(hist);
  // 15:00:00 at +0200 is 13:00:00Z, almost an hour ahead of now_. The next stored version must
  // still sort after it, so "four" gets this stamp with the counter -01.
  writeFile(hist + "/2024-05-17-15-00-00-000+0200.html", "three");
  now_ += seconds(5);
  EXPECT_FALSE(store_->Backup(key, path, "three").stored);
  EXPECT_TRUE(store_->Backup(key, path, "four").stored);
  EXPECT_EQ(entryNames(*store_->List(key, path)),
            (std::vector<std::string>{"2024-05-17-15-00-00-000+0200-01.html", "2024-05-17-15-00-00-000+0200.html",
                                      "2024-05-17-14-03-22-123+0200.html"}));

  // The newest version, which the store wrote, changed in place to other
  // bytes of the same length: what it holds now is read, not remembered.
  EXPECT_FALSE(store_->Backup(key, path, "four").stored);
  const std::string newest = hist + "/2024-05-17-15-00-00-000+0200-01.html";
  waitPast(newest);
  // "fore" is as long as "four", so the size gives nothing away and only the file's times tell
  // that it changed.
  writeFile(newest, "fore");
  now_ += seconds(5);
  // The newest entry now holds "fore", so "four" is new content again.
  EXPECT_TRUE(store_->Backup(key, path, "four").stored);

  // meta.json (its time is to the second) is written again only when its
  // bytes change, or when it changed since the store wrote it.
  const std::string meta = hist + "/meta.json";
  const std::string written = readFile(meta);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(meta.c_str(), &before), 0);
  // now_ has not moved since the previous backup, so updatedAt and with it all of meta.json would
  // come out the same.
  EXPECT_TRUE(store_->Backup(key, path, "five").stored);
  ASSERT_EQ(::stat(meta.c_str(), &after), 0);
  // A new file renamed over the old one would have another inode, so an equal number shows that
  // meta.json was left alone.
  EXPECT_EQ(after.st_ino, before.st_ino);
  waitPast(meta);
  // Replaces the opening brace only. The length stays the same, so the store has to notice the
  // change by other means and restore the file.
  writeFile(meta, "X" + written.substr(1));  // in place, the same length
  EXPECT_TRUE(store_->Backup(key, path, "six").stored);
  EXPECT_EQ(readFile(meta), written);
  ASSERT_EQ(::unlink(meta.c_str()), 0);
  EXPECT_TRUE(store_->Backup(key, path, "seven").stored);
  EXPECT_EQ(readFile(meta), written);
  // One second is the smallest step that changes updatedAt: from 12:03:42 to 12:03:43.
  now_ += seconds(1);
  EXPECT_TRUE(store_->Backup(key, path, "eight").stored);
  EXPECT_THAT(readFile(meta), HasSubstr("\"updatedAt\": \"2024-05-17T12:03:43Z\""));
}

// Each file placed in the history by hand has a well-formed name except where the name itself is
// being tested, so each refusal comes from the check it is meant for.
TEST_F(StoreTest, ReadRefusesBadNamesLinksAndHugeFiles) {
  const std::string path = file("a.html");
  const std::string key = Key(path, "");
  ASSERT_TRUE(store_->Backup(key, path, "x").stored);
  const std::string hist = historyDir();
  writeFile(hist + "/2024-01-01-00-00-00-000Z.html", "zulu");
  writeFile(dir_ / "outside.html", "secret");
  // The link's name is valid and its target is readable. Only looking at the link itself, rather
  // than following it, can refuse it.
  ASSERT_EQ(symlink((dir_ / "outside.html").c_str(), (hist + "/2024-01-02-00-00-00-000Z.html").c_str()), 0);
  {
    FILE* f = fopen((hist + "/2024-01-03-00-00-00-000Z.html").c_str(), "w");
    // Extends the file to one byte over the limit without writing its content.
    ASSERT_EQ(ftruncate(fileno(f), kMaxVersionBytes + 1), 0);
    fclose(f);
  }

  struct Case {
    const char* name;
    const char* wantError;  // nullptr: read succeeds
  };
  // The first two names fail on their form, before any file matters. The last one is well formed
  // but has no file behind it.
  const Case cases[] = {
      {"../x.html", "invalid version name"},
      {"notes.html", "invalid version name"},
      {"2024-01-01-00-00-00-000Z.html", nullptr},
      {"2024-01-02-00-00-00-000Z.html", "version is not a regular file"},
      {"2024-01-03-00-00-00-000Z.html", "version is larger than 52428800 bytes"},
      {"2024-01-04-00-00-00-000Z.html", "lstat 2024-01-04-00-00-00-000Z.html: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_->Read(key, path, c.name);
    if (c.wantError == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, "zulu");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.wantError);
    }
  }
  // The symlink is not listed either.
  const auto listed = store_->List(key, path);
  ASSERT_TRUE(listed.ok());
  for (const auto& e : *listed) EXPECT_NE(e.Name, "2024-01-02-00-00-00-000Z.html");
  // A path without a history gets its own message, even though the entry name exists in the other
  // file's history.
  auto none = store_->Read(Key(file("other.html"), ""), file("other.html"), "2024-01-01-00-00-00-000Z.html");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no version history for this file");
}

// Checks how the protected newest twenty and the age limit combine, then that a second prune soon
// after the first does nothing.
TEST_F(StoreTest, PruningKeepsTheNewestTwentyAndNothingPastSixtyDays) {
  struct Case {
    const char* name;
    int total;
    int old;  // the oldest `old` entries are older than 60 days
    int wantRemoved;
  };
  // With 25 entries, five lie outside the newest twenty and all five are old, so they go; the
  // sixth old one is the twentieth newest and stays. Fifteen entries are all protected. With 30,
  // the ten unprotected ones are 31 to 40 days old, each the newest of its own day, so none goes.
  const Case cases[] = {{"25 with 6 old", 25, 6, 5}, {"15 all old", 15, 15, 0}, {"30 none old", 30, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder and store for each case, so that no history carries over to the next.
    TempDir dir;
    auto store = Store::New(dir / "versions", clock_);
    const std::string path = file(std::string(c.name) + ".html");
    const std::string key = Key(path, "");
    ASSERT_TRUE(store->Backup(key, path, "seed").stored);  // newest, at "now"
    std::string hist;
    for (const auto& n : names(dir / "versions")) hist = dir / ("versions/" + n);
    std::vector<std::string> made;
    for (int i = 0; i < c.total - 1; ++i) {
      const bool isOld = i < c.old;
      // Old entries start at 1564 hours, about 65 days, and lie an hour apart. The others are 40 -
      // i days old, so a smaller i is always an older entry.
      const auto t = now_ - (isOld ? hours(24 * 61 + 100 - i) : hours(24 * (40 - i)));  // a day apart
      const std::string name = entryName(formatStamp(t, 0), 0);
      writeFile(hist + "/" + name, "v");
      made.push_back(name);
    }
    store->MaybePrune(key, path);
    const auto left = entryNames(*store->List(key, path));
    EXPECT_EQ(static_cast<int>(left.size()), c.total - c.wantRemoved);
    // made is filled oldest first, so the entries expected to go are its first ones.
    for (int i = 0; i < c.wantRemoved; ++i) {
      EXPECT_EQ(std::count(left.begin(), left.end(), made[i]), 0) << made[i];
    }
    // A second prune within the hour does nothing, even with more old entries.
    writeFile(hist + "/" + entryName(formatStamp(now_ - hours(24 * 400), 0), 0), "v");
    // The added entry is 400 days old. In the cases of 25 and 30 a real prune would remove it, so
    // finding it still listed shows the call was skipped; with 15 it would be protected anyway.
    store->MaybePrune(key, path);
    EXPECT_EQ(store->List(key, path)->size(), left.size() + 1);
  }
}

// A history marked provisional is swept once its mark is old enough, and one with a younger mark
// survives.
TEST_F(StoreTest, PruneAllSweepsExpiredProvisionalHistories) {
  const std::string young = file("young.html");
  const std::string old = file("old.html");
  ASSERT_TRUE(store_->Backup(Key(young, ""), young, "y").stored);
  ASSERT_TRUE(store_->Backup(Key(old, ""), old, "o").stored);
  // The clock goes back before each mark is set and then returns to the start. At the sweep the
  // mark on old is 8 days old and the one on young 6 days.
  now_ -= hours(24 * 8);
  ASSERT_TRUE(store_->SetProvisional(Key(old, ""), old, true).ok());
  now_ += hours(24 * 2);
  ASSERT_TRUE(store_->SetProvisional(Key(young, ""), young, true).ok());
  EXPECT_THAT(readFile(root() + "/" + displayBase(young, Key(young, "")) + "/meta.json"),
              HasSubstr("\"provisional\": true"));
  now_ += hours(24 * 6);

  store_->PruneAll();
  EXPECT_FALSE(exists(root() + "/" + displayBase(old, Key(old, ""))));
  EXPECT_FALSE(store_->HasHistory(Key(old, ""), old));
  EXPECT_TRUE(store_->HasHistory(Key(young, ""), young));

  // A later backup clears the mark.
  ASSERT_TRUE(store_->Backup(Key(young, ""), young, "y2").stored);
  EXPECT_THAT(readFile(root() + "/" + displayBase(young, Key(young, "")) + "/meta.json"),
              Not(HasSubstr("provisional")));
  // The swept history is gone, so there is nothing left to mark and the call reports an error.
  EXPECT_FALSE(store_->SetProvisional(Key(old, ""), old, true).ok());
}

// An id written inside a page names its history. The same id seen at a second path means a copy
// while the first file still exists, and a move once it does not.
TEST_F(StoreTest, IdentityFollowsAMovedFileAndACopyGetsItsOwn) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string page = "<html pageloomid=\"" + id + "\"><body>x</body></html>";
  const std::string a = file("Notes.pageloom");
  writeFile(a, page);

  auto r = store_->ResolveIdentity(a, id);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->identity, id);
  EXPECT_FALSE(r->fresh);
  const std::string key = "id:" + id;
  // The key comes from the id in the page's content, so it stays the same when the path changes.
  ASSERT_EQ(Key(a, page), key);
  ASSERT_TRUE(store_->Backup(key, a, page).stored);
  const std::string oldFolder = displayBase(a, key);
  ASSERT_TRUE(exists(root() + "/" + oldFolder));

  // A copy, while the original exists: a new identity, a separate history.
  const std::string copy = file("Copy.pageloom");
  // Same bytes and same id as the original, which is still in place, so the id cannot be shared.
  writeFile(copy, page);
  auto c = store_->ResolveIdentity(copy, id);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->fresh);
  EXPECT_NE(c->identity, id);
  EXPECT_TRUE(isUUIDShape(c->identity));
  // Asking again for the copy's path returns the identity it now has.
  EXPECT_EQ(store_->ResolveIdentity(copy, id)->identity, c->identity);

  // Moved: the history follows, meta.json names the new path, and the folder
  // takes the new name (with a counter when that name is taken).
  const std::string moved = file("Renamed.pageloom");
  // After the rename nothing exists at the old path, which turns the same id at a new path into a
  // move.
  ASSERT_EQ(rename(a.c_str(), moved.c_str()), 0);
  ASSERT_EQ(mkdir((root() + "/" + displayBase(moved, key)).c_str(), 0700), 0);  // a stray folder in the way
  auto m = store_->ResolveIdentity(moved, id);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->identity, id);
  EXPECT_FALSE(m->fresh);
  // At this point only meta.json has changed and the folder still has its old name. It is renamed
  // by the time List returns, so this check has to come before that call.
  EXPECT_THAT(readFile(root() + "/" + oldFolder + "/meta.json"), HasSubstr("Renamed.pageloom"));
  ASSERT_EQ(store_->List(key, moved)->size(), 1u);
  EXPECT_FALSE(exists(root() + "/" + oldFolder));
  // The stray folder holds the plain name, so the history moves to the same name with -2 added.
  EXPECT_TRUE(exists(root() + "/" + displayBase(moved, key) + "-2/meta.json"));
}

// When the store's root is itself a link, each operation has to stop before it reaches the link's
// target.
TEST_F(StoreTest, SymlinkedStoreRootRefusesEveryWrite) {
  ASSERT_EQ(mkdir((dir_ / "config").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), root().c_str()), 0);
  const std::string path = file("a.html");
  const std::string key = Key(path, "");
  const std::string want = "\"versions\" is a symlink, not a directory";

  EXPECT_EQ(store_->Dir().error().message(), want);
  EXPECT_EQ(store_->Backup(key, path, "x").error->message(), want);
  EXPECT_EQ(store_->ResolveIdentity(path, "").error().message(), want);
  EXPECT_EQ(store_->SetProvisional(key, path, true).error().message(), want);
  EXPECT_EQ(store_->List(key, path).error().message(), want);
  // Neither prune call gives a result to check here, so the proof is that the target folder stays
  // empty.
  store_->PruneAll();
  store_->MaybePrune(key, path);
  EXPECT_TRUE(names(dir_ / "elsewhere").empty());
}

TEST_F(StoreTest, SymlinkedHistoryFolderIsRefused) {
  const std::string path = file("a.html");
  const std::string key = Key(path, "");
  // Creates the root, which has to exist before a link can be placed inside it.
  ASSERT_TRUE(store_->Dir().ok());
  ASSERT_EQ(mkdir((dir_ / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), (root() + "/" + displayBase(path, key)).c_str()), 0);
  // The link occupies the plain name, so the history goes to base-2.
  ASSERT_TRUE(store_->Backup(key, path, "x").stored);
  EXPECT_TRUE(exists(root() + "/" + displayBase(path, key) + "-2/meta.json"));
  EXPECT_TRUE(names(dir_ / "elsewhere").empty());
}

// A version that fails part-way must leave the older entries intact and no temporary file behind,
// while meta.json is still brought up to date.
TEST_F(StoreTest, FailedBackupLeavesNoTemporaryFileAndNoDamagedEntry) {
  const std::string path = file("a.html");
  const std::string key = Key(path, "");
  ASSERT_TRUE(store_->Backup(key, path, "small").stored);
  const std::string hist = historyDir();
  const auto before = names(hist);
  // Set so that the failing backup has a mark to clear, which shows below that meta.json was
  // rewritten.
  ASSERT_TRUE(store_->SetProvisional(key, path, true).ok());

  // Writing more than the file-size limit fails part-way through the temporary file.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the oversized write return an error that
  // the store can report.
  auto prevHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Large enough for meta.json and far too small for the 100000 bytes of the version.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  now_ += seconds(1);
  BackupOutcome b = store_->Backup(key, path, std::string(100000, 'z'));
  // Restored before any check on the outcome, since a failing ASSERT returns from the test and
  // would leave the limit on the whole process.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, prevHandler);

  EXPECT_FALSE(b.stored);
  ASSERT_TRUE(b.error);
  EXPECT_THAT(b.error->message(), HasSubstr("write .pageloom-ver-"));
  EXPECT_EQ(names(hist), before);
  EXPECT_EQ(*store_->Read(key, path, before[0]), "small");
  // meta.json was still rewritten, whole: the provisional mark is gone.
  const std::string meta = readFile(hist + "/meta.json");
  EXPECT_THAT(meta, HasSubstr("\"updatedAt\": \"2024-05-17T12:03:23Z\"\n}"));
  EXPECT_THAT(meta, Not(HasSubstr("provisional")));
}

// Histories of different files are written side by side while a sweep
// runs: every version lands in its own history, complete.
TEST_F(StoreTest, HistoriesOfDifferentFilesAreWrittenSideBySide) {
  // now_ stays fixed, so the threads read it without a lock and the ten saves in a history differ
  // only by their counter.
  constexpr int kFiles = 8, kSaves = 10;
  std::vector<std::thread> threads;
  for (int f = 0; f < kFiles; ++f) {
    // f is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, f] {
      const std::string path = file("notes/page" + std::to_string(f) + ".html");
      for (int i = 0; i < kSaves; ++i) {
        const auto out = store_->Backup(Key(path, ""), path, "file " + std::to_string(f) + " save " + std::to_string(i));
        EXPECT_TRUE(out.stored && !out.error);
        EXPECT_TRUE(store_->HasHistory(Key(path, ""), path));
      }
    });
  }
  // No entry is old enough to remove, so the sweep must pass over histories in the middle of being
  // written without losing a version.
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) store_->PruneAll();
  });
  for (auto& t : threads) t.join();
  for (int f = 0; f < kFiles; ++f) {
    const std::string path = file("notes/page" + std::to_string(f) + ".html");
    auto entries = store_->List(Key(path, ""), path);
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), static_cast<size_t>(kSaves));
    // The front entry is the newest, so it has to hold save 9 of its own file.
    EXPECT_EQ(*store_->Read(Key(path, ""), path, entries->front().Name),
              "file " + std::to_string(f) + " save " + std::to_string(kSaves - 1));
  }
  EXPECT_EQ(names(root()).size(), static_cast<size_t>(kFiles));  // no stray temporary file
}

TEST_F(StoreTest, Contain) {
  struct Case {
    std::string path;
    bool ok;
  };
  const std::string base = store_->baseDir();
  // The base itself is refused and only paths below it pass. Dots are resolved first: x/../y stays
  // inside, while ../versions2/a leaves. Adding "x" to the base gives a sibling that merely shares
  // its leading text.
  const Case cases[] = {
      {base, false},
      {base + "/", false},
      {base + "/a", true},
      {util::toLower(base).substr(0, 1) + base.substr(1) + "/x/../y", true},
      {base + "/../versions2/a", false},
      {base + "x/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = store_->contain(c.path);
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_THAT(st.error().message(), HasSubstr("escapes versions directory"));
    }
  }
  // Letter case does not matter.
  std::string upper = base;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  EXPECT_TRUE(store_->contain(upper + "/A").ok());
}

TEST_F(StoreTest, ReasonsAreListedWithTheirVersionsAndLeaveWithThem) {
  const std::string path = file("why.html");
  const std::string key = Key(path, "");
  ASSERT_TRUE(store_->Backup(key, path, "first", nullptr, Why::FirstOpen).stored);
  now_ += seconds(1);
  // Saved without a reason, it gets no line in the reasons file and lists with an empty Reason.
  ASSERT_TRUE(store_->Backup(key, path, "second").stored);  // no reason given
  now_ += seconds(1);
  ASSERT_TRUE(store_->Backup(key, path, "third", nullptr, Why::Save).stored);
  auto list = *store_->List(key, path);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Reason, "save");
  EXPECT_EQ(list[1].Reason, "");
  EXPECT_EQ(list[2].Reason, "first-open");
  util::JsonWriter j;
  list[0].writeJson(j);
  EXPECT_THAT(j.take(), ::testing::EndsWith(",\"reason\":\"save\"}"));

  // Thinned versions take their reasons with them once the file is large.
  std::string hist;
  for (const auto& n : names(dir_ / "config/versions")) hist = dir_ / ("config/versions/" + n);
  std::string filler;
  // Lines for entries that do not exist. They push the reasons file past 70 KiB, so the prune has
  // cause to rewrite it.
  for (int i = 0; filler.size() < 70 * 1024; ++i) filler += "2001-01-01-00-00-00-000+0000-" + std::to_string(i) + ".html\tsave\n";
  const std::string old = entryName(formatStamp(now_ - hours(24 * 100), 0), 0);
  writeFile(hist + "/" + old, "old");
  // Twenty younger entries on top of the three real ones push the 100-day-old entry out of the
  // protected newest twenty.
  for (int i = 0; i < 20; ++i) writeFile(hist + "/" + entryName(formatStamp(now_ - minutes(i + 1), 0), 0), "young");
  writeFile(hist + "/reasons", filler + old + "\tsave\n" + readFile(hist + "/reasons"));
  store_->MaybePrune(key, path);
  EXPECT_FALSE(exists(hist + "/" + old));
  // The filler lines and the removed entry's line are gone, and the two lines whose versions
  // remain keep their order.
  EXPECT_EQ(readFile(hist + "/reasons"),
            list[2].Name + "\tfirst-open\n" + list[0].Name + "\tsave\n");
}

TEST_F(StoreTest, NothingIsKeptThatCouldNotBeReadBack) {
  const std::string path = file("huge.html");
  const std::string key = Key(path, "");
  // One byte more than Read accepts, so Backup has to refuse it up front.
  const std::string huge(static_cast<size_t>(kMaxVersionBytes) + 1, 'x');
  const BackupOutcome outcome = store_->Backup(key, path, huge);
  EXPECT_FALSE(outcome.stored);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->is(util::ErrorKind::TooLarge));
  EXPECT_TRUE(store_->List(key, path)->empty());
  // The largest that can be read back is kept and read back.
  ASSERT_TRUE(store_->Backup(key, path, std::string_view(huge).substr(1)).stored);
  // Dropping one character from the string brings it to exactly the limit, which is still allowed.
  const auto list = *store_->List(key, path);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(store_->Read(key, path, list[0].Name)->size(), huge.size() - 1);
}

TEST_F(StoreTest, TotalBytesCountsEveryVersionOfEveryHistory) {
  EXPECT_EQ(store_->TotalBytes(), 0);
  const std::string a = file("a.html"), b = file("b.html");
  ASSERT_TRUE(store_->Backup(Key(a, ""), a, "12345").stored);
  now_ += seconds(1);
  ASSERT_TRUE(store_->Backup(Key(a, ""), a, "123").stored);
  ASSERT_TRUE(store_->Backup(Key(b, ""), b, "1234567").stored);
  // 5 + 3 + 7 bytes over two histories.
  EXPECT_EQ(store_->TotalBytes(), 15);  // meta.json and the like do not count
}

}  // namespace
}  // namespace pageloom::versions
