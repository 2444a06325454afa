// The menu's actions as commands of the real pageloom binary, sent by a
// second start (or by hand) to a running one, with a temporary HOME and fake
// zenity, xdg-open and notify-send first on PATH.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "platform/single_instance.h"
#include "util/testing.h"

using namespace std::string_literals;

namespace pageloom::app {
namespace {

using namespace std::chrono_literals;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using pageloom::testing::Child;
using pageloom::testing::FakePrograms;
using pageloom::testing::TempDir;
using pageloom::testing::exists;
using pageloom::testing::readFile;
using pageloom::testing::waitForContent;
using pageloom::testing::writeFile;

// The last line of what a command line wrote, without its line feed: a
// second start first says that it starts and finds Page Loom running.
std::string lastLine(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // For "a\nb" this gives "b". Without a line feed rfind gives npos, and npos + 1 wraps round to
  // 0, so the whole text is returned.
  return text.substr(text.rfind('\n') + 1);
}

// Whether the child has exited, without reaping it.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the exit status in place for Child::wait() to collect later. With WNOHANG,
  // waitid also returns 0 while the child still runs; si_pid then stays 0, which is why it is
  // compared as well.
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// What a client of any kind may do: connect to `sock`, send `data`, end its
// writing side and read everything the other end sends (banner included).
std::string exchange(const std::string& sock, const std::string& data) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies one byte less than the field holds; the address was zeroed, so the path ends in a NUL
  // at any length.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  std::string got;
  // When the connection fails, the result is an empty string, which no caller that expects the
  // banner will accept.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!::write(fd, data.data(), data.size());
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    // Reads until the primary closes its end. The shutdown above has to come first: it marks the
    // end of the command, and without it both sides could wait for each other.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// Each test gets a fresh home folder and fresh fakes, and runs the real binary as separate
// processes. What happened is seen from outside only: exit status, output, the log, the
// configuration file and the calls that the fake programs recorded.
class ControlTest : public ::testing::Test {
 protected:
  ControlTest() {
    fakes_.install("xdg-open");
    fakes_.install("notify-send");
    fakes_.install("zenity", 0, home_ / "proj" + "\n");  // the picker picks proj; questions are confirmed
    // Documents stands for the personal folders, which take a confirmation, and Music for a folder
    // that is never trusted; proj and notes are plain project folders.
    for (const char* d : {"proj", "notes", "Documents", "Music"}) writeFile(home_ / (d + "/index.html"s), "<p>x</p>");
  }
  // Starts the binary and returns at once, for a process that is to stay; run() is the one that
  // waits for the end.
  std::unique_ptr<Child> start(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), PAGELOOM_BINARY);
    return std::make_unique<Child>(args, env(), out_.path(), cwd);
  }
  std::vector<std::string> env() const {
    // HOME has to stay first: CommandsStartPageLoomWhenNoneRuns replaces element 0 to move to
    // another home.
    return {"HOME=" + home_.path(), "XDG_CONFIG_HOME=", fakes_.pathEnv(), "PAGELOOM_RELEASE_INFO_URL="};
  }
  struct Ran {
    int status;
    std::string out;
    std::string err;
  };
  // One command line, run to its end.
  Ran run(std::vector<std::string> args, const std::string& cwd = "") {
    auto c = start(std::move(args), cwd);
    const int status = c->wait(30);
    return {status, c->out(), c->err()};
  }
  // Returns once the log says that Page Loom is waiting, so that the next command line finds a
  // primary and does not become one itself. EXPECT is used because ASSERT works only in functions
  // that return void.
  std::unique_ptr<Child> startPrimary() {
    auto p = start({"--no-tray"});
    EXPECT_TRUE(waitForLog("Running without tray, waiting for signal...")) << p->err();
    return p;
  }
  std::string configDir() const { return home_ / ".config/pageloom"; }
  std::string log() const { return readFile(configDir() + "/pageloom.log"); }
  std::string config() const { return readFile(configDir() + "/config.json"); }
  bool waitForLog(const std::string& needle) { return waitForContent(configDir() + "/pageloom.log", needle); }
  bool waitForCalls(const std::string& name, int n) {
    // Polls for at least 10 seconds (1000 times 10 ms) before it gives up. Needed wherever a
    // program is launched by a background task, whose call may come after the command's answer.
    for (int i = 0; i < 1000 && fakes_.calls(name) < n; ++i) std::this_thread::sleep_for(10ms);
    return fakes_.calls(name) >= n;
  }
  std::string autostart() const { return home_ / ".config/autostart/pageloom.desktop"; }

