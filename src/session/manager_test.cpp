/*
 * Exercises the registry against real files in two temporary folders, one used as home and one
 * outside it, with letter-case folding forced off. Tests register files or grant folders as roots,
 * then check the effect through lookups, coverage queries and the bytes read from the opened
 * descriptors. Two of them open each path twice, once with openat2 and once with the walk that
 * replaces it, because the two treat symbolic links differently. Folding and the openat2 choice
 * are switches outside the registry, so they are put back after use.
 */
#include "session/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/path_rules.h"
#include "util/dir_handle.h"
#include "util/fs.h"
#include "util/testing.h"

namespace pageloom::session {
namespace {

using ::testing::HasSubstr;
using pageloom::testing::TempDir;
using pageloom::testing::writeFile;

// Reads from the descriptor's current offset until end of file. A read error also ends the loop
// and yields the bytes gathered so far, so a failure shows up as a mismatch in the caller's
// comparison.
std::string readAll(const util::UniqueFd& fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Gives each test a fresh registry over the same small tree: visible files at two depths, two
// files directly in home, two hidden folders, and one file outside home.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    // Forced before any path is compared; otherwise the first comparison would probe the real
    // $HOME and the expectations would depend on its volume.
    setCaseFoldingForTesting(false);
    writeFile(home_ / "a/page.html", "page");
    writeFile(home_ / "a/style.css", "css");
    writeFile(home_ / "a/b/c.css", "deep");
    writeFile(home_ / "top.html", "top");
    writeFile(home_ / "neighbour.css", "n");
    writeFile(home_ / ".config/pageloom/config.json", "{}");
    writeFile(home_ / ".hidden/x.html", "x");
    writeFile(outside_ / "secret.css", "secret");
    m_ = Manager::NewManagerWithHome(home_.path());
    const std::string configDir = home_ / ".config/pageloom";
    // Refuses in both directions: the configuration folder with its contents, and each folder
    // above it. "<home>/.config" is not under the configuration folder but contains it, so a root
    // there would expose it; "<home>/a" matches neither test.
    m_->SetGuard([configDir](const std::string& p) {
      return EqualOrUnder(p, configDir) || EqualOrUnder(configDir, p);
    });
  }
  ~ManagerTest() override { setCaseFoldingForTesting(std::nullopt); }

