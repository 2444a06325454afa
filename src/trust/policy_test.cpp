/*
 * Runs Policy against a real directory tree in a temporary home, with a second temporary directory
 * standing outside it. The fixture builds the folders and the guard, and each test adds the
 * symlinks it needs. Two tables pin down the exact refusal texts and how the three folder checks
 * differ for the same path.
 */
#include "trust/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/dir_identity.h"
#include "session/path_rules.h"
#include "util/testing.h"

namespace pageloom::trust {
namespace {

using pageloom::testing::TempDir;
using pageloom::testing::writeFile;

class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest() {
    // "OneDrive - Work" has to exist on disk, because it is not a fixed name and is found only by
    // listing home.
    for (const char* d : {"Documents/site", "Documents/GitHub/repo", "Desktop/x", "Projects/site",
                          "OneDrive - Work/Documents", ".config/pageloom", ".secret"}) {
      writeFile(home_ / (std::string(d) + "/keep"), "");
    }
    const std::string configDir = home_ / ".config/pageloom";
    policy_.Home = home_.path();
    policy_.Guard = [configDir](const std::string& p) {
      // Matches in both directions, so the configuration directory's parents are guarded as well
      // as its contents.
      return session::EqualOrUnder(p, configDir) || session::EqualOrUnder(configDir, p);
    };
  }
  std::string h(const std::string& rel) const { return home_ / rel; }

  TempDir home_, outside_;
  Policy policy_;
};

TEST_F(PolicyTest, Canonical) {
  ASSERT_EQ(symlink(outside_.path().c_str(), h("out").c_str()), 0);
  ASSERT_EQ(symlink(h("Projects/site").c_str(), h("shortcut").c_str()), 0);
  EXPECT_EQ(*policy_.Canonical(h("shortcut")), h("Projects/site"));
  EXPECT_EQ(*policy_.Canonical(h("Projects/site/")), h("Projects/site"));

  struct Case {
    std::string path;
    std::string message;
  };
  // Home itself counts as outside, and .config/pageloom gets the hidden message because that check
  // runs before the guard.
  const Case cases[] = {
      {h("out"), outside_.path() + " is outside your home folder"},
      {h(".secret"), h(".secret") + " is a hidden folder"},
      {h(".config/pageloom"), h(".config/pageloom") + " is a hidden folder"},
      {home_.path(), home_.path() + " is outside your home folder"},
      {h("missing"), "cannot resolve folder: lstat " + h("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = policy_.Canonical(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A configuration directory that is not hidden is refused by the guard.
  Policy visible{home_.path(), [&](const std::string& p) { return session::EqualOrUnder(h("Projects"), p); }};
  // Projects is neither hidden nor outside home, so the call gets as far as the guard.
  EXPECT_EQ(visible.Canonical(h("Projects")).error().message(),
            h("Projects") + " is used by Page Loom and can't be trusted");
}

TEST_F(PolicyTest, PersonalFolders) {
  struct Case {
    std::string path;
    bool personal, steered, own;
  };
  // Subfolders of personal folders are refused only when steered. Home is above them all, so it is
  // refused both ways without being personal. OneDrive - Work/Documents is personal as a
  // redirected folder, while Notes beside it is not.
  const Case cases[] = {
      {h("Documents"), true, true, true},
      {h("DESKTOP"), true, true, true},
      {h("Desktop/x"), false, true, false},
      {h("Documents/site"), false, true, false},
      {h("Documents/GitHub"), false, true, true},
      {h("Documents/GitHub/repo"), false, true, false},
      {h("Projects/site"), false, false, false},
      {home_.path(), false, true, true},
      {h("OneDrive - Work"), true, true, true},
      {h("OneDrive - Work/Documents"), true, true, true},
      {h("OneDrive - Work/Notes"), false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(policy_.IsPersonal(c.path), c.personal);
    EXPECT_EQ(policy_.RefuseSteered(c.path), c.steered);
    EXPECT_EQ(policy_.RefuseOwnFolder(c.path), c.own);
  }
}

TEST_F(PolicyTest, OwnFolderThroughASymlinkIsTheSameFolder) {
  // The link's path shares no text with any personal folder, so only the device and inode
  // comparison can match it.
  ASSERT_EQ(symlink(h("Documents").c_str(), (outside_ / "docs").c_str()), 0);
  EXPECT_TRUE(policy_.RefuseOwnFolder(outside_ / "docs"));
  EXPECT_FALSE(policy_.RefuseOwnFolder(outside_.path()));
}

TEST_F(PolicyTest, IdentityOK) {
  const std::string id = platform::DirIdentity(h("Projects/site"));
  EXPECT_TRUE(IdentityOK(h("Projects/site"), ""));
  EXPECT_TRUE(IdentityOK(h("Projects/site"), id));
  EXPECT_FALSE(IdentityOK(h("Projects/site"), "1:2"));
  // A folder that is gone must not match an identity recorded for another.
  EXPECT_FALSE(IdentityOK(h("missing"), id));
}

}  // namespace
}  // namespace pageloom::trust
