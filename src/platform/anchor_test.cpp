/*
 * Checks file identity, descriptor paths and open-file delivery against real files in a temporary
 * folder. The cases pin exact error texts as well as results, so rewording a message breaks them.
 */
#include "platform/anchor.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/open_files.h"
#include "util/testing.h"

namespace pageloom::platform {
namespace {

using pageloom::testing::TempDir;
using pageloom::testing::writeFile;

TEST(Anchor, IdentityOfRegularFilesOnly) {
  TempDir dir;
  writeFile(dir / "a.html", "x");
  ASSERT_EQ(symlink((dir / "a.html").c_str(), (dir / "link.html").c_str()), 0);
  auto a = Anchor::NewAnchor(dir / "a.html");
  auto b = Anchor::NewAnchor(dir / "link.html");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE((*a)->Same(b->get()));

  // Replaced by a new file under the same name: a different file.
  ASSERT_EQ(unlink((dir / "a.html").c_str()), 0);
  // `a` still holds the unlinked file open, so its inode cannot be given to the new file; without
  // that the inequality below could fail by chance.
  writeFile(dir / "a.html", "y");
  auto c = Anchor::NewAnchor(dir / "a.html");
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*a)->Same(c->get()));

  (*a)->Close();
  (*a)->Close();
  EXPECT_TRUE((*a)->closed());

  // A folder can be opened read-only, so it gets as far as the regular-file check, while the
  // missing path fails in open with a different message.
  auto folder = Anchor::NewAnchor(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "anchor " + dir.path() + ": not a regular file");
  auto missing = Anchor::NewAnchor(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir / "missing" + ": no such file or directory");
}

TEST(RealPath, FollowsRenames) {
  TempDir dir;
  writeFile(dir / "a.html", "x");
  const int fd = ::open((dir / "a.html").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(*RealPath(fd), dir / "a.html");
  ASSERT_EQ(rename((dir / "a.html").c_str(), (dir / "b.html").c_str()), 0);
  EXPECT_EQ(*RealPath(fd), dir / "b.html");
  ::close(fd);
}

TEST(OpenFiles, DeliversToTheLatestCallback) {
  std::vector<std::string> got;
  // No callback of this test is set yet, and the final comparison expects this path not to turn up
  // later.
  deliverOpenFile("/dropped.html");
  OnOpenFile([&](const std::string& p) { got.push_back("first " + p); });
  OnOpenFile([&](const std::string& p) { got.push_back(p); });
  deliverOpenFile("/a b.html");
  EXPECT_EQ(got, std::vector<std::string>{"/a b.html"});
  // The callback refers to the local `got`, so it is unset before the test returns.
  OnOpenFile(nullptr);
}

}  // namespace
}  // namespace pageloom::platform
