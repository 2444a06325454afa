/*
 * Checks the text-only path rules on fixed strings, with case folding forced each way, and the
 * probe and the resolver on real temporary folders. Forced folding is tied to a scope, so a failed
 * assertion cannot carry it into the next test.
 */
#include "session/path_rules.h"

#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/testing.h"

namespace pageloom::session {
namespace {

using ::testing::HasSubstr;
using pageloom::testing::TempDir;
using pageloom::testing::writeFile;

// On leaving the scope the flag returns to the probed value, not to whatever was forced before.
struct FoldingFor {
  explicit FoldingFor(bool on) { setCaseFoldingForTesting(on); }
  ~FoldingFor() { setCaseFoldingForTesting(std::nullopt); }
};

TEST(PathRules, ContainWithinHome) {
  struct Case {
    bool folding;
    const char* path;
    const char* want;  // nullptr: not contained
  };
  // Home itself is refused because containment is strict. "/Users/alice/x" shares the nine
  // characters of "/Users/al" but has "i" where a slash is required.
  const Case cases[] = {
      {false, "/Users/al", nullptr},
      {false, "/Users/al/", "/Users/al/"},  // lexical only: callers clean paths first
      {false, "/Users/alice/x", nullptr},
      {false, "/Users/al/Site/a.html", "/Users/al/Site/a.html"},
      {false, "/users/AL/Site/a.html", nullptr},
      {true, "/users/AL/Site/a.html", "/Users/al/Site/a.html"},
      {true, "/USERS/AL", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.folding ? " folding" : ""));
    FoldingFor folding(c.folding);
    auto [out, ok] = ContainWithinHome("/Users/al", c.path);
    EXPECT_EQ(ok, c.want != nullptr);
    if (c.want != nullptr) {
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(PathRules, EqualOrUnderAndComponents) {
  FoldingFor off(false);
  // The trailing slash makes this path unclean, so it takes the route that cleans both sides
  // first.
  EXPECT_TRUE(EqualOrUnder("/a/b/", "/a/b"));
  EXPECT_TRUE(EqualOrUnder("/a/b/c", "/a/b"));
  EXPECT_FALSE(EqualOrUnder("/a/bc", "/a/b"));
  EXPECT_FALSE(EqualOrUnder("/A/b", "/a/b"));
  EXPECT_FALSE(SamePathComponent("Notes", "notes"));
  // Replaces the value set by `off`, which is still alive; from here to the end folding is on.
  FoldingFor on(true);
  EXPECT_TRUE(EqualOrUnder("/A/B/c", "/a/b"));
  // "ß" and "SS" differ in length, so a letter-by-letter comparison may reject the first pair.
  // Either match is accepted.
  EXPECT_TRUE(SamePathComponent("Grüße", "GRÜSSE") || SamePathComponent("Grüße", "grüße"));
}

TEST(PathRules, HiddenComponents) {
  struct Case {
    const char* target;
    bool hidden;
  };
  // A dot inside a name, as in "a.b", is not hidden. "/tmp/x" counts as hidden for lying outside
  // the base, and "a/../.x" shows that the path is cleaned before its names are judged.
  const Case cases[] = {{"/home/u/.config/x", true}, {"/home/u/a.b/c", false}, {"/tmp/x", true},
                        {"/home/u", true},           {"/home/u/a/.git", true}, {"/home/u/a/b", false},
                        {"/home/u/a/../.x", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(HasHiddenComponent("/home/u", c.target), c.hidden);
  }
}

TEST(PathRules, ProbeLeavesNothingBehind) {
  TempDir dir;
  auto r = probeCaseInsensitiveDir(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(*r);  // this machine's temporary folders are case-sensitive
  DIR* d = opendir(dir.path().c_str());
  // Counts what readdir returns apart from "." and "..". Dot files are included, so a leftover
  // probe file would be seen.
  int entries = 0;
  while (dirent* e = readdir(d)) entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  closedir(d);
  EXPECT_EQ(entries, 0);
  // Creating the probe fails for a reason other than an existing name, so an error comes back
  // instead of a guess.
  EXPECT_FALSE(probeCaseInsensitiveDir(dir / "missing").ok());
}

TEST(PathRules, ResolveAndValidate) {
  FoldingFor off(false);
  TempDir home, outside;
  writeFile(home / "a/page.html", "x");
  writeFile(outside / "secret.html", "x");
  ASSERT_EQ(symlink((outside / "secret.html").c_str(), (home / "link.html").c_str()), 0);
  ASSERT_EQ(symlink((home / "a").c_str(), (home / "alias").c_str()), 0);

  // The linked folder disappears from the result, so both names of the page give one path.
  EXPECT_EQ(*resolveAndValidate(home / "alias/page.html", home.path()), home / "a/page.html");
  auto out = resolveAndValidate(home / "link.html", home.path());
  ASSERT_FALSE(out.ok());
  // The message names the link's target, not the path that was asked for.
  EXPECT_EQ(out.error().message(), "path \"" + outside / "secret.html" +
                                       "\" is outside home directory: path is outside home directory");
  EXPECT_TRUE(out.error().is(util::ErrorKind::OutsideHome));
  auto missing = resolveAndValidate(home / "nope.html", home.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("cannot resolve path \"" + home / "nope.html" + "\": "));
  // Home resolves without trouble but is not strictly inside itself.
  EXPECT_FALSE(resolveAndValidate(home.path(), home.path()).ok());
}

}  // namespace
}  // namespace pageloom::session
