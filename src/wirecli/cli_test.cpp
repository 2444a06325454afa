// `pageloom wire` against the real application in a temporary HOME: finding
// the site of a file, listening across a restart, sending, and serve running
// real shell commands.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/testing.h"
#include "wirecli/env.h"

namespace pageloom::wirecli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using pageloom::testing::Child;
using pageloom::testing::FakePrograms;
using pageloom::testing::TempDir;
using pageloom::testing::readFile;
using pageloom::testing::waitForContent;
using pageloom::testing::writeFile;

// The tests look at paths and frames and not at the markup, so one small page serves for all
// files.
const std::string kPage = "<!DOCTYPE html>\n<html><body><p>hi</p></body></html>\n";

using pageloom::testing::kPatience;

// The limits only turn a hang into a failure: a process that ignores
// SIGTERM is killed after 5 s, a command of the tests sleeps 60 s.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  // The deadline is looked at only after `done()` has said false, so the condition is checked at
  // least once, even with a limit of zero, and once more after the sleep that crosses the
  // deadline.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A process that exists and is not a zombie.
bool alive(pid_t pid) {
  // For a pid that no longer exists the open fails, the text stays empty and the answer is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat(std::istreambuf_iterator<char>(in), {});
  // The program name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. In "123 (sleep) S 1" the state letter is two characters after the last ')'. 'Z'
  // counts as dead: a killed process stays listed until its parent reaps it.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class WireCliTest : public ::testing::Test {
 protected:
  // The path is cleaned because the tests compare it, character for character, with paths the
  // program prints.
  WireCliTest() {
    fakes_.install("xdg-open");
    fakes_.install("notify-send");
    home_ = util::cleanPath(dir_.path());
  }
  ~WireCliTest() override {
    // stopApp clears `app_`, so a test that has stopped the application itself doesn't stop it
    // twice. Its exit code is checked here as well.
    if (app_) stopApp();
  }

  // An empty XDG_CONFIG_HOME counts as unset, which puts the configuration under HOME/.config,
  // where logPath and writeTrusted expect it.
  std::vector<std::string> env() const { return {"HOME=" + home_, "XDG_CONFIG_HOME=", fakes_.pathEnv()}; }
  std::unique_ptr<Child> run(std::vector<std::string> args) {
    // The program name goes in front last: wire({"where", "a.html"}) passes "wire where a.html" to
    // run, which adds the binary before it.
    args.insert(args.begin(), PAGELOOM_BINARY);
    return std::make_unique<Child>(args, env(), out_.path(), home_);
  }
  // `pageloom wire ARGS...`
  std::unique_ptr<Child> wire(std::vector<std::string> args) {
    args.insert(args.begin(), "wire");
    return run(std::move(args));
  }
  // `pageloom wire send` with `stdinText` on its standard input.
  std::unique_ptr<Child> sendWithInput(const std::string& stdinText, const std::vector<std::string>& args) {
    // Payload and binary path travel in the environment, so the shell never parses them, and
    // printf '%s' adds no newline. The other arguments are put in single quotes and so must not
    // contain one. The pipeline's exit code is that of `wire send`, its last command.
    std::string cmd = "printf '%s' \"$IN\" | \"$BIN\" wire send";
    for (const auto& a : args) cmd += " '" + a + "'";
    auto e = env();
    e.push_back("IN=" + stdinText);
    e.push_back(std::string("BIN=") + PAGELOOM_BINARY);
    return std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", cmd}, e, out_.path(), home_);
  }
  void startApp() {
    // The log outlives a restart, so a line from an earlier run would end the wait too soon.
    // Counting first demands a new one: with 1 line before, the wait ends at 2. This needs a log
    // that is appended to.
    const size_t before = countOf(readFileQuiet(logPath()), "waiting for signal");
    app_ = run({"--no-tray"});
    ASSERT_TRUE(waitUntil([&] { return countOf(readFileQuiet(logPath()), "waiting for signal") > before; }))
        << app_->err();
  }
  void stopApp() {
    // Waits for the exit, so a startApp that follows doesn't overlap with the old process.
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(), 0);
    app_.reset();
  }
  // Opens HOME/rel in the running application; returns the URL it opened.
  std::string open(const std::string& rel) {
    // The count is taken before the run; otherwise the wait could be met by an earlier call and
    // lastArgs would give the URL of the previous file.
    const int before = fakes_.calls("xdg-open");
    auto c = run({home_ + "/" + rel});
    EXPECT_EQ(c->wait(), 0);
    EXPECT_TRUE(waitUntil([&] { return fakes_.calls("xdg-open") > before; }));
    return fakes_.lastArgs("xdg-open").at(0);
  }
  static int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }
  std::string logPath() const { return home_ + "/.config/pageloom/pageloom.log"; }
  static std::string readFileQuiet(const std::string& path) {
    // A file that doesn't exist yet reads as empty, so the first startApp counts 0 lines.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Moves on by one character after a match, so overlapping matches count too.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Waits until the child's standard output has `n` lines containing `needle`.
  bool waitForLines(const Child& c, const std::string& needle, size_t n, std::chrono::milliseconds limit = kPatience) {
    // Counts occurrences rather than lines: a needle that stands twice in one frame counts as two.
    return waitUntil([&] { return countOf(c.out(), needle) >= n; }, limit);
  }
  // A listener that has attached.
  std::unique_ptr<Child> listen(const std::string& file, std::vector<std::string> more = {}) {
    // listen("a.html", {"--handler"}) becomes "listen a.html --handler". Waiting for the attach
    // message matters, because a test that sends a frame right afterwards expects this child to
    // print it.
    more.insert(more.begin(), {"listen", file});
    auto c = wire(more);
    EXPECT_TRUE(waitUntil([&] { return c->err().find("[wire] attached as") != std::string::npos; })) << c->err();
    return c;
  }
  void writeTrusted(const std::string& folder) {
    // Replaces the whole config.json, including any ports recorded there, so the tests call it
    // before startApp.
    writeFile(home_ + "/.config/pageloom/config.json",
              "{\"workspaceFolders\":[{\"path\":\"" + home_ + "/" + folder + "\"}]}");
  }

  // Members are destroyed in reverse order: the application's Child goes first, while the
  // directories and fake programs it uses still exist.
  TempDir dir_;
  TempDir out_;
  FakePrograms fakes_;
  std::string home_;
  std::unique_ptr<Child> app_;
};

