// Runs the real pageloom binary with a temporary HOME.
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cstring>
#include <map>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "app/app.h"
#include "net/http_client.h"
#include "net/server.h"
#include "net/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/testing.h"
#include "wirecli/env.h"

#include <simdjson.h>

namespace pageloom::app {
namespace {

using namespace std::chrono_literals;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using pageloom::testing::Child;
using pageloom::testing::FakePrograms;
using pageloom::testing::openDescriptors;
using pageloom::testing::TempDir;
using pageloom::testing::exists;
using pageloom::testing::readFile;
using pageloom::testing::waitForContent;
using pageloom::testing::writeFile;

// Fixture that gives each test its own home folder, output folder and set of fake desktop
// programs. GoogleTest builds a new object for every test, so lock, log, config and call counts
// start out fresh. Within one test they persist across restarts of the application, which is what
// the restart tests build on. The tests act through start() and judge by the log, the files on
// disk, HTTP answers and the recorded calls of the fakes.
class AppTest : public ::testing::Test {
 protected:
  // Installed before any child runs, because start() puts the fakes into the child's environment.
  // They record their calls, and those records are how tests learn which URL was opened and what
  // the user was told. The dialog program zenity is not among them; tests that need it add their
  // own.
  AppTest() {
    fakes_.install("xdg-open");
    fakes_.install("notify-send");
  }
  // Returns as soon as the process is launched. A test has to wait for a log line, a browser
  // launch or the exit before it relies on anything the process does.
  std::unique_ptr<Child> start(std::vector<std::string> args, const std::string& cwd = "",
                               const std::string& releaseInfoURL = "") {
    // The binary goes first as the program to run, so {"--no-tray"} becomes {PAGELOOM_BINARY,
    // "--no-tray"}. The vector is taken by value, so the caller's list keeps its contents.
    args.insert(args.begin(), PAGELOOM_BINARY);
    // No test asks the real release-information endpoint.
    return std::make_unique<Child>(args,
                                   std::vector<std::string>{"HOME=" + home_.path(), "XDG_CONFIG_HOME=", fakes_.pathEnv(),
                                                            "PAGELOOM_RELEASE_INFO_URL=" + releaseInfoURL},
                                   out_.path(), cwd);
  }
  // The URL the app last asked the browser to open.
  std::string openedURL() const {
    // Looks at the latest call alone, so wait for the expected number of opens first; otherwise
    // this still gives the URL of the call before. The result is empty when no call has arguments
    // recorded.
    const auto args = fakes_.lastArgs("xdg-open");
    return args.empty() ? "" : args[0];
  }
  // The count runs from the start of the test and is not reset when the application restarts: a
  // test that opened two pages waits for 3 after the next one. More calls than n also satisfy it,
  // so an exact count needs its own check.
  bool waitForOpens(int n) {
    return pageloom::testing::waitUntil([&] { return fakes_.calls("xdg-open") >= n; });
  }
  // Has to agree with the HOME that start() hands to the child, since the tests find lock, sock,
  // log and config through this path.
  std::string configDir() const { return home_ / ".config/pageloom"; }
  std::string logPath() const { return configDir() + "/pageloom.log"; }
  // Searches the whole log, so a line left there by an earlier process in the same home would
  // satisfy it too. Tests that start the application twice need a needle that the first run did
  // not write, or have to remove the log in between.
  bool waitForLog(const std::string& needle) { return waitForContent(logPath(), needle); }

  // Members are destroyed in reverse order: the fakes go first, while both folders still exist.
  TempDir home_;
  TempDir out_;
  FakePrograms fakes_;
};

// One primary instance stays up for the whole test while later starts come and go. Lock and socket
// must belong to it throughout and be gone once it has stopped.
TEST_F(AppTest, NoTrayLifecycleAndHandOff) {
  auto primary = start({"--no-tray"});
  // The later starts count on a running primary. Launched before this line appears, one of them
  // could win the lock and become the primary itself.
  ASSERT_TRUE(waitForLog("Running without tray, waiting for signal...")) << primary->err();

  // The lock file holds the primary's process id in decimal and a newline: process 4321 gives
  // "4321\n". The same check after the hand-overs shows that no later start took the lock over.
  EXPECT_EQ(readFile(configDir() + "/lock"), std::to_string(primary->pid()) + "\n");
  EXPECT_TRUE(exists(configDir() + "/sock"));
  EXPECT_THAT(primary->err(), StartsWith("[pageloom] Starting up...\n"
                                         "[pageloom] Config dir: " +
                                         configDir() +
                                         "\n"
                                         "[pageloom] Primary instance, proceeding...\n"
                                         "[pageloom] Config loaded: 0 trusted folder(s)\n"));
  const std::string log = readFile(logPath());
  // MatchesRegex has to match the entire text, so the pattern ends in a group that accepts every
  // remaining character, newlines included. Without it the match would fail as soon as a second
  // line is logged.
  EXPECT_THAT(log, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                                "Logger initialized at " +
                                logPath() + "\n(.|\n)*"));

  // A second start with a relative path hands over the absolute path.
  auto second = start({"my notes/Grüße.html"}, home_.path());
  // The child runs in the home folder, so its relative argument must arrive as home plus "/my
  // notes/Grüße.html", with the space and the non-ASCII letters intact. The file does not exist;
  // the hand-over is logged all the same.
  EXPECT_EQ(second->wait(), 0);
  EXPECT_THAT(second->err(), HasSubstr("[pageloom] Another instance running, forwarding file...\n"));
  EXPECT_TRUE(waitForLog("Received file from another instance: " + home_.path() + "/my notes/Grüße.html\n"));

  // A second start without a file just exits.
  auto bare = start({});
  EXPECT_EQ(bare->wait(), 0);

  // Three at once: all three paths arrive.
  std::vector<std::unique_ptr<Child>> three;
  // All three are launched before the first wait, so that their hand-overs can overlap. Waiting
  // inside this loop would run them one after another.
  for (int i = 0; i < 3; ++i) three.push_back(start({home_ / ("f" + std::to_string(i) + ".html")}));
  for (auto& c : three) EXPECT_EQ(c->wait(), 0) << c->err();
  for (int i = 0; i < 3; ++i) {
    // The / operator binds tighter than +, so the path is joined first and then appended to the
    // message. The same form is used throughout these tests.
    EXPECT_TRUE(waitForLog("Received file from another instance: " + home_ / ("f" + std::to_string(i) + ".html")));
  }
  EXPECT_EQ(readFile(configDir() + "/lock"), std::to_string(primary->pid()) + "\n");

  // The signal must lead to an orderly exit with status 0. Child reports death by a signal as 128
  // plus its number, which would be 143 for SIGTERM.
  primary->signal(SIGTERM);
  EXPECT_EQ(primary->wait(), 0);
  EXPECT_THAT(readFile(logPath()), HasSubstr(" Shutting down...\n"));
  EXPECT_FALSE(exists(configDir() + "/sock"));
  EXPECT_FALSE(exists(configDir() + "/lock"));
}

// The file manager's "Open With" on five files starts five processes at
// once, none running yet: one becomes primary and every file opens.
TEST_F(AppTest, FiveSimultaneousStartsOpenEveryFile) {
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(home_ / ("docs/page" + std::to_string(i) + ".html"));
    writeFile(files.back(), "<html><body>page</body></html>");
  }
  std::vector<std::unique_ptr<Child>> starts;
  // Each process gets --no-tray because any of the five may end up as the primary and has to be
  // able to run without a tray.
  for (const auto& f : files) starts.push_back(start({"--no-tray", f}));