  // The primary is a local variable of each test, so it is destroyed before these folders and
  // fakes are.
  TempDir home_;
  TempDir out_;
  FakePrograms fakes_;
};

TEST_F(ControlTest, ExampleBackupsStatusAndQuitAsFromTheMenu) {
  auto primary = startPrimary();

  auto example = run({"--open-example"});
  EXPECT_EQ(example.status, 0) << example.err;
  EXPECT_EQ(example.out, "Opening the example page\n");
  // The notice that another instance runs goes to standard error, so standard output holds the
  // answer alone and can be compared whole.
  EXPECT_THAT(example.err, HasSubstr("[pageloom] Another instance running, sending --open-example...\n"));
  ASSERT_TRUE(waitForCalls("xdg-open", 1));
  EXPECT_THAT(fakes_.lastArgs("xdg-open")[0], ::testing::EndsWith("/pageloom/examples/welcome.pageloom"));
  EXPECT_TRUE(exists(home_ / "pageloom/examples/welcome.pageloom"));
  EXPECT_THAT(log(), HasSubstr(" Received command from another instance: --open-example\n"));
  EXPECT_THAT(log(), HasSubstr(" Serving welcome.pageloom at http://127.0.0.1:"));

  auto backups = run({"--backups"});
  EXPECT_EQ(backups.status, 0) << backups.err;
  EXPECT_EQ(backups.out, "Opening the backups folder " + configDir() + "/versions\n");
  // The answer is sent without waiting for the file manager, so the second call has to be waited
  // for. The count includes the one for the example page.
  ASSERT_TRUE(waitForCalls("xdg-open", 2));
  EXPECT_THAT(fakes_.lastArgs("xdg-open"), ElementsAre(configDir() + "/versions"));

  auto status = run({"--status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, StartsWith("Page Loom 1.7.0 is running (process " + std::to_string(primary->pid()) +
                                     ") without a tray icon: started with --no-tray.\nSites:\n"));

  // --quit answers once the primary has exited, not before.
  auto quit = run({"--quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(quit.out, "Page Loom has quit\n");
  // Asked at once and without polling: had --quit returned too early, the primary could still be
  // running here. It must come before wait(), which collects the child.
  EXPECT_TRUE(hasExited(primary->pid()));
  EXPECT_EQ(primary->wait(), 0);
  const std::string done = log();
  EXPECT_THAT(done, HasSubstr(" Received command from another instance: --quit\n"));
  size_t shuttingDown = 0;
  // Counts the matches; moving on by one byte after each keeps the search from finding the same
  // one again. One line means that the command led to a single shutdown.
  for (size_t at = 0; (at = done.find(" Shutting down...\n", at)) != std::string::npos; ++at) ++shuttingDown;
  EXPECT_EQ(shuttingDown, 1u);
  // A socket or lock left behind would be in the way of the checks below, which take a missing
  // lock as the sign that nothing was started.
  EXPECT_FALSE(exists(configDir() + "/sock"));
  EXPECT_FALSE(exists(configDir() + "/lock"));

  // Nothing runs now: the two that only ask say so and start nothing.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"quit", {"--quit"}, "", "Page Loom is not running\n"},
      {"status", {"--status"}, "Page Loom is not running\n", ""},
      {"status json", {"-status", "-json"}, "{\"running\":false}\n", ""},
  };
  // Both end with status 1 when nothing runs, but on different streams: for --quit it is a failure
  // and goes to standard error, for --status it is the answer itself and goes to standard output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(configDir() + "/lock"));
  }
}

TEST_F(ControlTest, TrustAndUntrustAsFromTheMenu) {
  auto primary = startPrimary();
  // The dialog's whole title, compared word for word as a single argument.
  const std::string picked = "--title=Choose a folder to trust. Every Page Loom file inside it (including files added "
                             "later) opens editable with no prompts, and any file in it can change any other.";

  // No folder given: the folder picker.
  auto viaPicker = run({"--trust-folder"});
  EXPECT_EQ(viaPicker.status, 0) << viaPicker.err;
  EXPECT_EQ(viaPicker.out, "Trusted folder added: " + home_ / "proj" + "\n");
  // Exactly these arguments, so this also shows that the picker asks for a folder and not for a
  // file.
  EXPECT_THAT(fakes_.lastArgs("zenity"), ElementsAre("--file-selection", "--directory", picked));
  EXPECT_THAT(config(), HasSubstr("\"path\": \"" + home_ / "proj" + "\""));
  EXPECT_THAT(log(), HasSubstr(" Trusted folder added: " + home_ / "proj" + "\n"));
  EXPECT_THAT(log(), HasSubstr(" Trusted folder " + home_ / "proj" + " listening on 127.0.0.1:"));

  // A folder given, relative to the working directory: no picker, no question.
  const int dialogs = fakes_.calls("zenity");
  auto given = run({"--trust-folder", "notes/"}, home_.path());
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.out, "Trusted folder added: " + home_ / "notes" + "\n");
  EXPECT_EQ(fakes_.calls("zenity"), dialogs);
  // The log already shows the absolute path: the client resolves "notes/" against its own working
  // directory before sending, as the primary runs in another one and refuses relative folders.
  EXPECT_THAT(log(), HasSubstr(" Received command from another instance: --trust-folder " + home_ / "notes" + "\n"));

  // A personal folder takes a confirmation, as from the menu; saying no
  // trusts nothing.
  fakes_.install("zenity", 1);
  // The fake now exits with 1, as zenity does when the user declines.
  auto declined = run({"--trust-folder", home_ / "Documents"});
  EXPECT_EQ(declined.status, 1);
  // The refusal travels as an error of kind Closed and comes out as a cancellation, with status 1
  // and on standard error.
  EXPECT_EQ(lastLine(declined.err), "No folder was trusted: cancelled");
  auto question = fakes_.lastArgs("zenity");
  // The lines below read elements 3 and 4, so a shorter list has to end the test here.
  ASSERT_GE(question.size(), 6u);
  EXPECT_EQ(question[3], "--text=" + home_ / "Documents" +
                             " is one of your main personal folders.\n\nTrusting it makes every Page Loom file "
                             "anywhere inside it editable with no prompts, and lets any of them change any other. "
                             "Most people want a single project folder instead.");
  EXPECT_EQ(question[4], "--ok-label=Trust Folder");
  // Declining must leave the configuration without the folder; the same command with a
  // confirmation then adds it, which shows that the answer alone made the difference.
  EXPECT_THAT(config(), Not(HasSubstr(home_ / "Documents")));
  fakes_.install("zenity", 0);
  auto confirmed = run({"--trust-folder", home_ / "Documents"});
  EXPECT_EQ(confirmed.status, 0) << confirmed.err;
  EXPECT_THAT(config(), HasSubstr("\"path\": \"" + home_ / "Documents" + "\""));

  // A folder that cannot be trusted: logged and notified as from the menu.
  auto outside = run({"--trust-folder", "/"});
  EXPECT_EQ(outside.status, 1);
  // The same failure is told three times: to the client, in the log and as a notification on the
  // desktop.
  EXPECT_EQ(lastLine(outside.err), "Could not trust the folder: / is outside your home folder");
  EXPECT_THAT(log(), HasSubstr(" Could not trust folder /: "));
  ASSERT_TRUE(waitForCalls("notify-send", 1));
  EXPECT_EQ(fakes_.lastArgs("notify-send")[1], "Page Loom can't trust this folder");

  // Untrusting asks first, as a click on the folder's row does.
  auto untrust = run({"--untrust-folder", home_ / "proj/"});
  EXPECT_EQ(untrust.status, 0) << untrust.err;
  EXPECT_EQ(untrust.out, "Trusted folder removed: " + home_ / "proj" + "\n");
  question = fakes_.lastArgs("zenity");
  ASSERT_GE(question.size(), 6u);
  EXPECT_EQ(question[3], "--text=Stop trusting this folder?\n\n" + home_ / "proj" +
                             "\n\nFiles in it will stop opening editable, and any of its pages you have open now "
                             "will need to be opened again.");
  EXPECT_EQ(question[4], "--ok-label=Stop Trusting");
  // No page of proj was opened in this test, so there are no registrations to drop or to move to
  // another site.
  EXPECT_THAT(log(), HasSubstr(" Trusted folder removed: " + home_ / "proj" + " (0 registrations dropped, 0 re-homed)\n"));
  // The closing quote is part of the pattern, so that only the folder's own entry counts and not a
  // path that merely begins with it.
  EXPECT_THAT(config(), Not(HasSubstr("\"path\": \"" + home_ / "proj" + "\"")));

  fakes_.install("zenity", 1);
  auto kept = run({"--untrust-folder", home_ / "notes"});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(lastLine(kept.err), home_ / "notes" + " stays trusted: cancelled");
  // A declined question must leave the entry in the saved configuration, not only in the answer.
  EXPECT_THAT(config(), HasSubstr("\"path\": \"" + home_ / "notes" + "\""));

  const int asked = fakes_.calls("zenity");
  auto unknown = run({"--untrust-folder", home_ / "Music"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(lastLine(unknown.err), home_ / "Music" + " is not a trusted folder");
  // A folder that is not in the list is refused before any question is asked.
  EXPECT_EQ(fakes_.calls("zenity"), asked);

  EXPECT_EQ(run({"--quit"}).status, 0);
  EXPECT_EQ(primary->wait(), 0);
}

TEST_F(ControlTest, StartOnLoginAsFromTheMenu) {
  auto primary = startPrimary();
  // Page Loom finds its own path through /proc/self/exe, which has symbolic links resolved.
  // PAGELOOM_BINARY may contain some, so it is resolved here as well before the two are compared.
  char* real = ::realpath(PAGELOOM_BINARY, nullptr);
  ASSERT_NE(real, nullptr);
  const std::string binary = real;
  ::free(real);

  auto on = run({"--start-on-login", "on"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "Start on login is on\n");
  EXPECT_THAT(readFile(autostart()), HasSubstr("Exec=\"" + binary + "\""));
  EXPECT_THAT(config(), HasSubstr("\"startOnLogin\": true"));
  EXPECT_THAT(log(), HasSubstr(" Start on login switched on\n"));

  // The other spelling, one dash and an equals sign, has to lead to the same command.
  auto off = run({"-start-on-login=off"});
  EXPECT_EQ(off.status, 0) << off.err;
  // Switching off removes the login entry altogether, so the file's absence is the check.
  EXPECT_FALSE(exists(autostart()));
  EXPECT_THAT(config(), HasSubstr("\"startOnLogin\": false"));

  // When the setting cannot be saved, the login entry goes back too.
  const std::string saved = config();
  ASSERT_EQ(::unlink((configDir() + "/config.json").c_str()), 0);
  // Puts a folder with a file in it where the configuration file belongs. Writing the file then
  // fails even for root, which taking away write permission would not ensure.
  writeFile(configDir() + "/config.json/in-the-way", "");
  auto unsaved = run({"--start-on-login", "on"});
  EXPECT_EQ(unsaved.status, 1);
  // Two layers of text: the reply's own wording, then the wrapped error from the failed save. The
  // cause after them depends on the system and is not compared.
  EXPECT_THAT(lastLine(unsaved.err), StartsWith("Could not switch start on login: could not save config: "));
  // The entry was written before the save was tried, so it is missing now only because the failure
  // took it back.
  EXPECT_FALSE(exists(autostart()));
  EXPECT_THAT(log(), HasSubstr(" Could not save the start-on-login setting: "));
  // rmdir removes only an empty folder, so the file inside goes first. The saved text is then put
  // back in place.
  ASSERT_EQ(::unlink((configDir() + "/config.json/in-the-way").c_str()), 0);
  ASSERT_EQ(::rmdir((configDir() + "/config.json").c_str()), 0);
  writeFile(configDir() + "/config.json", saved);

  auto status = run({"--status", "--json"});
  // Read from the running process, so this shows that the setting in memory went back too and not
  // just the login entry.
  EXPECT_THAT(status.out, HasSubstr(",\"startOnLogin\":false,\"versionBytes\":"));

  EXPECT_EQ(run({"--quit"}).status, 0);
  EXPECT_EQ(primary->wait(), 0);
}

TEST_F(ControlTest, StatusSaysWhatRuns) {
  // Written before the start, so that Page Loom reads the three entries as it comes up: a folder,
  // a folder inside it, and one that does not exist.
  writeFile(configDir() + "/config.json",
            "{\"startOnLogin\": false, \"workspaceFolders\": [{\"path\": \"" + home_ / "proj" + "\"}, {\"path\": \"" +
                home_ / "proj/inner" + "\"}, {\"path\": \"" + home_ / "gone" + "\"}]}");
  // Creates the inner folder; without it the second entry would be reported as missing and not as
  // covered.
  writeFile(home_ / "proj/inner/keep", "");
  // The file lies outside the trusted folders, so opening it adds an untrusted site with one file.
  auto primary = start({"--no-tray", home_ / "notes/index.html"});
  ASSERT_TRUE(waitForCalls("xdg-open", 1)) << primary->err();
  ASSERT_TRUE(waitForLog("Running without tray"));

  auto json = run({"--status", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The parser owns the memory that the elements point into, so it has to live as long as they are
  // read.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json.out).get(doc), simdjson::SUCCESS) << json.out;
  EXPECT_EQ(bool(doc["running"]), true);
  EXPECT_EQ(std::string_view(doc["version"]), "1.7.0");
  EXPECT_EQ(int64_t(doc["pid"]), primary->pid());
  EXPECT_EQ(bool(doc["tray"]), false);
  EXPECT_EQ(std::string_view(doc["trayUnavailable"]), "started with --no-tray");
  EXPECT_EQ(bool(doc["startOnLogin"]), false);
  EXPECT_EQ(int64_t(doc["versionBytes"]), 0);
  simdjson::dom::array sites = doc["sites"];
  // Three trusted entries and one opened file make only two sites: the inner folder shares the
  // site of proj, and the missing folder has none.
  ASSERT_EQ(sites.size(), 2u);
  simdjson::dom::element trusted = sites.at(0), notes = sites.at(1);
  EXPECT_EQ(std::string_view(trusted["folder"]), home_ / "proj");
  EXPECT_EQ(bool(trusted["trusted"]), true);
  EXPECT_EQ(simdjson::dom::array(trusted["files"]).size(), 0u);
  EXPECT_EQ(std::string_view(notes["folder"]), home_ / "notes");
  EXPECT_EQ(bool(notes["trusted"]), false);
  EXPECT_EQ(std::string_view(notes["files"].at(0)), home_ / "notes/index.html");
  // The ports are known only at run time, so they are taken from the JSON and used to build what
  // the browser call and the plain text must show.
  const int64_t trustedPort = trusted["port"], notesPort = notes["port"];
  EXPECT_EQ(std::string_view(notes["url"]), fmt::format("http://127.0.0.1:{}/", notesPort));
  // Ties the report to what really happened: the browser was sent to the port that the status
  // names.
  EXPECT_THAT(fakes_.lastArgs("xdg-open")[0], StartsWith(fmt::format("http://127.0.0.1:{}/", notesPort)));
  simdjson::dom::array folders = doc["trustedFolders"];
  ASSERT_EQ(folders.size(), 3u);
  // Compared as minified text, so the order of the entries, the order of their keys and the
  // explicit null are all checked at once.
  EXPECT_EQ(std::string(simdjson::minify(folders)),
            "[{\"path\":\"" + home_ / "proj" + "\",\"present\":true,\"coveredBy\":null},{\"path\":\"" +
                home_ / "proj/inner" + "\",\"present\":true,\"coveredBy\":\"" + home_ / "proj" +
                "\"},{\"path\":\"" + home_ / "gone" + "\",\"present\":false,\"coveredBy\":null}]");

  auto plain = run({"--status"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The whole text is compared, so any change to the wording, the indentation or the order of the
  // sections shows up here.
  EXPECT_EQ(plain.out, fmt::format("Page Loom 1.7.0 is running (process {}) without a tray icon: started with "
                                   "--no-tray.\n"
                                   "Sites:\n"
                                   "  http://127.0.0.1:{}/ serves {} (trusted)\n"
                                   "  http://127.0.0.1:{}/ serves {}\n"
                                   "    {}\n"
                                   "Trusted folders:\n"
                                   "  {}\n"
                                   "  {} (covered by {})\n"
                                   "  {} (missing or replaced)\n"
                                   "Start on login: off\n"
                                   "Versions kept: 0 bytes\n",
                                   primary->pid(), trustedPort, home_ / "proj", notesPort, home_ / "notes",
                                   home_ / "notes/index.html", home_ / "proj", home_ / "proj/inner", home_ / "proj",
                                   home_ / "gone"));
  // Ends the primary by signal and not by --quit, and expects the same clean exit status of 0.
  primary->signal(SIGTERM);
  EXPECT_EQ(primary->wait(), 0);
}

// Without a running Page Loom, a command that needs one starts it, as
// `pageloom` would, and is carried out once it runs.
TEST_F(ControlTest, CommandsStartPageLoomWhenNoneRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<bool()> done;
  };
  // Each row waits for an effect of its command, as a process that becomes the primary keeps
  // running and prints no answer. The backups row has to stay first: its check takes the last
  // recorded xdg-open call, and a call left by the example would already satisfy the count.
  const Case cases[] = {
      {"backups", {"--backups"}, [&] { return waitForCalls("xdg-open", 1) && fakes_.lastArgs("xdg-open")[0] == configDir() + "/versions"; }},
      {"example", {"--open-example"}, [&] { return waitForLog(" Serving welcome.pageloom at "); }},
      {"trust", {"--trust-folder", home_ / "notes"}, [&] { return waitForLog(" Trusted folder added: " + home_ / "notes"); }},
      {"picker", {"--trust-folder"}, [&] { return waitForLog(" Trusted folder added: " + home_ / "proj"); }},
      {"login", {"--start-on-login", "on"}, [&] { return waitForLog(" Start on login switched on\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--no-tray"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // start() and not run(): this process stays until the --quit below ends it.
    auto primary = start(args);
    EXPECT_TRUE(c.done()) << primary->err();
    // Shows that the process took the role of the primary itself and did not hand its command to
    // one left over from the row before.
    EXPECT_THAT(primary->err(), HasSubstr("[pageloom] Primary instance, proceeding...\n"));
    auto quit = run({"--quit"});
    EXPECT_EQ(quit.status, 0) << quit.err;
    EXPECT_EQ(primary->wait(), 0);
    // The log outlives the process, so it is removed to keep a later row from finding a line that
    // an earlier one wrote.
    ASSERT_EQ(::unlink((configDir() + "/pageloom.log").c_str()), 0);
  }
  // The two that only ask start nothing, and create nothing.
  TempDir fresh;
  for (const char* arg : {"--quit", "--status"}) {
    std::vector<std::string> e = env();
    // Another home that nothing has touched, since home_ already has a configuration folder from
    // the rows above.
    e[0] = "HOME=" + fresh.path();
    Child c({PAGELOOM_BINARY, arg}, e, out_.path());
    EXPECT_EQ(c.wait(), 1);
    EXPECT_FALSE(exists(fresh / ".config"));
  }
}

TEST_F(ControlTest, MalformedCommandsAreRefusedLoggedAndNeverActedOn) {
  auto primary = startPrimary();
  // Goes in front of each message to mark it as a command. Without it the same bytes would be
  // taken for a path, as the last exchange of this test shows.
  const std::string magic(platform::kCommandMagic);
  const std::string banner(platform::kInstanceBanner);
  struct Case {
    const char* name;
    std::string message;
    const char* reason;
  };
  const Case cases[] = {
      {"unknown", "frobnicate\0"s, "unknown command \"frobnicate\""},
      {"forged log line", "quit\n2026-01-01T00:00:00.000Z Trusted folder added: /\0"s,
       "unknown command \"quit\\n2026-01-01T00:00:00.000Z Trusted folder added: /\""},
      {"no terminator", "quit", "not NUL-terminated: \"quit\""},
      {"relative folder", "trust-folder\0proj\0"s, "trust-folder needs an absolute folder, not \"proj\""},
      {"missing folder", "untrust-folder\0"s, "untrust-folder takes 1 argument(s), not 0"},
      {"extra argument", "quit\0now\0"s, "quit takes 0 argument(s), not 1"},
      {"login maybe", "start-on-login\0maybe\0"s, "start-on-login takes on or off, not \"maybe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole conversation from the client's side: the banner, then the word error on a line of
    // its own, then the reason with nothing after it.
    EXPECT_EQ(exchange(configDir() + "/sock", magic + c.message), banner + "error\nrefused: " + c.reason);
    EXPECT_THAT(log(), HasSubstr(" Refused a command from another instance: " + std::string(c.reason) + "\n"));
  }
  const std::string logged = log();
  // The text itself does appear in the log, but quoted, with a backslash and an n. Only a real
  // line feed before the date would make it a line of its own, so the line feed is part of the
  // pattern.
  EXPECT_THAT(logged, Not(HasSubstr("\n2026-01-01T00:00:00.000Z Trusted folder added")));
  // That line is logged only once a message has been parsed, so its absence means that no row got
  // as far as being carried out.
  EXPECT_THAT(logged, Not(HasSubstr("Received command")));
  EXPECT_EQ(fakes_.calls("zenity"), 0);
  EXPECT_EQ(fakes_.calls("xdg-open"), 0);
  EXPECT_FALSE(exists(configDir() + "/config.json"));  // nothing was trusted or switched
  // Three of the messages begin with quit, and none of them may have ended the primary.
  EXPECT_FALSE(hasExited(primary->pid()));

  // A path handed over the old way is still a file to open.
  EXPECT_EQ(exchange(configDir() + "/sock", home_ / "notes/index.html"), banner);
  EXPECT_TRUE(waitForLog(" Received file from another instance: " + home_ / "notes/index.html\n"));
  primary->signal(SIGTERM);
  EXPECT_EQ(primary->wait(), 0);
}

// The socket is the user's own (mode 0600 in a folder of theirs). Even when
// another user's process can reach it, the primary says nothing to it and
// does nothing for it.
TEST_F(ControlTest, CommandsFromAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root (setpriv), and this runs as uid "
                                     << ::geteuid();
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/setpriv to run a client as another user";
  auto primary = startPrimary();
  const std::string sock = configDir() + "/sock";
  // Opens the way to the socket for every user: 0711 lets them pass through the folders without
  // listing them, and connecting takes write permission on the socket itself. What remains to be
  // tested is the check of who is connecting.
  for (const std::string& dir : {home_.path(), home_ / ".config", configDir()}) ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  // Clearing the groups matters too, as the client would otherwise keep those of root.
  const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

  // A client that sends a command whatever it is told.
  const char* script =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      "got = b''\n"
      "try:\n"
      "    s.sendall(b'PAGELOOM-COMMAND-1\\nquit\\0')\n"
      "    s.shutdown(socket.SHUT_WR)\n"
      "    while True:\n"
      "        b = s.recv(4096)\n"
      "        if not b: break\n"
      "        got += b\n"
      "except OSError:\n"
      "    pass\n"
      "print(repr(got))\n";
  std::vector<std::string> raw = asNobody;
  // With -c, the first argument after the script is sys.argv[1], the path it connects to.
  for (const char* a : {"/usr/bin/python3", "-c", script, sock.c_str()}) raw.push_back(a);
  Child rawClient(raw, env(), out_.path());
  EXPECT_EQ(rawClient.wait(), 0) << rawClient.err();
  // Not even the banner was sent. The script ignores socket errors, because the primary may close
  // the connection while it is still writing.
  EXPECT_EQ(rawClient.out(), "b''\n");
  // setpriv replaces itself with the program it runs, so the pid of the child is the pid that the
  // primary sees at the other end.
  EXPECT_TRUE(waitForLog(" Refused a connection from another user on the single-instance socket (uid 65534, pid " +
                         std::to_string(rawClient.pid()) + ")\n"));

  // Page Loom's own client, run as that user: refused on both ends.
  std::vector<std::string> cli = asNobody;
  cli.push_back(PAGELOOM_BINARY);
  cli.push_back("--quit");
  Child client(cli, env(), out_.path());
  EXPECT_EQ(client.wait(), 1);
  // The client checks the other end as well and stops by itself, since the process behind the
  // socket runs as uid 0 and not as its own user.
  EXPECT_EQ(client.err(), "pageloom: cannot reach the running Page Loom: " + sock +
                              " belongs to another user's process (uid 0)\n");
  // The pid tells this refusal from the one of the script above, which has the same uid.
  EXPECT_TRUE(waitForLog(" (uid 65534, pid " + std::to_string(client.pid()) + ")\n"));

  EXPECT_FALSE(hasExited(primary->pid()));
  EXPECT_THAT(log(), Not(HasSubstr("Received command")));
  // The primary still answers and obeys its own user after turning the others away.
  EXPECT_EQ(run({"--status"}).status, 0);
  EXPECT_EQ(run({"--quit"}).status, 0);
  EXPECT_EQ(primary->wait(), 0);
}

}  // namespace
}  // namespace pageloom::app