// No application runs here and no file exists, so each case has to be settled from the arguments
// alone. Requested help goes to standard output with code 0; a mistake goes to standard error with
// code 1.
TEST_F(WireCliTest, UsageAndBadArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // The expected text is the constant the binary prints, so rewording the usage needs no change
  // here.
  const std::string usage = kWireUsage;
  const Case cases[] = {
      {"nothing", {}, 1, "", usage},
      {"help", {"help"}, 0, usage, ""},
      {"--help", {"--help"}, 0, usage, ""},
      {"unknown command", {"frob"}, 1, "", "pageloom wire: unknown command \"frob\"\n\n" + usage},
      {"serve without a command", {"serve", "a.html"}, 1, "", usage},
      {"serve with nothing after --", {"serve", "a.html", "--"}, 1, "", usage},
      {"two files", {"where", "a.html", "b.html"}, 1, "", usage},
      {"no file", {"listen", "--handler"}, 1, "", usage},
      {"unknown flag", {"where", "--frob", "a.html"}, 1, "", "flag provided but not defined: -frob\n" + usage},
      {"bad port", {"where", "a.html", "--port", "x"}, 1, "",
       "invalid value \"x\" for flag -port: parse error\n" + usage},
      {"type without prefix", {"send", "a.html", "--type", "request"}, 1, "",
       "pageloom wire send: --type must start with \"wire/\" (got \"request\")\n"},
  };
  // Both streams are compared in full, which also proves that the other one stays empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = wire(c.args);
    EXPECT_EQ(child->wait(), c.code);
    EXPECT_EQ(child->out(), c.out);
    EXPECT_EQ(child->err(), c.err);
  }
}