  ASSERT_TRUE(waitForLog("Running without tray"));
  // The process id is written with a newline at its end, so waiting for the newline makes sure the
  // id is read complete and not from a file that is still empty.
  ASSERT_TRUE(waitForContent(configDir() + "/lock", "\n"));
  const std::string primaryPid = readFile(configDir() + "/lock");
  Child* primary = nullptr;
  // The winner is not known beforehand, so it is found by comparing process ids with the lock
  // file. The others must be waited for here, while the winner must not: it keeps running until
  // the signal at the end.
  for (auto& c : starts) {
    if (std::to_string(c->pid()) + "\n" == primaryPid) {
      primary = c.get();
    } else {
      EXPECT_EQ(c->wait(), 0) << c->err();
      EXPECT_THAT(c->err(), HasSubstr("Another instance running, forwarding file..."));
    }
  }
  ASSERT_NE(primary, nullptr) << primaryPid;
  EXPECT_TRUE(waitForOpens(5));
  // waitForOpens(5) also accepts more than five, so this second check catches a file that was
  // opened twice by then.
  EXPECT_EQ(fakes_.calls("xdg-open"), 5);
  const std::string log = readFile(logPath());
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    // Which message a file gets depends on who won: the primary logs its own argument as opened,
    // the other four as received.
    EXPECT_THAT(log, ::testing::AnyOf(HasSubstr("Opening file: " + f + "\n"),
                                      HasSubstr("Received file from another instance: " + f + "\n")));
  }
  primary->signal(SIGTERM);
  EXPECT_EQ(primary->wait(), 0);
}

// The primary logs its own argument unchanged, here a relative name, whereas a handed-over file is
// logged with its absolute path. The test also covers the single-dash spelling of an option and a
// stop by SIGINT.
TEST_F(AppTest, FileArgumentIsLoggedAsTyped) {
  auto primary = start({"-no-tray", "notes.html"});
  ASSERT_TRUE(waitForLog("Running without tray")) << primary->err();
  EXPECT_THAT(readFile(logPath()), HasSubstr(" Opening file: notes.html\n"));
  primary->signal(SIGINT);
  EXPECT_EQ(primary->wait(), 0);
}

// Each row gives a command line with its exit status and its complete error output. The comparison
// is exact, so a change to the usage text or to a message has to be made here as well.
TEST_F(AppTest, BadStarts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string usage = std::string(
                                "Usage: pageloom [options] [FILE]\nOptions:\n"
                                "  --backups\n    \tOpen the backups folder in the file manager\n"
                                "  --history\n    \tOpen the history of the FILE that follows the options, or of one "
                                "chosen in a file chooser\n"
                                "  --json\n    \tWith --status: print one JSON object\n"
                                "  --no-tray\n    \tRun without system tray (signal-based shutdown)\n"
                                "  --open-example\n    \tOpen the example page once started\n"
                                "  --quit\n    \tQuit the running Page Loom and wait until it has exited\n"
                                "  --start-on-login string\n    \tSwitch start on login on or off\n"
                                "  --status\n    \tPrint what the running Page Loom serves, its trusted folders and "
                                "start on login\n"
                                "  --trust-folder\n    \tTrust the folder DIR that follows the options, or one chosen "
                                "in a folder picker\n"
                                "  --untrust-folder string\n    \tStop trusting a folder\n"
                                "  --version\n    \tPrint the version and exit\n") +
                            kCommandUsage;
  // A mistake in the options ends with status 2 and prints the reason followed by the usage. The
  // wire command differs: status 1 and its own usage text. An unknown option is named with the
  // dashes as typed but without its value, so "-bogus=1" is reported as -bogus.
  const Case cases[] = {
      {"unknown option", {"--bogus"}, 2, "unknown option --bogus\n" + usage},
      {"unknown option, one dash", {"-bogus=1"}, 2, "unknown option -bogus\n" + usage},
      {"wire without a file", {"wire", "where"}, 1, wirecli::kWireUsage},
      {"two commands", {"--quit", "--backups"}, 2, "one command at a time: --quit and --backups\n" + usage},
      {"json alone", {"--json"}, 2, "--json goes with --status\n" + usage},
      {"login maybe", {"--start-on-login", "maybe"}, 2, "--start-on-login takes on or off, not \"maybe\"\n" + usage},
      {"login without a value", {"--start-on-login"}, 2, "option --start-on-login needs a value\n" + usage},
      {"untrust nothing", {"--untrust-folder="}, 2, "--untrust-folder needs a folder\n" + usage},
      {"options after the folder", {"--trust-folder", "proj", "--no-tray"}, 2,
       "--trust-folder takes one folder at most, after the options\n" + usage},
      {"quit with a file", {"--quit", "a.html"}, 2, "--quit takes no further arguments: \"a.html\"\n" + usage},
      {"history of two files", {"--history", "a.html", "b.html"}, 2,
       "--history takes one file at most, after the options\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start(c.args);
    EXPECT_EQ(child->wait(), c.status);
    EXPECT_EQ(child->err(), c.err);
    // A rejected command line must leave no trace in the home folder. All rows share one home, so
    // a configuration folder created by one row would also fail the rows after it.
    EXPECT_FALSE(exists(configDir()));
  }
}

// Covers requests that cannot be met: opening a folder or a missing file, serving something that
// is not a page, and saving while the Backups folder is a symbolic link. In each case the user
// must be told the reason, and the file to be saved must stay as it was.
TEST_F(AppTest, MistakesAreExplainedNotServed) {
  writeFile(home_ / "site/index.html", "<html><body>i</body></html>");
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end. Four escaped bytes, 11 characters and the terminating zero of the literal make 16; the
  // served body is compared with the same 16 bytes.
  writeFile(home_ / "notes/noise.html", std::string("\x00\x01\xff\xfe not a page", 16));
  // The Backups folder moved to another disk and linked back.
  ASSERT_EQ(::mkdir((home_ / "elsewhere").c_str(), 0700), 0);
  // Makes the configuration folder exist, since symlink() cannot create missing parent folders.
  writeFile(configDir() + "/keep", "");
  ASSERT_EQ(::symlink((home_ / "elsewhere").c_str(), (configDir() + "/versions").c_str()), 0);
  auto primary = start({"--no-tray"});
  ASSERT_TRUE(waitForLog("Running without tray")) << primary->err();
  // Said once at start, in the log and in a notification.
  EXPECT_TRUE(waitForLog(" is a symbolic link, which Page Loom does not write through"));
  // Waiting for this first notice also settles the count. Each case below compares with the count
  // taken before it, and a late start-up notice would be mistaken for its own.
  ASSERT_TRUE(pageloom::testing::waitUntil([&] { return fakes_.calls("notify-send") == 1; }));
  EXPECT_THAT(fakes_.lastArgs("notify-send"), ::testing::Contains(HasSubstr("Backups (" + configDir() + "/versions) is a symbolic link")));

  // The same environment that start() sets, needed again because the terminal cases run script as
  // the program and so cannot go through start().
  const std::vector<std::string> env{"HOME=" + home_.path(), "XDG_CONFIG_HOME=", fakes_.pathEnv(),
                                     "PAGELOOM_RELEASE_INFO_URL="};
  struct Case {
    const char* name;
    std::string path;
    bool terminal;         // started from a terminal (under script(1), a real one)
    int status;
    std::string said;      // on the terminal, or in the notification
  };
  // Started from a file manager, the command ends with 0 and the reason appears as a notification.
  // Started from a terminal, it ends with 1 and prints the reason there. The terminal rows hold
  // just the beginning of the message, because they are checked as a substring; the others must
  // equal one whole notification argument.
  const Case cases[] = {
      {"a folder, from the file manager", home_ / "site", false, 0,
       home_ / "site" + " is a folder. Page Loom opens the pages in it: open one of its .html or .pageloom files (pageloom " +
           home_ / "site" + "/index.html), or trust the folder so that its pages open without prompts (pageloom "
           "--trust-folder " + home_ / "site" + ")."},
      {"a missing file, from the file manager", home_ / "nope.html", false, 0, home_ / "nope.html" + " does not exist."},
      {"a folder, from a terminal", home_ / "site", true, 1, "pageloom: " + home_ / "site" + " is a folder."},
      {"a missing file, from a terminal", home_ / "nope.html", true, 1,
       "pageloom: " + home_ / "nope.html" + " does not exist."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int notices = fakes_.calls("notify-send");
    std::unique_ptr<Child> child;
    if (c.terminal) {
      // script runs the command on a pseudo-terminal, so the program sees a real one. Its -e
      // option passes the command's exit status on, without which the status check would see that
      // of script itself; -q drops its banner lines, and /dev/null takes the recording.
      child = std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/script", "-qec", std::string(PAGELOOM_BINARY) + " '" + c.path + "'",
                                   "/dev/null"},
          env, out_.path());
    } else {
      child = start({c.path});
    }
    EXPECT_EQ(child->wait(), c.status);
    if (c.terminal) {
      EXPECT_THAT(child->out(), HasSubstr(c.said));
    } else {
      ASSERT_TRUE(pageloom::testing::waitUntil([&] { return fakes_.calls("notify-send") == notices + 1; }));
      EXPECT_THAT(fakes_.lastArgs("notify-send"), ::testing::Contains(c.said));
    }
  }
  EXPECT_EQ(fakes_.calls("xdg-open"), 0);  // no page opened for any of them

  // A save that must keep what is on disk first names the cause.
  auto opened = start({home_ / "notes/noise.html"});
  // The exit of this process shows that the file was handed over, not that it was opened. The
  // primary launches the browser, hence the separate wait for the open.
  EXPECT_EQ(opened->wait(), 0);
  ASSERT_TRUE(waitForOpens(1));
  const std::string url = openedURL();
  auto page = net::Fetch(url);
  ASSERT_TRUE(page.ok());
  // Not a page: served as it is, without a token, and the log says why.
  EXPECT_EQ(page->body, std::string("\x00\x01\xff\xfe not a page", 16));
  EXPECT_TRUE(waitForLog("Serving notes/noise.html without a save token: it has no <html> start tag"));
  writeFile(home_ / "notes/page.html", "<html><body>p</body></html>");
  auto second = start({home_ / "notes/page.html"});
  EXPECT_EQ(second->wait(), 0);
  ASSERT_TRUE(waitForOpens(2));
  auto served = net::Fetch(openedURL());
  ASSERT_TRUE(served.ok());
  // 15 is the length of pageloomtoken=" (13 letters, the equals sign and the quote), so this is
  // where the token's 43 characters start.
  const size_t at = served->body.find("pageloomtoken=\"") + 15;
  net::ClientOptions save;
  save.method = "POST";
  save.headers = {{"Sec-Fetch-Site", "same-origin"}, {"Content-Type", "text/html"}};
  save.body = "<html><body>saved</body></html>";
  auto saved = net::Fetch(url.substr(0, url.find('/', 7)) + "/_/save/" + served->body.substr(at, 43), save);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->status, 500);
  EXPECT_THAT(saved->body, HasSubstr("the Backups folder (or a folder in it) is a symbolic link, which Page Loom does "
                                     "not write through"));
  // The refusal has to come before anything is written: the page still holds its old text.
  EXPECT_EQ(readFile(home_ / "notes/page.html"), "<html><body>p</body></html>");
  primary->signal(SIGTERM);
  EXPECT_EQ(primary->wait(), 0);
}

