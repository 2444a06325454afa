/*
 * Runs Config and its loader against real files in temporary folders. Many tests write a
 * config.json by hand, load it with an identity function that ignores the disk, and compare the
 * resulting record, its encoded bytes or the folder's listing. Others change the record through
 * its methods and save it, to check the exact bytes, the file mode and leftover temporary files.
 * The last test covers how the configuration folder follows the environment.
 */
#include "config/config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/testing.h"

namespace pageloom::config {
namespace {

using ::testing::HasSubstr;
using pageloom::testing::TempDir;
using pageloom::testing::TempHome;
using pageloom::testing::readFile;
using pageloom::testing::writeFile;

// The result depends on the path alone, so expected identities are predictable and differ between
// two paths to one folder.
std::string fakeIdentity(const std::string& path) { return "id(" + path + ")"; }

std::vector<std::string> list(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // readdir gives names in no fixed order, so they are sorted for comparison with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

class ConfigTest : public ::testing::Test {
 protected:
  std::string file() const { return dir_ / "pageloom/config.json"; }
  void writeConfig(const std::string& json) { writeFile(file(), json); }
  Loaded load() {
    auto r = LoadFrom(dir_.path(), fakeIdentity);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return std::move(r).value();
  }
  std::string mkdir(const std::string& rel) {
    const std::string p = dir_ / rel;
    EXPECT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
    return p;
  }

  TempDir dir_;
};

TEST_F(ConfigTest, MissingFileGivesDefaults) {
  Loaded l = load();
  EXPECT_FALSE(l.result.HadAppMode);
  EXPECT_FALSE(l.result.PromotedLegacy);
  EXPECT_TRUE(l.config->TrustedFolderList().empty());
  EXPECT_FALSE(l.config->StartOnLoginEnabled());
  // Empty ports and folders are left out of the file altogether, while the switch is written even
  // when it is off.
  EXPECT_EQ(l.config->Encode(), "{\n  \"startOnLogin\": false\n}");
}

TEST_F(ConfigTest, SaveWritesExactFormatAtomically) {
  Loaded l = load();
  l.config->SetStartOnLogin(true);
  // The ports go in as b, then a, yet come out sorted by path because a std::map holds them;
  // trusted folders keep their insertion order.
  l.config->RememberSitePort("/home/u/b", 41002);
  l.config->RememberSitePort("/home/u/a&<x>", 41001);
  EXPECT_TRUE(l.config->AddTrustedFolder("/home/u/b", "1:2"));
  EXPECT_FALSE(l.config->AddTrustedFolder("/home/u/b", "9:9"));
  EXPECT_TRUE(l.config->AddTrustedFolder("/home/u/c", ""));
  ASSERT_TRUE(l.config->Save().ok());
  // The second Save replaces an existing file where the first created one; the listing below shows
  // that neither leaves its temporary file behind.
  ASSERT_TRUE(l.config->Save().ok());

  EXPECT_EQ(readFile(file()),
            "{\n"
            "  \"startOnLogin\": true,\n"
            "  \"sitePorts\": {\n"
            "    \"/home/u/a\\u0026\\u003cx\\u003e\": 41001,\n"
            "    \"/home/u/b\": 41002\n"
            "  },\n"
            "  \"workspaceFolders\": [\n"
            "    {\n"
            "      \"path\": \"/home/u/b\",\n"
            "      \"identity\": \"1:2\"\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"/home/u/c\"\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(list(dir_ / "pageloom"), std::vector<std::string>{"config.json"});

  // And it reads back as written.
  Loaded again = load();
  EXPECT_EQ(again.config->Encode(), l.config->Encode());
}

TEST_F(ConfigTest, Operations) {
  Config c(dir_.path());
  c.AddTrustedFolder("/a", "1:1");
  c.AddTrustedFolder("/b", "2:2");
  c.AddTrustedFolder("/c", "3:3");
  auto [removed, ok] = c.RemoveTrustedFolder("/b");
  EXPECT_TRUE(ok);
  EXPECT_EQ(removed, (TrustedFolder{"/b", "2:2"}));
  EXPECT_FALSE(c.RemoveTrustedFolder("/b").second);
  EXPECT_EQ(c.SetTrustedIdentity("/c", "4:4"), std::make_pair(std::string("3:3"), true));
  EXPECT_EQ(c.TrustedFolderList(), (std::vector<TrustedFolder>{{"/a", "1:1"}, {"/c", "4:4"}}));
  c.RememberSitePort("/a", 5000);
  EXPECT_EQ(c.SitePort("/a"), 5000);
  EXPECT_EQ(c.ForgetSitePort("/a"), 5000);
  EXPECT_EQ(c.ForgetSitePort("/a"), 0);
  EXPECT_EQ(c.SitePort("/a"), 0);
}

TEST_F(ConfigTest, LegacyTrustedFoldersArePromoted) {
  const std::string a = mkdir("a");
  const std::string b = mkdir("b");
  // The missing path in the middle is dropped without ending the promotion, so b after it still
  // arrives. Kept entries get their identity from the function passed to the load.
  writeConfig("{\"trustedFolders\": [\"" + a + "\", \"" + dir_.path() + "/missing\", \"" + b + "\"]}");
  Loaded l = load();
  EXPECT_TRUE(l.result.PromotedLegacy);
  EXPECT_EQ(l.config->TrustedFolderList(),
            (std::vector<TrustedFolder>{{a, fakeIdentity(a)}, {b, fakeIdentity(b)}}));
  ASSERT_TRUE(l.config->Save().ok());
  const std::string saved = readFile(file());
  EXPECT_THAT(saved, HasSubstr("\"workspaceFolders\""));
  EXPECT_THAT(saved, Not(HasSubstr("\"trustedFolders\"")));
}

TEST_F(ConfigTest, SymlinkedDuplicateKeepsTheFirst) {
  const std::string real = mkdir("real");
  const std::string link = dir_ / "link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // Entries two and three name the first one's folder, by its real path and by the same link.
  // fakeIdentity differs for link and real, so the match cannot rest on it. The two missing
  // folders cannot be examined, yet must not count as one folder.
  writeConfig("{\"workspaceFolders\": [{\"path\": \"" + link + "\", \"identity\": \"7:7\"}, {\"path\": \"" +
              real + "\"}, {\"path\": \"" + link + "\"}, {\"path\": \"/gone/x\"}, {\"path\": \"/gone/y\"}]}");
  Loaded l = load();
  EXPECT_FALSE(l.result.PromotedLegacy);
  EXPECT_EQ(l.config->TrustedFolderList(),
            (std::vector<TrustedFolder>{{link, "7:7"}, {"/gone/x", ""}, {"/gone/y", ""}}));
}

// The file holds 3 trusted, 5 missing and 32 present folders, 40 ports in all, so 8 must go to
// reach 32: the 5 missing ones first, then 3 present ones.
TEST_F(ConfigTest, SitePortCapEvictsMissingThenPresentInPathOrder) {
  std::string ports;
  std::vector<std::string> trusted;
  std::string folders;
  auto add = [&](const std::string& p, int port) {
    if (!ports.empty()) ports += ",";
    ports += "\"" + p + "\": " + std::to_string(port);
  };
  int port = 40000;
  for (int i = 0; i < 3; ++i) {  // trusted: never evicted, even when missing
    const std::string p = dir_ / ("t" + std::to_string(i));
    trusted.push_back(p);
    add(p, port++);
    folders += std::string(folders.empty() ? "" : ",") + "{\"path\": \"" + p + "\"}";
  }
  for (int i = 0; i < 5; ++i) add(dir_ / ("gone" + std::to_string(i)), port++);
  // Starting at 10 keeps each number two digits wide, so byte order and numeric order agree; p9
  // would sort after p10.
  for (int i = 10; i < 42; ++i) add(mkdir("p" + std::to_string(i)), port++);
  writeConfig("{\"sitePorts\": {" + ports + "}, \"workspaceFolders\": [" + folders + "]}");

  Loaded l = load();
  const auto kept = l.config->SitePortList();
  ASSERT_EQ(kept.size(), 32u);
  for (const auto& t : trusted) EXPECT_EQ(kept.count(t), 1u) << t;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kept.count(dir_ / ("gone" + std::to_string(i))), 0u);
  // Three present folders go too, the first three in byte order: p10, p11, p12.
  for (int i = 10; i < 13; ++i) EXPECT_EQ(kept.count(dir_ / ("p" + std::to_string(i))), 0u) << i;
  for (int i = 13; i < 42; ++i) EXPECT_EQ(kept.count(dir_ / ("p" + std::to_string(i))), 1u) << i;
}

TEST_F(ConfigTest, SitePortsOfTrustedFoldersAreNeverEvicted) {
  std::string ports, folders;
  for (int i = 0; i < 40; ++i) {
    const std::string p = dir_ / ("t" + std::to_string(i));
    ports += std::string(i ? "," : "") + "\"" + p + "\": " + std::to_string(40000 + i);
    folders += std::string(i ? "," : "") + "{\"path\": \"" + p + "\"}";
  }
  writeConfig("{\"sitePorts\": {" + ports + "}, \"workspaceFolders\": [" + folders + "]}");
  // All 40 ports belong to trusted folders, so the count stays above the limit of 32: the cap
  // evicts only untrusted ones.
  EXPECT_EQ(load().config->SitePortList().size(), 40u);
}

TEST_F(ConfigTest, CorruptFileIsSetAsideNeverOverwritten) {
  struct Case {
    const char* name;
    const char* content;
  };
  // In the first case one value of the wrong type makes the whole file corrupt, so the valid
  // folder entry beside it is not loaded either.
  const Case cases[] = {
      {"wrong type", "{\"startOnLogin\": \"yes\", \"workspaceFolders\": [{\"path\": \"/x\"}]}"},
      {"syntax", "{\"startOnLogin\": true,"},
      {"port not integer", "{\"sitePorts\": {\"/a\": 1.5}}"},
      {"not an object", "[1, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so the one name listed below can only be this case's renamed
    // file.
    TempDir dir;
    writeFile(dir / "pageloom/config.json", c.content);
    ::testing::internal::CaptureStderr();
    auto r = LoadFrom(dir.path(), fakeIdentity);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->config->TrustedFolderList().empty());
    EXPECT_FALSE(r->config->StartOnLoginEnabled());
    const auto names = list(dir / "pageloom");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(names[0], ::testing::MatchesRegex("config\\.json\\.corrupt-[0-9]+"));
    EXPECT_EQ(readFile(dir / ("pageloom/" + names[0])), c.content);
    EXPECT_THAT(err, HasSubstr("[pageloom] config.json is corrupt ("));
    EXPECT_THAT(err, HasSubstr("; saved it as " + dir / ("pageloom/" + names[0]) + " and starting from defaults\n"));

    ASSERT_TRUE(r->config->Save().ok());
    EXPECT_EQ(readFile(dir / ("pageloom/" + names[0])), c.content);
  }
}

TEST_F(ConfigTest, AppModeIsReadFromAStringModeOnly) {
  writeConfig("{\"mode\": \"app\", \"startOnLogin\": true, \"unknown\": [1]}");
  Loaded l = load();
  EXPECT_TRUE(l.result.HadAppMode);
  EXPECT_TRUE(l.config->StartOnLoginEnabled());
  // The mode and unknown keys are not kept in the record, so the next Save drops them from the
  // file.
  EXPECT_EQ(l.config->Encode(), "{\n  \"startOnLogin\": true\n}");

  // A mode that is not a string is ignored rather than treated as corrupt, so the rest of the file
  // still loads; a wrong type for startOnLogin would discard it all.
  writeConfig("{\"mode\": 5, \"startOnLogin\": true}");
  Loaded other = load();
  EXPECT_FALSE(other.result.HadAppMode);
  EXPECT_TRUE(other.config->StartOnLoginEnabled());
}

TEST_F(ConfigTest, SaveFailureLeavesNoTemporaryFile) {
  mkdir("pageloom");
  ASSERT_EQ(::mkdir((dir_ / "pageloom/config.json").c_str(), 0755), 0);  // rename over a folder fails
  Config c(dir_.path());
  auto st = c.Save();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("rename"));
  // Only the blocking folder remains, so the temporary file was removed after the failed rename.
  EXPECT_EQ(list(dir_ / "pageloom"), std::vector<std::string>{"config.json"});
}

// A config.json kept in a folder of dotfiles and linked in stays a link:
// saving writes (atomically) where the link leads.
TEST_F(ConfigTest, SaveWritesThroughASymbolicLink) {
  mkdir("pageloom");
  mkdir("dotfiles");
  writeFile(dir_ / "dotfiles/pageloom.json", "{\"startOnLogin\": false}");
  // The relative target is resolved from the link's own folder, pageloom, not from the working
  // directory.
  ASSERT_EQ(::symlink("../dotfiles/pageloom.json", file().c_str()), 0);
  Loaded l = load();
  l.config->SetStartOnLogin(true);
  ASSERT_TRUE(l.config->Save().ok());

  struct stat st {};
  // lstat examines the link itself; stat would follow it and report a regular file.
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(dir_ / "dotfiles/pageloom.json"), "{\n  \"startOnLogin\": true\n}");
  EXPECT_EQ(list(dir_ / "dotfiles"), std::vector<std::string>{"pageloom.json"});
  EXPECT_EQ(list(dir_ / "pageloom"), std::vector<std::string>{"config.json"});
}

TEST(ConfigDir, FollowsXdgConfigHomeOnlyWhenAbsolute) {
  TempHome home;
  EXPECT_EQ(*Dir(), home.configDir());
  EXPECT_EQ(*Path(), home.configDir() + "/config.json");
  {
    pageloom::testing::ScopedEnv xdg("XDG_CONFIG_HOME", home / "xdg");
    EXPECT_EQ(*Dir(), home / "xdg/pageloom");
  }
  {
    pageloom::testing::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/x");
    EXPECT_EQ(*Dir(), home.configDir());
  }
  // HOME matters only while XDG_CONFIG_HOME is not an absolute path, so the absolute override
  // above must have ended by now for the error to appear.
  pageloom::testing::ScopedEnv noHome("HOME", std::nullopt);
  auto dir = Dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "cannot determine config directory: $HOME is not defined");
}

}  // namespace
}  // namespace pageloom::config