// Walks one set of files through the exit codes of `where`: 2 before the application has run, 0
// for an open file, 4 for one that was never opened, and 3 when the recovery page holds the port
// after a restart.
TEST_F(WireCliTest, WhereFindsTheSiteOfAFile) {
  writeFile(home_ + "/proj/sub/a.html", kPage);
  writeFile(home_ + "/proj/b.html", kPage);
  writeFile(home_ + "/loose/c.html", kPage);
  writeTrusted("proj");

  // Nothing runs: exit 2 with the hint.
  auto none = wire({"where", "proj/sub/a.html"});
  // The folder is already in config.json at this point, but no port has been recorded for it, and
  // that is what gives 2.
  EXPECT_EQ(none->wait(), 2);
  EXPECT_EQ(none->err(), "pageloom wire: Page Loom is not running, or has never served this file's folder (" +
                             home_ + "/proj/sub/a.html)\npageloom wire: if the page is open, its port is in the "
                             "browser's address bar; pass it with --port\n");

  startApp();
  const std::string trustedURL = open("proj/sub/a.html");
  const int trustedPort = portOf(trustedURL.substr(0, trustedURL.find('/', 7)));
  const std::string looseURL = open("loose/c.html");
  const int loosePort = portOf(looseURL.substr(0, looseURL.find('/', 7)));
  // With equal ports the origin checks below could not tell the two sites apart.
  ASSERT_NE(trustedPort, loosePort);

  // A file of a trusted folder, flags before or after the file.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"where", "proj/sub/a.html"},
           {"where", "--port", std::to_string(trustedPort), "proj/sub/a.html"},
           {"where", "proj/sub/a.html", "--port=" + std::to_string(trustedPort)}}) {
    auto c = wire(args);
    EXPECT_EQ(c->wait(), 0) << c->err();
    // Two arguments mean that the site was found through config.json, and the anchor is the
    // trusted folder. With the port given, the anchor is the literal text "--port".
    const std::string anchor = args.size() == 2 ? home_ + "/proj" : "--port";
    EXPECT_EQ(c->out(), "{\"anchor\":\"" + anchor + "\",\"file\":\"" + home_ +
                            "/proj/sub/a.html\",\"origin\":\"http://127.0.0.1:" + std::to_string(trustedPort) +
                            "\",\"state\":\"live\"}\n");
  }
  // A file of a per-file site.
  auto loose = wire({"where", home_ + "/loose/c.html"});
  // This file lies outside the trusted folder, so its origin must be the second port.
  EXPECT_EQ(loose->wait(), 0) << loose->err();
  EXPECT_THAT(loose->out(), HasSubstr("\"origin\":\"http://127.0.0.1:" + std::to_string(loosePort) + "\""));
  // A file no site has open.
  auto unopened = wire({"where", "proj/b.html"});
  // The folder's site is running, yet b.html was never opened there: the answer is 4, not 2.
  EXPECT_EQ(unopened->wait(), 4);
  EXPECT_EQ(unopened->err(), "pageloom wire: no Page Loom site is serving this file; open it first (" + home_ +
                                 "/proj/b.html)\n");

  // After a restart the per-file site's port is held by the recovery page.
  stopApp();
  // The file is not opened again after this start, so its remembered port leads to no live site.
  startApp();
  auto held = wire({"where", "loose/c.html"});
  EXPECT_EQ(held->wait(), 3);
  EXPECT_EQ(held->err(), "pageloom wire: this address is held by Page Loom's recovery page, so nothing is open "
                         "here (" + home_ + "/loose/c.html)\n");
}