// Version and help are answers and not errors: standard output, status 0, nothing on standard
// error and no configuration folder. --version is answered even when a file name follows it.
TEST_F(AppTest, VersionAndHelpAreResultsOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string outStart;
  };
  const Case cases[] = {
      {{"--version", "notes.html"}, "pageloom 1.7.0\n"},
      {{"-version"}, "pageloom 1.7.0\n"},
      {{"--help"}, "Usage: pageloom [options] [FILE]\nOptions:\n  --backups\n"},
      {{"-h"}, "Usage: pageloom [options] [FILE]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto child = start(c.args);
    EXPECT_EQ(child->wait(), 0);
    // Compares just the beginning, so the rest of the help text is left to the usage check in
    // BadStarts. Output shorter than expected makes the comparison fail and does not throw.
    EXPECT_EQ(child->out().substr(0, c.outStart.size()), c.outStart);
    EXPECT_EQ(child->err(), "");
    EXPECT_FALSE(exists(configDir()));
  }
}

// A small server in the test process plays the release endpoint and offers 1.7.1 to a binary that
// calls itself 1.7.0. The version comes without a prefix, and the log line adds the "v".
TEST_F(AppTest, UpdateCheckAsksTheEndpointFromTheEnvironment) {
  net::HttpServer releases([](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(R"({"latest":"1.7.1","url":"https://example.test/get"})");
  });
  auto ln = net::listenLoopback(0);
  ASSERT_TRUE(ln.ok());
  // Serve() blocks until the server is closed, so it gets its own thread. Keep the checks between
  // here and join() as EXPECT: an ASSERT would return early and destroy a thread that can still be
  // joined, which terminates the test program.
  std::thread serving([&] { (void)releases.Serve(ln->fd.get()); });
  const std::string base = "http://127.0.0.1:" + std::to_string(ln->port);

  auto newer = start({"--no-tray"}, "", base + "/release-info.json");
  EXPECT_TRUE(waitForLog(" Update available: v1.7.1 at https://example.test/get\n")) << newer->err();
  newer->signal(SIGTERM);
  EXPECT_EQ(newer->wait(), 0);

  // Close() has to come before join(), as it is what makes Serve() return.
  releases.Close();
  serving.join();
}

TEST_F(AppTest, UnwritableConfigDirectoryIsFatal) {
  // A plain file in place of the parent folder makes mkdir fail for every user. Removed write
  // permission would not stop root.
  writeFile(home_ / ".config", "not a folder");
  auto child = start({"--no-tray"});
  EXPECT_EQ(child->wait(), 1);
  EXPECT_THAT(child->err(), HasSubstr("[pageloom] Error creating config dir: mkdir " + home_ / ".config"));
  EXPECT_EQ(readFile(home_ / ".config"), "not a folder");
}

TEST_F(AppTest, CorruptConfigIsSetAsideAndStartContinues) {
  // The object lacks its closing brace, so the file cannot be parsed at all. The application must
  // move it out of the way and start regardless.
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
  // The migration message comes before "Starting up...", so the move happens ahead of everything
  // else the process reports.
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
  // With both folders present, the legacy one must be neither moved nor changed.
  EXPECT_EQ(readFile(home_ / ".pageloom/config.json"), "{}");
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(), 0);
}

