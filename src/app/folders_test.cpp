// The trusted-folder lifecycle, driven in-process with a temporary HOME and
// fake dialog programs.
#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "net/http_client.h"
#include "net/test_client.h"
#include "session/path_rules.h"
#include "util/testing.h"

namespace pageloom::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using pageloom::testing::FakePrograms;
using pageloom::testing::TempHome;
using pageloom::testing::readFile;
using pageloom::testing::waitForContent;
using pageloom::testing::writeFile;

// Each test gets its own home with three pages under p and a running app. The fake programs are
// installed before Start, so whatever the app launches lands in them. The members are destroyed in
// reverse order, so app_ goes first, while the fakes and the home still exist.
class FoldersTest : public ::testing::Test {
 protected:
  FoldersTest() {
    fakes_.install("xdg-open");
    fakes_.install("notify-send");
    // The second argument is the exit status of the fake dialog: zenity exits with 0 when the user
    // confirms and with 1 when they decline, so confirming is the default in these tests.
    fakes_.install("zenity", 0);
    for (const char* f : {"p/x.html", "p/y.html", "p/q/z.html"}) writeFile(home_ / f, "<html><body>x</body></html>");
    Options o;
    o.noTray = true;
    app_ = std::make_unique<app>(o);
    ::testing::internal::CaptureStderr();
    app_->Start();
    (void)::testing::internal::GetCapturedStderr();
  }
  ~FoldersTest() override {
    app_->shutdown();
    app_->Stop();
  }
  std::string log() const { return readFile(home_.configDir() + "/pageloom.log"); }
  // The URL of the browser's n-th launch (from 1), once it happened.
  std::string opened(int n) {
    // The wait ends at n launches or more, but the arguments read next are those of the last one.
    // The result is therefore the n-th URL only while no later launch has happened.
    EXPECT_TRUE(pageloom::testing::waitUntil([&] { return fakes_.calls("xdg-open") >= n; }));
    const auto args = fakes_.lastArgs("xdg-open");
    return args.empty() ? "" : args[0];
  }
  std::string config() const { return readFile(home_.configDir() + "/config.json"); }

  TempHome home_;
  FakePrograms fakes_;
  std::unique_ptr<app> app_;
};

// Two files of one trusted site are registered in different ways, one opened by the user and one
// reached by a link. That difference decides what survives when the trust ends.
TEST_F(FoldersTest, UntrustingDropsTheSiteRehomesOpenedFilesAndHoldsThePort) {
  ASSERT_TRUE(app_->trustFolder(home_ / "p").ok());
  ASSERT_TRUE(waitForContent(home_.configDir() + "/pageloom.log", "Trusted folder " + home_ / "p" + " listening on"));
  app_->openFile(home_ / "p/x.html");  // opened by the user
  const std::string url = opened(1);
  ASSERT_TRUE(net::Fetch(url).ok());
  net::EventStream tab(std::stoi(url.substr(17, url.find('/', 17) - 17)), "/_/live-sync/stream?page-url=" + url);
  ASSERT_EQ(tab.status, 200);
  ASSERT_FALSE(tab.next().empty());
  const auto [linkURL, ok] = app_->trustFromPage(home_ / "p/y.html", false);  // already trusted: reached by link
  ASSERT_TRUE(ok);
  // 22 characters are the 17 of the prefix plus a five-digit port, so equal prefixes mean that
  // both files are served by the same site.
  EXPECT_EQ(linkURL.substr(0, 22), url.substr(0, 22));  // same site

  ASSERT_TRUE(app_->untrustFolder(home_ / "p").ok());
  // Both x.html and y.html lose their registration with the trusted site; only x.html, which the
  // user opened, is given a new home.
  EXPECT_THAT(log(), HasSubstr("Trusted folder removed: " + home_ / "p" + " (2 registrations dropped, 1 re-homed)"));
  // The open tab lost its live connection.
  EXPECT_EQ(tab.next(), "");
  EXPECT_TRUE(tab.ended);
  // The encoder leaves the key out when the list is empty, so its absence shows that the saved
  // list has no folder left.
  EXPECT_THAT(config(), Not(HasSubstr("workspaceFolders")));
  // The old port now answers with the recovery page.
  auto held = net::Fetch(linkURL);
  // The link's URL is used because y.html was not re-homed, so nothing but the recovery page can
  // answer for it.
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->status, 404);
  EXPECT_THAT(held->body, HasSubstr("Nothing is open at this address"));
  EXPECT_TRUE(app_->untrustFolder(home_ / "p").ok());  // not trusted any more: nothing happens
}