// Covers `send` without a handler, with one attached, and with a payload that doesn't parse, and
// checks the exact frame that the handler prints.
TEST_F(WireCliTest, SendReportsWhetherAHandlerGotTheFrame) {
  writeFile(home_ + "/proj/a.html", kPage);
  writeTrusted("proj");
  startApp();
  open("proj/a.html");

  auto nobody = wire({"send", "proj/a.html", "--type", "wire/request", "--id", "r1"});
  // "ok" is true in the answer, yet the exit code is 7: the frame was accepted, but delivered to
  // nobody.
  EXPECT_EQ(nobody->wait(), 7);
  EXPECT_EQ(nobody->out(), "{\"delivered\":0,\"observers\":0,\"ok\":true}\n");
  EXPECT_EQ(nobody->err(), "pageloom wire send: no handler is attached to " + home_ + "/proj/a.html\n");

  auto handler = listen("proj/a.html", {"--handler"});
  auto second = wire({"listen", "--handler", "proj/a.html"});
  // The first handler still holds the exclusive slot. The flag stands before the file here and
  // after it above, so both orders are covered.
  EXPECT_EQ(second->wait(), 5);
  EXPECT_EQ(second->err(), "pageloom wire: " + home_ + "/proj refused the handler subscription: Conflict\n");

  auto notJSON = sendWithInput("{oops", {"proj/a.html", "--type", "wire/request"});
  EXPECT_EQ(notJSON->wait(), 1);
  EXPECT_EQ(notJSON->err(), "pageloom wire send: the payload on stdin is not valid JSON\n");

  auto sent = sendWithInput(" {\"q\": \"<x>\"}\n", {"proj/a.html", "--type", "wire/request", "--text", "hi"});
  EXPECT_EQ(sent->wait(), 0) << sent->err();
  EXPECT_EQ(sent->out(), "{\"delivered\":1,\"observers\":0,\"ok\":true}\n");
  ASSERT_TRUE(waitForLines(*handler, "wire/request", 1));
  const std::string line = handler->out();
  EXPECT_THAT(line, HasSubstr("\"type\":\"wire/request\",\"id\":\""));
  EXPECT_THAT(line, HasSubstr("\"from\":\"process\",\"file\":\"" + home_ +
                                  "/proj/a.html\",\"text\":\"hi\",\"payload\":{\"q\":\"\\u003cx\\u003e\"}}\n"));
  // A fresh id is a version-4 UUID.
  EXPECT_THAT(line, ::testing::ContainsRegex("\"id\":\"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\""));

  // An interrupt is the normal way to end a listener, so it exits with 0.
  handler->signal(SIGINT);
  EXPECT_EQ(handler->wait(), 0);
}

// Listener `a` lives through a restart and misses a frame while it is stopped; `b` is a second
// observer that proves the frame was published in the meantime.
TEST_F(WireCliTest, ListenKeepsListeningAcrossARestartAndResumes) {
  writeFile(home_ + "/proj/a.html", kPage);
  writeTrusted("proj");
  startApp();
  open("proj/a.html");
  auto a = listen("proj/a.html");
  // Code 7 is expected although `a` prints the frame, because an observer doesn't count as a
  // handler.
  EXPECT_EQ(wire({"send", "proj/a.html", "--type", "wire/done", "--id", "r1"})->wait(), 7);
  ASSERT_TRUE(waitForLines(*a, "\"id\":\"r1\"", 1));

  stopApp();
  // The old stream has to be seen as closed before the process is frozen, so that `a` wakes up in
  // its reconnecting phase.
  ASSERT_TRUE(waitUntil([&] { return a->err().find("[wire] stream closed; reconnecting") != std::string::npos; }));
  // The listener is held still while the application comes back and a
  // frame is published without it, so that it can only learn of it by
  // resuming from its last event id.
  ::kill(a->pid(), SIGSTOP);
  startApp();
  open("proj/a.html");
  auto b = listen("proj/a.html");
  EXPECT_EQ(wire({"send", "proj/a.html", "--type", "wire/done", "--id", "r2"})->wait(), 7);
  // `b` has printed r2 before `a` continues, so the frame is older than the new attachment of `a`.
  ASSERT_TRUE(waitForLines(*b, "\"id\":\"r2\"", 1));
  ::kill(a->pid(), SIGCONT);
  ASSERT_TRUE(waitForLines(*a, "\"id\":\"r2\"", 1)) << a->err();
  // Resuming must not replay what was already printed: r1 stays at one occurrence. The two attach
  // messages show that r2 came over a second connection.
  EXPECT_EQ(countOf(a->out(), "\"id\":\"r1\""), 1u);
  EXPECT_EQ(countOf(a->err(), "[wire] attached as observer"), 2u);

  a->signal(SIGTERM);
  EXPECT_EQ(a->wait(), 0);
  b->signal(SIGINT);
  EXPECT_EQ(b->wait(), 0);
}