// Follows one file through its life: opened, saved by its page, opened again, then served again
// after a restart. The URL must be the same each time, since an open tab or a bookmark holds on to
// it. A file outside the home folder is refused along the way.
TEST_F(AppTest, OpenedFilesAreServedAndSaveThemselves) {
  writeFile(home_ / "notes/My Notes #1.html", "<html><body>hi</body></html>");
  auto app = start({"--no-tray", home_ / "notes/My Notes #1.html"});
  ASSERT_TRUE(waitForOpens(1)) << app->err();
  const std::string url = openedURL();
  // The space becomes %20 and the number sign %23. Left as it is, the number sign would start a
  // fragment and the browser would ask for "My Notes " alone.
  EXPECT_THAT(url, MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/notes/My%20Notes%20%231\\.html"));
  auto page = net::Fetch(url);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("pageloomtoken=\""));
  const size_t at = page->body.find("pageloomtoken=\"") + 15;
  const std::string token = page->body.substr(at, 43);

  net::ClientOptions save;
  save.method = "POST";
  save.headers = {{"Sec-Fetch-Site", "same-origin"}, {"Content-Type", "text/html"}};
  save.body = "<html><body>saved</body></html>";
  const std::string origin = url.substr(0, url.find('/', 7));
  // The request names no file; the token alone tells the application which page to write.
  auto saved = net::Fetch(origin + "/_/save/" + token, save);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->body, "{\"ok\":true,\"msg\":\"Saved\",\"msgType\":\"success\"}");
  EXPECT_EQ(readFile(home_ / "notes/My Notes #1.html"), "<html><body>saved</body></html>");

  // Opened again through a second start: same site, same token.
  auto second = start({home_ / "notes/My Notes #1.html"});
  EXPECT_EQ(second->wait(), 0);
  ASSERT_TRUE(waitForOpens(2));
  EXPECT_EQ(openedURL(), url);
  EXPECT_TRUE(waitForLog("File already open, re-launching window: " + home_ / "notes/My Notes #1.html"));
  // The token has to survive a second open, otherwise a tab that is already showing the page could
  // no longer save.
  EXPECT_THAT(net::Fetch(url)->body, HasSubstr(token));

  // A file outside home is refused with a notification.
  TempDir outside;
  writeFile(outside / "x.html", "<html></html>");
  auto third = start({outside / "x.html"});
  EXPECT_EQ(third->wait(), 0);
  ASSERT_TRUE(waitForLog("Refusing file outside home: " + outside / "x.html"));
  ASSERT_TRUE(pageloom::testing::waitUntil([&] { return fakes_.calls("notify-send") > 0; }));
  // ElementsAre checks the complete argument list and its order: application name, title, body.
  EXPECT_THAT(fakes_.lastArgs("notify-send"),
              ::testing::ElementsAre("--app-name=Page Loom", "Page Loom can't open this file",
                                     "x.html is outside your home folder. Page Loom only opens files inside " +
                                         home_.path() + "."));

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
  EXPECT_FALSE(net::Fetch(url).ok());  // the port stopped listening
  EXPECT_FALSE(exists(configDir() + "/sock"));

  // After a restart the folder's port is the same.
  auto again = start({"--no-tray", home_ / "notes/My Notes #1.html"});
  // The third open of the test: the first start made one, the second start another, and the
  // refused file none.
  ASSERT_TRUE(waitForOpens(3)) << again->err();
  EXPECT_EQ(openedURL(), url);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(), 0);
}

// The first start creates the example page. The second must find the edited file and serve it, not
// write the example over it.
TEST_F(AppTest, ExampleOpensTheSameFileAndKeepsEdits) {
  auto first = start({"--no-tray", "--open-example"});
  ASSERT_TRUE(waitForOpens(1)) << first->err();
  EXPECT_THAT(openedURL(), HasSubstr("/pageloom/examples/welcome.pageloom"));
  const std::string example = home_ / "pageloom/examples/welcome.pageloom";
  EXPECT_THAT(readFile(example), HasSubstr("<title>Welcome to Page Loom</title>"));
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(), 0);

  writeFile(example, "<html><body>my edits</body></html>");
  auto second = start({"--no-tray", "--open-example"});
  ASSERT_TRUE(waitForOpens(2)) << second->err();
  EXPECT_THAT(net::Fetch(openedURL())->body, HasSubstr("my edits"));
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(), 0);
}

// Returns the 43 characters that follow the marker, or an empty string when the page carries no
// token, as with a file that has no <html> start tag.
std::string tokenIn(const std::string& page) {
  const size_t at = page.find("pageloomtoken=\"");
  return at == std::string::npos ? "" : page.substr(at + 15, 43);
}

// The header is what a browser sends for a request from a page of the same origin. Callers add a
// body and a content type where their request needs one.
net::ClientOptions sameOriginPost() {
  net::ClientOptions o;
  o.method = "POST";
  o.headers = {{"Sec-Fetch-Site", "same-origin"}};
  return o;
}

// The port of a URL the app opened.
int portOf(const std::string& url) { return std::stoi(url.substr(17, url.find('/', 17) - 17)); }