  // Declared before m_, so the registry is destroyed first and lets go of its root handles before
  // the folders' own destructors run.
  TempDir home_, outside_;
  std::unique_ptr<Manager> m_;
};

TEST_F(ManagerTest, RegisterIsIdempotentAndOpenedRootsFollowViaOpen) {
  // A linked folder gives page.html a second name, so the next registration can only match the
  // first if links are resolved beforehand.
  ASSERT_EQ(symlink((home_ / "a").c_str(), (home_ / "alias").c_str()), 0);
  auto first = m_->Register(home_ / "a/page.html", ViaLink);
  ASSERT_TRUE(first.ok());
  const std::string token = (*first)->Token;
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ((*first)->RelPath, "a/page.html");
  EXPECT_EQ((*first)->Name, "page.html");
  EXPECT_FALSE(m_->AssetRoot(home_ / "a/style.css"));  // ViaLink installs no root

  auto again = m_->Register(home_ / "alias/page.html", ViaOpen);
  ASSERT_TRUE(again.ok());
  // The same object comes back, not merely an equal one, so a page already holding the token keeps
  // working.
  EXPECT_EQ(again->get(), first->get());
  // The first call set bit 2 and the second added bit 1, giving 3; the later registration does not
  // replace the earlier origin.
  EXPECT_EQ(m_->Via(home_ / "a/page.html"), ViaOpen | ViaLink);
  EXPECT_TRUE(m_->AssetRoot(home_ / "a/style.css"));
  EXPECT_EQ(m_->Lookup(token).get(), first->get());
  EXPECT_EQ(m_->LookupByPath(home_ / "a/page.html").get(), first->get());
  EXPECT_EQ(m_->Registrations().size(), 1u);

  // A file directly in home: registered, but its neighbours are not assets.
  ASSERT_TRUE(m_->Register(home_ / "top.html", ViaOpen).ok());
  EXPECT_FALSE(m_->AssetRoot(home_ / "neighbour.css"));
  // No root applies here, which is reported as not covered rather than as an error of opening.
  EXPECT_FALSE(m_->OpenAsset(home_ / "neighbour.css").covered);
}

TEST_F(ManagerTest, RefusedRegistrations) {
  ASSERT_EQ(symlink((outside_ / "secret.css").c_str(), (home_ / "out.html").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  // The "/" that joins paths binds tighter than "+", so each path is built first and then set into
  // the message. The outside case expects the link's target in the text, because the check runs on
  // the resolved path.
  const Case cases[] = {
      {"hidden", home_ / ".hidden/x.html", "path \"" + home_ / ".hidden/x.html" + "\" contains a hidden component"},
      {"outside via symlink", home_ / "out.html",
       "path \"" + outside_ / "secret.css" + "\" is outside home directory: path is outside home directory"},
      {"missing", home_ / "missing.html", "cannot resolve path \"" + home_ / "missing.html" + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m_->Register(c.path, ViaOpen);
    ASSERT_FALSE(r.ok());
    // A substring is enough because the "missing" case continues with the resolver's own text
    // after the quoted path.
    EXPECT_THAT(r.error().message(), HasSubstr(c.message));
  }
  // The guard refuses Page Loom's own folder even without the hidden rule.
  auto own = Manager::NewManagerWithHome(home_.path());
  writeFile(home_ / "cfg/config.html", "x");
  // "cfg" has no leading dot, so the hidden rule lets it through and only this guard can refuse
  // it.
  own->SetGuard([&](const std::string& p) { return EqualOrUnder(p, home_ / "cfg"); });
  auto guarded = own->Register(home_ / "cfg/config.html", ViaOpen);
  ASSERT_FALSE(guarded.ok());
  EXPECT_EQ(guarded.error().message(), "path \"" + home_ / "cfg/config.html" + "\" is in a forbidden location");
  // None of the refused paths left an entry behind.
  EXPECT_TRUE(m_->Registrations().empty());
}

TEST_F(ManagerTest, GrantedAndTrustedRoots) {
  EXPECT_THAT(m_->GrantCanonicalRoot(home_ / ".hidden").error().message(), HasSubstr("contains a hidden component"));
  EXPECT_THAT(m_->GrantCanonicalRoot(outside_.path()).error().message(), HasSubstr("is outside home directory"));
  EXPECT_TRUE(m_->GrantCanonicalRoot(outside_.path()).error().is(util::ErrorKind::OutsideHome));
  // The guard: the configuration folder, and a folder holding it.
  auto noHidden = Manager::NewManagerWithHome(home_.path());
  // The arguments are the reverse of the usual order: this is true for a/b and for each folder
  // above it, so granting "a" is refused for what it contains.
  noHidden->SetGuard([&](const std::string& p) { return EqualOrUnder(home_ / "a/b", p); });
  EXPECT_EQ(noHidden->GrantCanonicalRoot(home_ / "a").error().message(),
            "read root \"" + home_ / "a" + "\" is a forbidden root");
  // This name passes the home, hidden and guard rules, so the failure comes from opening the
  // folder.
  EXPECT_THAT(m_->GrantCanonicalRoot(home_ / "nope").error().message(), HasSubstr("cannot open read root"));
  EXPECT_FALSE(m_->CanGrant(home_ / ".config/pageloom/config.json"));
  EXPECT_FALSE(m_->CanGrant(outside_ / "secret.css"));
  EXPECT_TRUE(m_->CanGrant(home_ / "a/style.css"));

  // One folder now holds two independent marks, granted and trusted. The root lasts until both are
  // withdrawn.
  ASSERT_TRUE(m_->GrantCanonicalRoot(home_ / "a").ok());
  ASSERT_TRUE(m_->InstallTrustedRoot(home_ / "a").ok());
  EXPECT_TRUE(m_->TrustedCovers(home_ / "a/b/c.css"));
  // Coverage is strict: a root covers what lies beneath it, not the folder itself.
  EXPECT_FALSE(m_->TrustedCovers(home_ / "a"));
  m_->RevokeReadRoot(home_ / "a");
  // Only the granted mark is gone; the trusted one still keeps the root in place.
  EXPECT_TRUE(m_->AssetRoot(home_ / "a/style.css"));
  m_->RevokeTrustedRoot(home_ / "a");
  EXPECT_FALSE(m_->AssetRoot(home_ / "a/style.css"));
  EXPECT_FALSE(m_->TrustedCovers(home_ / "a/b/c.css"));
}

TEST_F(ManagerTest, LongestRootWinsAndNothingEscapes) {
  ASSERT_TRUE(m_->GrantCanonicalRoot(home_ / "a").ok());
  ASSERT_TRUE(m_->GrantCanonicalRoot(home_ / "a/b").ok());
  auto deep = m_->OpenAsset(home_ / "a/b/c.css");
  ASSERT_TRUE(deep.covered);
  ASSERT_FALSE(deep.error);
  EXPECT_EQ(readAll(deep.file), "deep");
  // Both roots cover this file, and the longer path is chosen.
  EXPECT_EQ(m_->AssetRootOpened(home_ / "a/b/c.css")->path, home_ / "a/b");
  // The folder a/b is not beneath itself, so the search falls back to the root "a".
  EXPECT_EQ(m_->AssetRootOpened(home_ / "a/b")->path, home_ / "a");
  EXPECT_FALSE(m_->AssetRootOpened(home_ / "a/b")->opened);

  ASSERT_EQ(symlink((outside_ / "secret.css").c_str(), (home_ / "a/leak.css").c_str()), 0);
  // Followed from a/b, the first ".." leads to "a" and the second to home, so up/neighbour.css
  // names a real file outside the root.
  ASSERT_EQ(symlink("../../", (home_ / "a/b/up").c_str()), 0);
  ASSERT_EQ(symlink("style.css", (home_ / "a/inside.css").c_str()), 0);
  struct Case {
    std::string path;
    bool ok;      // with openat2
    bool okWalk;  // without it every symlink is refused
  };
  // Each path begins with the root's name, so the prefix match alone would accept it. The refusals
  // have to come from the opening step.
  const Case cases[] = {
      {home_ / "a/../neighbour.css", false, false},             // ".." out of the root
      {home_ / "a//" + outside_ / "secret.css", false, false},  // an absolute name after the root
      {home_ / "a/leak.css", false, false},                     // a symlink inside pointing outside
      {home_ / "a/b/up/neighbour.css", false, false},           // a symlinked folder climbing out
      {home_ / "a/inside.css", true, false},                    // a symlink that stays inside
  };
  for (bool useOpenat2 : {true, false}) {  // the kernel facility, and the walk used without it
    util::setOpenat2ForTesting(useOpenat2);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (useOpenat2 ? " openat2" : " walk"));
      auto r = m_->OpenAsset(c.path);
      // A refused path is still covered; the refusal is carried in the error.
      ASSERT_TRUE(r.covered);
      EXPECT_EQ(!r.error, useOpenat2 ? c.ok : c.okWalk);
      // The one case that may open is the link to style.css, hence the fixed content.
      if (!r.error) {
        EXPECT_EQ(readAll(r.file), "css");
      }
    }
  }
  util::setOpenat2ForTesting(true);

  m_->RevokeAll();
  EXPECT_FALSE(m_->OpenAsset(home_ / "a/b/c.css").covered);
}

// Opened by its full name with no symbolic link on the way, a file is where
// its name says, even when its root folder moved after it was opened.
TEST_F(ManagerTest, OpenedByNameIsWhereTheNameSays) {
  // Taken from the registry because its home is already resolved. A link in the temporary folder's
  // own path would make every open by full name fail.
  const std::string home = m_->HomeDir();
  ASSERT_TRUE(m_->GrantCanonicalRoot(home + "/a").ok());
  ASSERT_EQ(symlink("style.css", (home + "/a/inside.css").c_str()), 0);
  // Leads back to home, so a/loop/a/style.css reaches the real a/style.css. The file is the right
  // one, yet the link on the way must fail the open.
  ASSERT_EQ(symlink(home.c_str(), (home + "/a/loop").c_str()), 0);
  for (bool useOpenat2 : {true, false}) {
    util::setOpenat2ForTesting(useOpenat2);
    struct Case {
      std::string path;
      bool ok;
    };
    const Case cases[] = {
        {home + "/a/style.css", true},
        {home + "/a/b/c.css", true},
        {home + "/a/inside.css", false},      // a link, even one that stays inside
        {home + "/a/loop/a/style.css", false},  // a linked folder on the way
        {home + "/a/b/../style.css", false},  // not a clean name
        {home + "/a/nothing.css", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (useOpenat2 ? " openat2" : " walk"));
      auto r = m_->OpenAsset(c.path, /*noSymlinks=*/true);
      ASSERT_TRUE(r.covered);
      // Both ways of opening must agree here, unlike in the test above, so one expected value
      // serves both.
      EXPECT_EQ(!r.error, c.ok);
    }
  }
  util::setOpenat2ForTesting(true);

  // The root moves into a hidden folder: its handle follows it, its name
  // no longer leads there.
  ASSERT_EQ(rename((home + "/a").c_str(), (home + "/.hidden/a").c_str()), 0);
  // The plain open goes through the root's directory handle, which still refers to the moved
  // folder.
  EXPECT_FALSE(m_->OpenAsset(home + "/a/style.css").error);
  auto moved = m_->OpenAsset(home + "/a/style.css", /*noSymlinks=*/true);
  ASSERT_TRUE(moved.covered);
  EXPECT_TRUE(moved.error);
}

TEST_F(ManagerTest, RevokeAllForgetsTokens) {
  auto f = m_->Register(home_ / "a/page.html", ViaOpen);
  ASSERT_TRUE(f.ok());
  m_->RevokeAll();
  // A token issued earlier stops working at once, even while the caller still holds the File.
  EXPECT_EQ(m_->Lookup((*f)->Token), nullptr);
  EXPECT_EQ(m_->LookupByPath(home_ / "a/page.html"), nullptr);
  EXPECT_TRUE(m_->Registrations().empty());
  // The File itself stays usable for whoever holds it.
  (*f)->Lock();
  (*f)->NoteFirstObservation("d1");
  (*f)->NoteFirstObservation("d2");
  (*f)->SetHistoryKey("k1");
  (*f)->SetHistoryKey("k2");
  // Only the first observation counts, so "d2" was ignored.
  EXPECT_EQ((*f)->LastServerWrite(), "d1");
  EXPECT_EQ((*f)->HistoryKey(), "k1");
  (*f)->RecordStableObservation("d3");
  // A stable observation moves its own digest and leaves the record of the last server write
  // alone.
  EXPECT_EQ((*f)->LastServerWrite(), "d1");
  EXPECT_EQ((*f)->LastStableObservation(), "d3");
  (*f)->Unlock();
}

}  // namespace
}  // namespace pageloom::session