// Adds an observer that records the frames of the file and a `serve` child that answers them. The
// observer attaches before any request is sent, so framesOf sees a run from its request to its
// outcome. Each test passes its own shell script to serve().
class WireServeTest : public WireCliTest {
 protected:
  // The order counts: the folder must be trusted before the application starts, and the page must
  // be open before a listener can attach to it.
  void SetUp() override {
    writeFile(home_ + "/proj/a.html", kPage);
    writeTrusted("proj");
    startApp();
    open("proj/a.html");
    observer_ = listen("proj/a.html");
  }
  // Starts serve with `script` run by sh -c.
  void serve(const std::string& script) {
    // Waits for the handler to attach, since request() expects exit 0 and would get 7 without one.
    server_ = wire({"serve", "proj/a.html", "--", "sh", "-c", script});
    ASSERT_TRUE(waitUntil([&] { return server_->err().find("[wire] attached as handler") != std::string::npos; }))
        << server_->err();
  }
  // Exit 0 means that the handler got the frame, not that its command has run; waitForOutcome is
  // for that. A cancel is sent the same way, under the id of the run it names.
  void request(const std::string& id, const std::string& type = "wire/request") {
    auto c = wire({"send", "proj/a.html", "--type", type, "--id", id});
    EXPECT_EQ(c->wait(), 0) << c->err();
  }
  // The frames the observer saw for `id`, as "type text" lines.
  std::vector<std::string> framesOf(const std::string& id) {
    std::vector<std::string> out;
    std::istringstream in(observer_->out());
    for (std::string line; std::getline(in, line);) {
      // The closing quote belongs to the match, so "r1" doesn't also pick up "r10".
      if (line.find("\"id\":\"" + id + "\"") == std::string::npos) continue;
      const size_t t = line.find("\"type\":\"") + 8;
      std::string entry = line.substr(t, line.find('"', t) - t);
      const size_t x = line.find("\"text\":\"");
      // Relies on "text" being the last field, so that the line ends in "\"}" and the last two
      // characters are dropped: `"text":"b"}` gives "b". Escapes within the text stay as they are.
      if (x != std::string::npos) entry += " " + line.substr(x + 8, line.size() - 2 - (x + 8));
      out.push_back(entry);
    }
    return out;
  }
  bool waitForOutcome(const std::string& id, std::chrono::milliseconds limit = kPatience) {
    return waitUntil(
        [&] {
          // Looks for the type directly followed by the id, the field order in which frames are
          // printed. Either kind of outcome ends the wait, so the test still has to check which it
          // was.
          const std::string out = observer_->out();
          return out.find("\"type\":\"wire/done\",\"id\":\"" + id + "\"") != std::string::npos ||
                 out.find("\"type\":\"wire/error\",\"id\":\"" + id + "\"") != std::string::npos;
        },
        limit);
  }
  void TearDown() override {
    // The server goes first, while observer and application are still there to take its last
    // frames. It is null when a test has already stopped it.
    if (server_) {
      server_->signal(SIGTERM);
      EXPECT_EQ(server_->wait(), 0) << server_->err();
    }
    observer_->signal(SIGTERM);
    EXPECT_EQ(observer_->wait(), 0);
  }

  std::unique_ptr<Child> observer_;
  std::unique_ptr<Child> server_;
};

// The script prints its two variables, the type it read from standard input, an empty line, two
// lines on standard error, one line ending in CR LF and one without any line end. It exits with 2
// for the id "fails" and with 0 otherwise.
TEST_F(WireServeTest, EachPrintedLineIsAStatusThenTheExitIsTheOutcome) {
  serve("echo \"id=$PAGELOOM_WIRE_ID file=$PAGELOOM_WIRE_FILE\"; cat | sed 's/.*\"type\":\"\\([^\"]*\\)\".*/stdin=\\1/'; "
        "echo; echo x >&2; echo y >&2; sleep 0.1; printf 'b\\r\\n'; printf 'c'; "
        "[ \"$PAGELOOM_WIRE_ID\" = fails ] && exit 2; exit 0");
  request("abcdefghij");
  ASSERT_TRUE(waitForOutcome("abcdefghij"));
  // The empty line gives no frame, "b" has lost its CR, and "c" is sent although no newline
  // followed it.
  EXPECT_EQ(framesOf("abcdefghij"),
            (std::vector<std::string>{"wire/request", "wire/ack",
                                      "wire/status id=abcdefghij file=" + home_ + "/proj/a.html",
                                      "wire/status stdin=wire/request", "wire/status b", "wire/status c",
                                      "wire/done"}));
  // The prefix holds the first eight characters of the ten-character id.
  EXPECT_THAT(server_->err(), HasSubstr("[abcdefgh] x\n[abcdefgh] y\n"));

  request("fails");
  ASSERT_TRUE(waitForOutcome("fails"));
  // The status lines are the same as before, so only the last frame is compared.
  EXPECT_EQ(framesOf("fails").back(), "wire/error exit status 2");
}