// The port stands for the site: two files with equal ports are served by one site. The test fixes
// which folder becomes the root of a site, depending on what is already open, what is trusted and
// which ports are remembered.
TEST_F(AppTest, RoutingToSites) {
  for (const char* f : {"a/x.html", "a/sub/y.html", "b/sub/y.html", "b/x.html", "top1.html", "top2.html",
                        "p/q/z.html", "p/w.html", "gone/r.html", "taken/t.html"}) {
    writeFile(home_ / f, "<html><body>x</body></html>");
  }
  // Trusted: p and p/q (nested), and "gone" with an identity it no longer has.
  // "taken" remembers a port that another program holds.
  const auto blocker = net::listenLoopback(0);
  // The socket stays open until the test ends, so the remembered port remains occupied while the
  // application tries to use it.
  ASSERT_TRUE(blocker.ok());
  // Written before the start, because the application reads its configuration at start-up.
  writeFile(configDir() + "/config.json",
            "{\"startOnLogin\": false, \"sitePorts\": {\"" + home_ / "taken" + "\": " +
                std::to_string(blocker->port) + "}, \"workspaceFolders\": [{\"path\": \"" + home_ / "p" +
                "\"}, {\"path\": \"" + home_ / "p/q" + "\"}, {\"path\": \"" + home_ / "gone" +
                "\", \"identity\": \"1:1\"}]}");
  auto app = start({"--no-tray"});
  ASSERT_TRUE(waitForLog("Running without tray")) << app->err();
  std::vector<int> ports;
  int opens = 0;
  // Hands one file to the running instance and returns the port it was opened on. The counter goes
  // up before each wait, so openedURL() is read after the new call; with a fixed number it could
  // return the URL of the previous file.
  const auto open = [&](const std::string& rel) {
    auto c = start({home_ / rel});
    EXPECT_EQ(c->wait(), 0);
    EXPECT_TRUE(waitForOpens(++opens)) << rel;
    return portOf(openedURL());
  };
  const int ax = open("a/x.html");
  EXPECT_EQ(open("a/sub/y.html"), ax);  // under a folder already opened: same site
  const int by = open("b/sub/y.html");
  EXPECT_NE(open("b/x.html"), by);  // the parent folder gets its own site
  // Files directly in the home folder do not share a site. The compiler may evaluate these two
  // calls in either order, which does no harm: each waits for its own open, and inequality is
  // symmetric.
  EXPECT_NE(open("top1.html"), open("top2.html"));
  // The inner folder's file is opened first on purpose: even then the site has to be that of the
  // outer trusted folder, so that the next file finds it.
  const int pq = open("p/q/z.html");
  EXPECT_EQ(open("p/w.html"), pq);  // the outer trusted folder serves both
  EXPECT_TRUE(waitForLog("Trusted folder " + home_ / "gone" + " failed its identity check"));
  // A failed identity check costs the folder its trust but does not stop its files from being
  // opened on request.
  open("gone/r.html");
  EXPECT_TRUE(waitForLog("Site started for " + home_ / "gone" + " on "));
  const int t = open("taken/t.html");
  EXPECT_NE(t, blocker->port);
  EXPECT_TRUE(waitForLog("Remembered port " + std::to_string(blocker->port) + " for " + home_ / "taken" +
                         " is taken, picking another"));
  app->signal(SIGTERM);
  ASSERT_EQ(app->wait(), 0);
  // Read after the process has ended, so no later write can change it. The entry of "taken" must
  // hold the newly picked port in place of the occupied one.
  const std::string cfg = readFile(configDir() + "/config.json");
  EXPECT_THAT(cfg, HasSubstr("\"" + home_ / "taken" + "\": " + std::to_string(t)));
  EXPECT_THAT(cfg, HasSubstr("\"" + home_ / "p" + "\": " + std::to_string(pq)));
  EXPECT_THAT(cfg, Not(HasSubstr("\"" + home_.path() + "\":")));  // home itself is never remembered
}


// On a fresh login the browser is not running: xdg-open starts it in the
// background and exits, and the browser lives on with xdg-open's standard
// streams. Page Loom carries on, hands files over and stops as usual.
TEST_F(AppTest, ABrowserLeftRunningByTheLauncherHoldsUpNothing) {
  // Set before the first start, so that the first launch already leaves a process behind.
  fakes_.leaveChild("xdg-open");
  writeFile(home_ / "notes/a.html", "<html><body>a</body></html>");
  writeFile(home_ / "notes/b.html", "<html><body>b</body></html>");
  auto primary = start({"--no-tray", home_ / "notes/a.html"});
  ASSERT_TRUE(waitForLog("Running without tray, waiting for signal...")) << primary->err();
  // The newline shows that the process id has been written in full before children() reads the
  // file.
  ASSERT_TRUE(waitForContent(fakes_.dir() + "/xdg-open.children", "\n"));
  const std::string url = openedURL();
  ASSERT_EQ(fakes_.children("xdg-open").size(), 1u);
  const pid_t browser = fakes_.children("xdg-open")[0];

  // The browser got /dev/null and a pipe that Page Loom no longer reads:
  // no lock, socket, log or listener of ours.
  const auto fds = openDescriptors(browser);
  // Exactly the three standard streams are expected. The lambda builds the list of descriptors for
  // the failure message and runs only if the check fails.
  ASSERT_EQ(fds.size(), 3u) << [&] {
    std::string all;
    for (const auto& [fd, target] : fds) all += std::to_string(fd) + " -> " + target + "\n";
    return all;
  }();
  EXPECT_EQ(fds.at(0), "/dev/null");
  EXPECT_EQ(fds.at(1), "/dev/null");
  // ...once xdg-open has exited and the launch is over.
  const auto holdsIt = [&] {
    for (const auto& [fd, target] : openDescriptors(primary->pid())) {
      if (target == fds.at(2)) return true;
    }
    return false;
  };
  // Polled, because the primary closes its end some time after xdg-open has exited.
  EXPECT_TRUE(pageloom::testing::waitUntil([&] { return !holdsIt(); }));

  auto second = start({home_ / "notes/b.html"});
  EXPECT_EQ(second->wait(), 0);
  EXPECT_TRUE(waitForLog("Received file from another instance: " + home_ / "notes/b.html"));
  ASSERT_TRUE(waitForOpens(2));

  primary->signal(SIGTERM);
  EXPECT_EQ(primary->wait(), 0);
  // Signal 0 delivers nothing and just checks that the process exists: the browser must outlive
  // the application.
  EXPECT_EQ(::kill(browser, 0), 0) << "the browser is not ours to end";
  EXPECT_FALSE(exists(configDir() + "/lock"));

  // A new start at once: the lock is free, and the folder keeps its port.
  auto again = start({"--no-tray", home_ / "notes/a.html"});
  ASSERT_TRUE(waitForOpens(3)) << again->err();
  EXPECT_EQ(openedURL(), url);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(), 0);
}

// The generic xdg-open runs the browser in the foreground, so it does not
// come back while the browser runs. Nothing waits for it: start-up
// completes, files are handed over, and a signal ends the process at once,
// leaving the launcher (and its browser) running.
TEST_F(AppTest, ALauncherThatStaysHoldsUpNothing) {
  // Replaces the installed fake with a script that stays. It notes the call and its own process
  // id, and exec turns that same process into sleep, so the recorded id is the one that keeps
  // running.
  writeFile(fakes_.dir() + "/xdg-open",
            "#!/bin/sh\necho x >> \"$(dirname \"$0\")/xdg-open.calls\"\n"
            "echo $$ >> \"$(dirname \"$0\")/xdg-open.children\"\nexec sleep 600\n");
  ::chmod((fakes_.dir() + "/xdg-open").c_str(), 0755);
  fakes_.leaveChild("xdg-open");  // only for the clean-up of the pids it records
  writeFile(home_ / "notes/a.html", "<html><body>a</body></html>");
  writeFile(home_ / "notes/b.html", "<html><body>b</body></html>");
  auto app = start({"--no-tray", home_ / "notes/a.html"});
  ASSERT_TRUE(waitForLog("Running without tray, waiting for signal...")) << app->err();
  auto second = start({home_ / "notes/b.html"});
  EXPECT_EQ(second->wait(), 0);
  // The second page must be opened while the first launcher is still running.
  EXPECT_TRUE(waitForOpens(2));

  app->signal(SIGINT);
  EXPECT_EQ(app->wait(), 0);
  const std::string log = readFile(logPath());
  EXPECT_THAT(log, HasSubstr(" Shutting down...\n"));
  // A launcher that has not returned by shutdown must not be reported as a failed open.
  EXPECT_THAT(log, Not(HasSubstr("Error opening browser")));
  ASSERT_EQ(fakes_.children("xdg-open").size(), 2u);
  for (pid_t pid : fakes_.children("xdg-open")) EXPECT_EQ(::kill(pid, 0), 0) << "not ours to end";
  EXPECT_FALSE(exists(configDir() + "/sock"));
  EXPECT_FALSE(exists(configDir() + "/lock"));
}

// A page opened in the running application: its origin and token.
struct OpenedPage {
  std::string origin, token;
};

