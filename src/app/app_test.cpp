// Runs the real pageloom binary with a temporary HOME.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/testing.h"

namespace pageloom::app {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using pageloom::testing::Child;
using pageloom::testing::TempDir;
using pageloom::testing::exists;
using pageloom::testing::readFile;
using pageloom::testing::waitForContent;
using pageloom::testing::writeFile;

class AppTest : public ::testing::Test {
 protected:
  std::unique_ptr<Child> start(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), PAGELOOM_BINARY);
    return std::make_unique<Child>(args, std::vector<std::string>{"HOME=" + home_.path(), "XDG_CONFIG_HOME="},
                                   out_.path(), cwd);
  }
  std::string configDir() const { return home_ / ".config/pageloom"; }
  std::string logPath() const { return configDir() + "/pageloom.log"; }
  bool waitForLog(const std::string& needle) { return waitForContent(logPath(), needle); }

  TempDir home_;
  TempDir out_;
};

TEST_F(AppTest, NoTrayLifecycleAndHandOff) {
  auto primary = start({"--no-tray"});
  ASSERT_TRUE(waitForLog("Running without tray, waiting for signal...")) << primary->err();

  EXPECT_EQ(readFile(configDir() + "/lock"), std::to_string(primary->pid()) + "\n");
  EXPECT_TRUE(exists(configDir() + "/sock"));
  EXPECT_THAT(primary->err(), StartsWith("[pageloom] Starting up...\n"
                                         "[pageloom] Config dir: " +
                                         configDir() +
                                         "\n"
                                         "[pageloom] Primary instance, proceeding...\n"
                                         "[pageloom] Config loaded: 0 trusted folder(s)\n"));
  const std::string log = readFile(logPath());
  EXPECT_THAT(log, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                                "Logger initialized at " +
                                logPath() + "\n(.|\n)*"));

  // A second start with a relative path hands over the absolute path.
  auto second = start({"my notes/Grüße.html"}, home_.path());
  EXPECT_EQ(second->wait(), 0);
  EXPECT_THAT(second->err(), HasSubstr("[pageloom] Another instance running, forwarding file...\n"));
  EXPECT_TRUE(waitForLog("Received file from another instance: " + home_.path() + "/my notes/Grüße.html\n"));

  // A second start without a file just exits.
  auto bare = start({});
  EXPECT_EQ(bare->wait(), 0);

  // Three at once: all three paths arrive.
  std::vector<std::unique_ptr<Child>> three;
  for (int i = 0; i < 3; ++i) three.push_back(start({home_ / ("f" + std::to_string(i) + ".html")}));
  for (auto& c : three) EXPECT_EQ(c->wait(), 0) << c->err();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(waitForLog("Received file from another instance: " + home_ / ("f" + std::to_string(i) + ".html")));
  }
  EXPECT_EQ(readFile(configDir() + "/lock"), std::to_string(primary->pid()) + "\n");

  primary->signal(SIGTERM);
  EXPECT_EQ(primary->wait(), 0);
  EXPECT_THAT(readFile(logPath()), HasSubstr(" Shutting down...\n"));
  EXPECT_FALSE(exists(configDir() + "/sock"));
  EXPECT_FALSE(exists(configDir() + "/lock"));
}

TEST_F(AppTest, FileArgumentIsLoggedAsTyped) {
  auto primary = start({"-no-tray", "notes.html"});
  ASSERT_TRUE(waitForLog("Running without tray")) << primary->err();
  EXPECT_THAT(readFile(logPath()), HasSubstr(" Opening file: notes.html\n"));
  primary->signal(SIGINT);
  EXPECT_EQ(primary->wait(), 0);
}

TEST_F(AppTest, BadStarts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"unknown option", {"--bogus"}, 2,
       "flag provided but not defined: -bogus\nUsage of pageloom:\n  -no-tray\n    \tRun without system tray "
       "(signal-based shutdown)\n"},
      {"wire", {"wire", "where"}, 1, "pageloom wire: not available in this build\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start(c.args);
    EXPECT_EQ(child->wait(), c.status);
    EXPECT_EQ(child->err(), c.err);
    EXPECT_FALSE(exists(configDir()));
  }
}

TEST_F(AppTest, UnwritableConfigDirectoryIsFatal) {
  writeFile(home_ / ".config", "not a folder");
  auto child = start({"--no-tray"});
  EXPECT_EQ(child->wait(), 1);
  EXPECT_THAT(child->err(), HasSubstr("[pageloom] Error creating config dir: mkdir " + home_ / ".config"));
  EXPECT_EQ(readFile(home_ / ".config"), "not a folder");
}

TEST_F(AppTest, CorruptConfigIsSetAsideAndStartContinues) {
  writeFile(configDir() + "/config.json", "{\"startOnLogin\": \"yes\"");
  auto child = start({"--no-tray"});
  ASSERT_TRUE(waitForLog("Running without tray")) << child->err();
  EXPECT_THAT(child->err(), HasSubstr("[pageloom] config.json is corrupt ("));
  EXPECT_FALSE(exists(configDir() + "/config.json"));
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(AppTest, LegacyConfigDirectoryIsMigratedOnce) {
  writeFile(home_ / ".pageloom/config.json", "{\"startOnLogin\": false}");
  auto first = start({"--no-tray"});
  ASSERT_TRUE(waitForLog("Running without tray")) << first->err();
  EXPECT_THAT(first->err(), StartsWith("[pageloom] Migrated config from " + home_ / ".pageloom" + " to " +
                                       configDir() + "\n[pageloom] Starting up...\n"));
  EXPECT_EQ(readFile(configDir() + "/config.json"), "{\"startOnLogin\": false}");
  EXPECT_FALSE(exists(home_ / ".pageloom"));
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(), 0);

  // Both exist: nothing moves.
  ASSERT_EQ(::unlink(logPath().c_str()), 0);
  writeFile(home_ / ".pageloom/config.json", "{}");
  auto second = start({"--no-tray"});
  ASSERT_TRUE(waitForContent(logPath(), "Running without tray"));
  EXPECT_THAT(second->err(), Not(HasSubstr("Migrated")));
  EXPECT_EQ(readFile(home_ / ".pageloom/config.json"), "{}");
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(), 0);
}

}  // namespace
}  // namespace pageloom::app