// Prints one line of 1 MiB and one of 10,000 bytes, then closes both outputs and exits 0.2 s
// later. The outcome has to wait for the exit and not for the closed pipes.
TEST_F(WireServeTest, LongLinesAreCutAndAnEarlyCloseStillEndsInDone) {
  serve("head -c 1048576 /dev/zero | tr '\\0' x; echo; head -c 10000 /dev/zero | tr '\\0' y; echo; "
        "exec >&- 2>&-; sleep 0.2; exit 0");
  request("long");
  ASSERT_TRUE(waitForOutcome("long"));
  const auto frames = framesOf("long");
  // Request, acknowledgement, two statuses and the outcome: the cut-off rest of a long line is
  // dropped and doesn't turn into further frames.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[2], "wire/status " + std::string(4096, 'x'));
  EXPECT_EQ(frames[3], "wire/status " + std::string(4096, 'y'));
  EXPECT_EQ(frames[4], "wire/done");
}

// The shell starts a sleep in the background, prints its pid and waits, so the cancel has to reach
// a process that serve didn't start itself.
TEST_F(WireServeTest, CancelEndsTheCommandsWholeProcessGroup) {
  serve("sleep 60 & echo \"child=$!\"; wait");
  request("c1");
  ASSERT_TRUE(waitForLines(*observer_, "child=", 1));
  const auto frames = framesOf("c1");
  // The last frame so far reads like "wire/status child=1234"; the pid follows the '='.
  const pid_t grandchild = std::stoi(frames.back().substr(frames.back().find('=') + 1));
  // Without this check the final one would also pass for a pid that never ran.
  EXPECT_TRUE(alive(grandchild));
  request("c1", "wire/cancel");
  ASSERT_TRUE(waitForOutcome("c1"));
  EXPECT_EQ(framesOf("c1").back(), "wire/error cancelled");
  EXPECT_THAT(server_->err(), HasSubstr("[wire] cancelling c1\n"));
  EXPECT_TRUE(waitUntil([&] { return !alive(grandchild); }));  // it would sleep a minute
}

// With TERM ignored, only the SIGKILL that follows after the grace period can end this loop. The
// script prints "up" after setting the trap, so waiting for it makes sure that the cancel doesn't
// arrive too early.
TEST_F(WireServeTest, ACommandThatIgnoresSIGTERMIsKilled) {
  serve("trap '' TERM; echo up; while :; do sleep 0.1; done");
  request("stubborn");
  ASSERT_TRUE(waitForLines(*observer_, "\"text\":\"up\"", 1));
  request("stubborn", "wire/cancel");
  ASSERT_TRUE(waitForOutcome("stubborn"));
  EXPECT_EQ(framesOf("stubborn").back(), "wire/error cancelled");
}

// Fills the eight places with commands that last a minute, then checks the refusal of a ninth, the
// handling of a repeated id and the cancelling of all runs when serve is stopped.
TEST_F(WireServeTest, EightRunsAtOnceAndTheNinthIsRefusedAtOnce) {
  serve("echo \"started $PAGELOOM_WIRE_ID\"; exec sleep 60");
  for (int i = 1; i <= 8; ++i) request("r" + std::to_string(i));
  // Eight matches mean that all eight commands are running, so the next request meets a full
  // handler.
  ASSERT_TRUE(waitForLines(*observer_, "\"text\":\"started r", 8)) << observer_->out();
  request("r9");
  ASSERT_TRUE(waitForOutcome("r9"));  // not after a run's minute
  EXPECT_EQ(framesOf("r9"),
            (std::vector<std::string>{"wire/request", "wire/error this handler is already running 8 requests"}));
  // A repeat of a live id is ignored.
  request("r3");
  EXPECT_TRUE(waitUntil([&] { return server_->err().find("[wire] r3 is already running; ignoring the repeat") !=
                                     std::string::npos; }));
  // Stopping serve cancels every run.
  server_->signal(SIGINT);
  EXPECT_EQ(server_->wait(), 0);
  // Tells TearDown that this process has already been waited for.
  server_.reset();
  for (int i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(framesOf("r" + std::to_string(i)).back(), "wire/error cancelled");
  }
  // The refused request must not have started its command at any time.
  EXPECT_EQ(countOf(observer_->out(), "started r9"), 0u);
}

}  // namespace
}  // namespace pageloom::wirecli