// Fills the file system of `dir` up with one file; false when it could not.
bool fillUp(const std::string& dir) {
  // A fixed file name lets the tests make room again by deleting ballast, and O_TRUNC lets a later
  // call start over.
  const int fd = ::open((dir + "/ballast").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string chunk(4096, 'x');
  // A partial write counts as progress; the next call then fails and sets errno. It is read before
  // close(), which may change it, and any reason other than a full disk makes the function return
  // false.
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

// The version store on a disk that fills up (a 1 MiB tmpfs): what a save
// would replace is never lost, and the page is told why nothing happened.
TEST_F(AppTest, AFullVersionStoreLosesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the version store needs root";
  const std::string store = configDir() + "/versions";
  ASSERT_EQ(::system(("mkdir -p '" + store + "'").c_str()), 0);
  // The mount covers the folder created just before, so the application writes its versions into
  // the small file system without noticing.
  if (::mount("tmpfs", store.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Unmounts on each way out of the test, including a failed ASSERT. It is declared after the
  // mount has succeeded, so a skipped test unmounts nothing, and it runs before the fixture
  // removes the home folder around the mount point. MNT_DETACH works even while the folder is in
  // use.
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{store};
  writeFile(home_ / "notes/a.html", "<html><body>a original</body></html>");
  writeFile(home_ / "notes/b.html", "<html><body>b original</body></html>");
  ASSERT_TRUE(fillUp(store));

  auto app = start({"--no-tray"});
  ASSERT_TRUE(waitForLog("Running without tray")) << app->err();
  int opened = 0;
  // Opens a page and collects what a later save needs. Fetching the page matters as well: showing
  // it is the moment at which its original is put into Backups, if there is room.
  const auto open = [&](const std::string& rel) {
    EXPECT_EQ(start({home_ / rel})->wait(), 0);
    EXPECT_TRUE(waitForOpens(++opened));
    const std::string url = openedURL();
    const std::string page = net::Fetch(url)->body;
    const size_t at = page.find("pageloomtoken=\"") + 15;
    return OpenedPage{url.substr(0, url.find('/', 7)), page.substr(at, 43)};
  };
  const auto save = [&](const OpenedPage& p, const std::string& body) {
    net::ClientOptions o;
    o.method = "POST";
    o.headers = {{"Sec-Fetch-Site", "same-origin"}, {"Content-Type", "text/html"}};
    o.body = body;
    return *net::Fetch(p.origin + "/_/save/" + p.token, o);
  };

  // Opened while the store is full: its original has no version, so its
  // first save is refused and the original stays.
  const OpenedPage b = open("notes/b.html");
  auto refused = save(b, "<html><body>b new</body></html>");
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.body, HasSubstr("\"ok\":false"));
  EXPECT_THAT(refused.body, HasSubstr("Not saved: b.html as it is on disk could not be kept in Backups first (the "
                                      "disk is full)"));
  // The refusal protects the original, of which no copy exists in Backups.
  EXPECT_EQ(readFile(home_ / "notes/b.html"), "<html><body>b original</body></html>");

  // With room, a page's original is kept when it is first shown.
  ASSERT_EQ(::unlink((store + "/ballast").c_str()), 0);
  const OpenedPage a = open("notes/a.html");
  EXPECT_EQ(save(a, "<html><body>a 1</body></html>").status, 200);

  // Full again, and the page edited by another program: that edit exists
  // nowhere else, so the save is refused and the edit stays.
  ASSERT_TRUE(fillUp(store));
  writeFile(home_ / "notes/a.html", "<html><body>a edited outside</body></html>");
  refused = save(a, "<html><body>a 2</body></html>");
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.body, HasSubstr("(the disk is full)"));
  EXPECT_EQ(readFile(home_ / "notes/a.html"), "<html><body>a edited outside</body></html>");

  // With room the save goes through, the outside edit kept first.
  ASSERT_EQ(::unlink((store + "/ballast").c_str()), 0);
  auto saved = save(a, "<html><body>a 3</body></html>");
  EXPECT_EQ(saved.status, 200);
  EXPECT_THAT(saved.body, HasSubstr("had been changed outside this tab"));

  // Full once more: what the save replaces is in Backups already, so the
  // save goes through, and says that no version of it was kept.
  ASSERT_TRUE(fillUp(store));
  // The save of "a 3" had room and was kept as a version, so replacing it loses nothing. That is
  // the difference from the refused save of "a 2", where the text on disk had no copy.
  saved = save(a, "<html><body>a 4</body></html>");
  EXPECT_EQ(saved.status, 200);
  EXPECT_THAT(saved.body, HasSubstr("No version of this save could be kept in Backups (the disk is full)"));
  EXPECT_THAT(saved.body, HasSubstr("\"msgType\":\"warning\""));
  EXPECT_EQ(readFile(home_ / "notes/a.html"), "<html><body>a 4</body></html>");

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
}

// A start that fails shows why on the desktop as well, and in the log.
TEST_F(AppTest, AFailedStartIsShownAndLogged) {
  // A folder with the name of the configuration file makes reading fail even for root.
  ASSERT_EQ(::system(("mkdir -p '" + configDir() + "/config.json'").c_str()), 0);  // unreadable as a file
  auto app = start({"--no-tray"});
  EXPECT_EQ(app->wait(), 1);
  EXPECT_THAT(app->err(), HasSubstr("[pageloom] Error loading config: "));
  // Checked without waiting: the notification has to be out by the time the failed process has
  // ended.
  ASSERT_EQ(fakes_.calls("notify-send"), 1);
  const auto args = fakes_.lastArgs("notify-send");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1], "Page Loom could not start");
  EXPECT_THAT(args[2], StartsWith("Error loading config: "));
  EXPECT_THAT(readFile(logPath()), HasSubstr(" Error loading config: "));
}

// The stylesheet lies outside the folder of the opened page, so reading it raises a question to
// the user, and the request stays open until it is answered. A shutdown has to cut both short.
TEST_F(AppTest, ShutdownWhileAReadWaitsForAPrompt) {
  writeFile(home_ / "site/index.html", "<html><body>x</body></html>");
  writeFile(home_ / "sib/style.css", "p{}");
  // A dialog that nobody answers.
  writeFile(fakes_.dir() + "/zenity", "#!/bin/sh\necho x >> \"$(dirname \"$0\")/zenity.calls\"\nexec sleep 60\n");
  ::chmod((fakes_.dir() + "/zenity").c_str(), 0755);
  auto app = start({"--no-tray", home_ / "site/index.html"});
  ASSERT_TRUE(waitForOpens(1)) << app->err();
  const std::string origin = openedURL().substr(0, openedURL().find('/', 7));
  std::optional<util::Result<net::ClientResponse>> parked;
  // The fetch blocks while the dialog is up and so needs its own thread. It alone writes the
  // result, which the test reads after join().
  std::thread reader([&] { parked = net::Fetch(origin + "/sib/style.css"); });
  // The signal must arrive while the request is parked; sent earlier, it would test an ordinary
  // shutdown.
  ASSERT_TRUE(pageloom::testing::waitUntil([&] { return fakes_.calls("zenity") > 0; }));
  ASSERT_EQ(fakes_.calls("zenity"), 1);

  // The app ends without waiting for the dialog (up for a minute) or the
  // parked read: wait() gives up after half of that.
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
  reader.join();
  ASSERT_TRUE(parked.has_value());
  if (parked->ok()) {  // refused, or the connection closed
    EXPECT_EQ((*parked)->status, 403);
  }
  EXPECT_FALSE(net::Fetch(origin + "/site/index.html").ok());
  EXPECT_FALSE(exists(configDir() + "/sock"));
  EXPECT_FALSE(exists(configDir() + "/lock"));
}