// Trusting and untrusting must both undo their change in memory when the save fails, so the rows
// have to read the same before and after each attempt.
TEST_F(FoldersTest, AFailedSaveLeavesTheFolderAsItWas) {
  ASSERT_TRUE(app_->trustFolder(home_ / "p").ok());
  // config.json turned into a non-empty folder: every save's rename fails.
  const std::string cfg = home_.configDir() + "/config.json";
  ASSERT_EQ(::unlink(cfg.c_str()), 0);
  writeFile(cfg + "/blocker", "");
  auto trusted = app_->trustFolder(home_ / "p/q");
  ASSERT_FALSE(trusted.ok());
  EXPECT_THAT(trusted.error().message(), HasSubstr("could not save config: "));
  auto rows = app_->trustedFolderRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Path, home_ / "p");

  auto untrusted = app_->untrustFolder(home_ / "p");
  ASSERT_FALSE(untrusted.ok());
  rows = app_->trustedFolderRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Path, home_ / "p");
  // Its site still serves.
  app_->openFile(home_ / "p/x.html");
  EXPECT_EQ(net::Fetch(opened(1))->status, 200);
}

TEST_F(FoldersTest, NestedFoldersAndTheMenuRows) {
  ASSERT_TRUE(app_->trustFolder(home_ / "p").ok());
  ASSERT_TRUE(app_->trustFolder(home_ / "p/q").ok());
  // The folder has to exist while it is trusted; it is deleted afterwards so that its row shows
  // the missing state.
  writeFile(home_ / "gone/keep", "");
  ASSERT_TRUE(app_->trustFolder(home_ / "gone").ok());
  ASSERT_EQ(::unlink((home_ / "gone/keep").c_str()), 0);
  ASSERT_EQ(::rmdir((home_ / "gone").c_str()), 0);
  const auto rows = app_->trustedFolderRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Label, home_ / "p");
  EXPECT_EQ(rows[1].Label, home_ / "p/q" + " (covered by p)");
  EXPECT_EQ(rows[2].Label, home_ / "gone" + " (missing or replaced)");

  fakes_.install("zenity", 1);  // the user keeps it
  // p/q lies inside the trusted p, so the dialog explains that removal changes nothing yet. Its
  // text is argument 3 and the label of the confirming button argument 4.
  app_->removeTrustedFolder(home_ / "p/q");
  EXPECT_EQ(fakes_.lastArgs("zenity").at(3),
            "--text=Remove this folder from your trusted list?\n\n" + home_ / "p/q" + "\n\nIt sits inside " +
                home_ / "p" +
                ", which you also trust, so its files stay editable and its pages stay open. Removing it here "
                "takes effect if you stop trusting that folder too.");
  EXPECT_EQ(fakes_.lastArgs("zenity").at(4), "--ok-label=Remove");
  EXPECT_EQ(app_->trustedFolderRows().size(), 3u);
  fakes_.install("zenity", 0);
  // p has no trusted folder around it, so the button says that trust really ends. Confirming
  // removes this one row: p/q and the missing folder remain, which makes 3 - 1 = 2.
  app_->removeTrustedFolder(home_ / "p");
  EXPECT_EQ(fakes_.lastArgs("zenity").at(4), "--ok-label=Stop Trusting");
  EXPECT_EQ(app_->trustedFolderRows().size(), 2u);
}

TEST_F(FoldersTest, BackupsFolderOpensInTheFileManager) {
  app_->openBackups();
  EXPECT_EQ(fakes_.lastArgs("xdg-open").at(0), home_.configDir() + "/versions");
}

// The question and the action are checked separately: trustFromPrompt has to refuse by itself,
// even if its caller did not ask mayTrustFromPrompt first. The empty rows show that neither call
// left a folder behind.
TEST_F(FoldersTest, PromptsMayNotSteerIntoPersonalFolders) {
  writeFile(home_ / "Documents/site/a.html", "<html></html>");
  EXPECT_FALSE(app_->mayTrustFromPrompt(home_ / "Documents/site"));
  EXPECT_TRUE(app_->mayTrustFromPrompt(home_ / "p"));
  auto refused = app_->trustFromPrompt(home_ / "Documents/site");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), home_ / "Documents/site" + " cannot be trusted from a permission prompt");
  EXPECT_TRUE(app_->trustedFolderRows().empty());
}

}  // namespace
}  // namespace pageloom::app