// A port remembered for a folder stays occupied by the application even before a file of that
// folder is opened, so an old tab gets an explanation at its address. Opening the file has to free
// the port and serve the page there.
TEST_F(AppTest, HeldPortsAnswerWithTheRecoveryPage) {
  writeFile(home_ / "notes/a.html", "<html><body>a</body></html>");
  auto first = start({"--no-tray", home_ / "notes/a.html"});
  ASSERT_TRUE(waitForOpens(1)) << first->err();
  const std::string url = openedURL();
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(), 0);

  auto second = start({"--no-tray"});
  // The first run had no remembered ports, so this line can only come from the second one.
  ASSERT_TRUE(waitForLog("Holding remembered port ")) << second->err();
  auto held = net::Fetch(url);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->status, 404);
  // The same address will show the real page later, so the browser must not store this answer.
  EXPECT_EQ(held->header("Cache-Control"), "no-store");
  EXPECT_EQ(held->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(held->body, HasSubstr("<h1>Nothing is open at this address</h1>"));
  net::ClientOptions otherHost;
  // The check of the Host header applies to held ports too: a request under a foreign name gets
  // neither the page nor the explanation.
  otherHost.headers = {{"Host", "example.com"}};
  auto refused = net::Fetch(url, otherHost);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "Forbidden\n");

  // Opening the file again releases the port and serves it at the same address.
  auto open = start({home_ / "notes/a.html"});
  EXPECT_EQ(open->wait(), 0);
  ASSERT_TRUE(waitForOpens(2));
  EXPECT_EQ(openedURL(), url);
  EXPECT_EQ(net::Fetch(url)->status, 200);
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(), 0);
}

TEST_F(AppTest, PagesAskToTrustTheirFolder) {
  writeFile(home_ / "proj/site.html", "<html><body>p</body></html>");
  writeFile(home_ / "Documents/doc.html", "<html><body>d</body></html>");
  // The fake dialog ends at once with status 0, which is how zenity reports that the user agreed.
  fakes_.install("zenity", 0);
  auto app = start({"--no-tray", home_ / "proj/site.html"});
  ASSERT_TRUE(waitForOpens(1)) << app->err();
  const std::string url = openedURL();
  const std::string origin = url.substr(0, url.find('/', 7));
  const std::string token = tokenIn(net::Fetch(url)->body);
  auto trusted = net::Fetch(origin + "/_/workspace-request/" + token, sameOriginPost());
  ASSERT_TRUE(trusted.ok());
  EXPECT_EQ(trusted->body, "{\"ok\":true}");
  const auto args = fakes_.lastArgs("zenity");
  // Guards the indexed accesses below, which would read past the end of a shorter list.
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(args[3], "--text=" + home_ / "proj/site.html" + " wants to trust its folder:\n\n" + home_ / "proj" +
                         "\n\nEvery Page Loom file in that folder becomes editable without asking, including files "
                         "added later, and any file in it will be able to change any other. Only allow this for a "
                         "folder you control completely.");
  EXPECT_EQ(args[4], "--ok-label=Trust Folder");
  EXPECT_TRUE(waitForLog("Trusted folder added: " + home_ / "proj"));
  EXPECT_THAT(readFile(configDir() + "/config.json"), HasSubstr("\"path\": \"" + home_ / "proj" + "\""));
  // The site of the opened file became the trusted folder's site: same port.
  EXPECT_EQ(net::Fetch(url)->status, 200);

  // A personal folder is refused without a dialog.
  auto docs = start({home_ / "Documents/doc.html"});
  EXPECT_EQ(docs->wait(), 0);
  ASSERT_TRUE(waitForOpens(2));
  const std::string docURL = openedURL();
  const std::string docOrigin = docURL.substr(0, docURL.find('/', 7));
  // The count already includes the dialog for proj, so the test compares before and after. An
  // unchanged number shows that the refusal came without asking.
  const int dialogs = fakes_.calls("zenity");
  auto refused = net::Fetch(docOrigin + "/_/workspace-request/" + tokenIn(net::Fetch(docURL)->body), sameOriginPost());
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->body, "{\"ok\":false,\"error\":\"denied\"}");
  EXPECT_EQ(fakes_.calls("zenity"), dialogs);
  ASSERT_TRUE(pageloom::testing::waitUntil([&] { return fakes_.calls("notify-send") > 0; }));
  ASSERT_FALSE(fakes_.lastArgs("notify-send").empty());
  EXPECT_THAT(fakes_.lastArgs("notify-send").back(), HasSubstr(" was not trusted.\n\nA page requested it"));
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
}

// Tabs tell new events from old ones by their number, so a restarted process must not reuse
// numbers, even after a kill that gave it no chance to save anything. Each round starts the
// application, relays three edits and kills it.
TEST_F(AppTest, LiveSyncNumbersKeepRisingAcrossACrash) {
  writeFile(home_ / "notes/live.html", "<html><body>live</body></html>");
  int64_t last = 0;
  std::string url;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto app = start({"--no-tray", home_ / "notes/live.html"});
    ASSERT_TRUE(waitForOpens(round + 1)) << app->err();
    url = openedURL();
    ASSERT_TRUE(net::Fetch(url).ok());
    const int port = std::stoi(url.substr(17, url.find('/', 17) - 17));
    // From the second round on, the stream is opened like a reconnecting tab, with the last number
    // it saw.
    const std::string resume = round == 0 ? "" : "Last-Event-ID: " + std::to_string(last) + "\r\n";
    net::EventStream tab(port, "/_/live-sync/stream?page-url=" + url, resume);
    ASSERT_EQ(tab.status, 200);
    const std::string cursor = tab.next();
    // A new process knows nothing of the frames before: a resuming tab reloads.
    if (round > 0) {
      EXPECT_THAT(cursor, HasSubstr(",\"resync\":true}"));
    }
    net::ClientOptions relay;
    relay.method = "POST";
    relay.headers = {{"Sec-Fetch-Site", "same-origin"}, {"Page-URL", url}};
    relay.body = R"({"html":"<p>edit</p>","sender":"tab"})";
    for (int i = 0; i < 3; ++i) {
      auto r = net::Fetch(url.substr(0, url.find('/', 7)) + "/_/live-sync/save", relay);
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(r->status, 200) << r->body;
      const std::string ev = tab.next();
      // An event starts with "id: ", four characters, and stoll stops at the first character that
      // is not a digit: "id: 57" and a line break give 57.
      const int64_t id = std::stoll(ev.substr(4));
      EXPECT_GT(id, last);
      last = id;
    }
    // SIGKILL cannot be handled, so lock and socket stay behind and the next round has to start in
    // spite of them. The expected status is 128 + 9 = 137.
    app->signal(SIGKILL);
    EXPECT_EQ(app->wait(), 128 + SIGKILL);
  }
  EXPECT_TRUE(exists(configDir() + "/versions/.livesync-seq"));
}

// A stray temporary file of an interrupted save or version write.
bool isStray(const std::string& name) {
  // rfind with position 0 looks at the start of the name alone, so this is a prefix test.
  return name.rfind(".pageloom-save-", 0) == 0 || name.rfind(".pageloom-ver-", 0) == 0;
}

// Gives an empty list when the folder does not exist or the path is a plain file. Callers rely on
// this when they descend into each entry of the versions folder.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// The application is killed at random moments while a page saves, restores
// its versions, relays edits and is edited by another program. After every
// kill the page holds one of the documents that were ever written whole,
// every version is whole, meta.json reads, and the next start leaves no
// temporary file behind; live-sync numbers keep rising.
// PAGELOOM_CRASH_ROUNDS sets the number of kills (40 by default).
TEST_F(AppTest, NothingIsLostWhenKilledDuringSaves) {
  const char* roundsEnv = std::getenv("PAGELOOM_CRASH_ROUNDS");
  // A value that does not start with a number counts as 0, and the loop then runs no rounds.
  const int rounds = roundsEnv != nullptr ? std::atoi(roundsEnv) : 40;
  const std::string page = home_ / "notes/crash.html";
  // The tag is repeated on every line, so a truncated text or a mixture of two documents equals
  // none of the recorded ones. The size is a minimum: the last line may go beyond it, and the
  // closing tags come on top.
  const auto document = [](const std::string& tag, size_t size) {
    std::string d = "<!DOCTYPE html>\n<html><body><h1>" + tag + "</h1>\n";
    while (d.size() < size) d += "<p>" + tag + " and a line of notes to make the page longer.</p>\n";
    return d + "</body></html>\n";
  };
  // Guards the set, which the user thread fills while the main thread later searches it.
  std::mutex mu;
  std::set<std::string> written;  // every document that may have reached the disk
  // Called before a document is sent or written. The other way round, a kill in between could
  // leave a text on disk that the set does not know.
  const auto remember = [&](const std::string& d) {
    std::lock_guard lock(mu);
    written.insert(d);
  };
  remember(document("start", 20000));
  writeFile(page, document("start", 20000));
  // The fixed seed repeats the sequence of delays from run to run, though not the exact point at
  // which a kill hits.
  std::mt19937 rng(20261215);
  int64_t lastSeq = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto app = start({"--no-tray", page});
    ASSERT_TRUE(waitForOpens(round + 1)) << app->err();
    const std::string url = openedURL();
    const std::string origin = url.substr(0, url.find('/', 7));
    // The start-up sweep ran before the site served anything.
    for (const auto& n : entriesOf(home_ / "notes")) EXPECT_FALSE(isStray(n)) << n;
    for (const auto& h : entriesOf(configDir() + "/versions")) {
      for (const auto& n : entriesOf(configDir() + "/versions/" + h)) EXPECT_FALSE(isStray(n)) << h << "/" << n;
    }
    auto served = net::Fetch(url);
    ASSERT_TRUE(served.ok() && served->status == 200);
    const std::string token = tokenIn(served->body);
    {
      // The inner block closes this stream before the writing starts, so the kill does not meet an
      // open tab.
      net::EventStream tab(portOf(url), "/_/live-sync/stream?page-url=" + url);
      ASSERT_EQ(tab.status, 200);
      tab.next();
      net::ClientOptions relay = sameOriginPost();
      relay.headers.push_back({"Page-URL", url});
      relay.body = R"({"html":"<p>edit</p>","sender":"crash"})";
      auto r = net::Fetch(origin + "/_/live-sync/save", relay);
      ASSERT_TRUE(r.ok() && r->status == 200);
      const std::string ev = tab.next();
      ASSERT_THAT(ev, StartsWith("id: "));
      const int64_t seq = std::stoll(ev.substr(4));
      EXPECT_GT(seq, lastSeq);
      lastSeq = seq;
    }

    std::atomic<bool> stop{false};
    // Plays the user and a second program at once. Of every eight steps, six save, one replaces
    // the file from outside and one restores a version. The answers to saves and restores are
    // ignored, since the kill may cut off any of them.
    std::thread user([&, round] {
      for (int i = 0; !stop; ++i) {
        const std::string tag = "round " + std::to_string(round) + " step " + std::to_string(i);
        switch (i % 8) {
          case 5: {  // another program replaces the file
            // The sizes vary so that the kill meets writes of different length: step 5 gives 15000
            // + 2 * 20000 = 55000 bytes, step 13 gives 35000.
            const std::string d = document(tag + " outside", 15000 + (i % 3) * 20000);
            remember(d);
            // Written beside the page and then renamed over it, so the outside edit itself appears
            // whole or not at all. A partial page can then not be the work of the test.
            writeFile(page + ".edit", d);
            ::rename((page + ".edit").c_str(), page.c_str());
            break;
          }
          case 7: {  // a restore of the second newest version
            auto list = net::Fetch(origin + "/_/versions/" + token);
            // The break leaves the switch, not the loop: the thread goes on until stop is set,
            // even when the application is already gone.
            if (!list.ok() || list->status != 200) break;
            std::smatch m;
            std::string body = list->body;
            std::vector<std::string> names;
            static const std::regex kName("\"name\":\"([^\"]+)\"");
            for (auto it = std::sregex_iterator(body.begin(), body.end(), kName); it != std::sregex_iterator(); ++it) {
              names.push_back((*it)[1]);
            }
            // Restoring brings back a text that was recorded when it was first written, so nothing
            // has to be added to the set.
            if (names.size() > 1) (void)net::Fetch(origin + "/_/restore/" + token + "/" + names[1], sameOriginPost());
            break;
          }
          default: {
            // The sizes run through 10000, 40000, 70000 and 100000 bytes, plus the end of the
            // document.
            const std::string d = document(tag, 10000 + (i % 4) * 30000);
            remember(d);
            net::ClientOptions save = sameOriginPost();
            save.headers.push_back({"Content-Type", "text/html"});
            save.body = d;
            (void)net::Fetch(origin + "/_/save/" + token, save);
          }
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 250)(rng)));
    // The kill comes before stop is set, so that it falls while requests are still being made.
    // Only after join() is the page no longer written by anyone and can be examined.
    app->signal(SIGKILL);
    EXPECT_EQ(app->wait(), 128 + SIGKILL);
    stop = true;
    user.join();

    std::lock_guard lock(mu);
    const std::string now = readFile(page);
    EXPECT_TRUE(written.count(now) == 1) << "the page is not a document ever written (" << now.size() << " bytes)";
    for (const auto& h : entriesOf(configDir() + "/versions")) {
      const std::string folder = configDir() + "/versions/" + h;
      struct stat st {};
      // The versions folder holds plain files too, such as the live-sync number, which have no
      // meta.json.
      if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      simdjson::dom::parser parser;
      simdjson::dom::element meta;
      EXPECT_EQ(parser.load(folder + "/meta.json").get(meta), simdjson::SUCCESS) << h;
      for (const auto& n : entriesOf(folder)) {
        // Temporary files are allowed at this point, as the kill may have interrupted a write. The
        // next round checks that the start has removed them.
        if (n == "meta.json" || n == "reasons" || isStray(n)) continue;
        EXPECT_TRUE(written.count(readFile(folder + "/" + n)) == 1) << "version " << h << "/" << n << " is not whole";
      }
    }
    // Stops at the first round that fails, so later rounds do not add failures on top of a damaged
    // state.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace pageloom::app
