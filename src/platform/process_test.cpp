#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/dialogs.h"
#include "util/testing.h"

namespace pageloom::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using pageloom::testing::FakePrograms;
using pageloom::testing::openDescriptors;
using pageloom::testing::TempDir;
using pageloom::testing::waitForContent;
using pageloom::testing::writeFile;


// A browser that xdg-open started keeps running with its standard streams;
// opening a page waits for xdg-open alone, and leaves the browser nothing of
// ours but a pipe nobody reads any more.
TEST(Launch, WaitsForTheLauncherNotForWhatItStarted) {
  FakePrograms fakes;
  fakes.install("xdg-open", 0, "", "a note on standard error\n");
  fakes.leaveChild("xdg-open");
  // Something of ours the browser must not inherit, opened without
  // close-on-exec as a careless library might.
  TempDir dir;
  writeFile(dir / "held", "x");
  const int leaky = ::open((dir / "held").c_str(), O_RDONLY);
  ASSERT_GE(leaky, 0);

  ASSERT_TRUE(OpenURL("http://127.0.0.1:4000/a.html").ok());
  ::close(leaky);
  ASSERT_EQ(fakes.children("xdg-open").size(), 1u);
  const pid_t browser = fakes.children("xdg-open")[0];
  ASSERT_EQ(::kill(browser, 0), 0) << "the browser lives on";

  const auto fds = openDescriptors(browser);
  ASSERT_EQ(fds.size(), 3u) << "only the standard streams";
  EXPECT_EQ(fds.at(0), "/dev/null");
  EXPECT_EQ(fds.at(1), "/dev/null");
  EXPECT_THAT(fds.at(2), ::testing::StartsWith("pipe:"));
  for (const auto& [fd, target] : openDescriptors(::getpid())) {
    EXPECT_NE(target, fds.at(2)) << "this process still holds the browser's standard error as " << fd;
  }

  // A failure reports the launcher's own status and what it said.
  fakes.install("xdg-open", 3, "", "xdg-open: no method available for opening 'x'\n");
  auto failed = OpenURL("x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "xdg-open: exit status 3: xdg-open: no method available for opening 'x'");
  EXPECT_EQ(fakes.children("xdg-open").size(), 2u);
}

// Dialogs and notifications are read to their end, but their end is the
// program's exit, not the end of whatever it left running.
TEST(Run, OutputEndsWhenTheProgramExits) {
  TempDir dir;
  auto r = platform::Run(
      {"/bin/sh", "-c", "echo answer; echo complaint >&2; sleep 600 & echo $! > " + dir / "left; exit 7"});
  ::kill(std::stoi(pageloom::testing::readFile(dir / "left")), SIGKILL);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exitStatus, 7);
  EXPECT_EQ(r->out, "answer\n");
  EXPECT_EQ(r->err, "complaint\n");
  EXPECT_EQ(exitError("sh", *r).message(), "sh: exit status 7: complaint");

  // Output larger than a pipe holds, and input, still flow both ways.
  RunOptions opts;
  opts.input = std::string(300000, 'i');
  auto big = platform::Run({"/bin/sh", "-c", "wc -c; head -c 200000 /dev/zero"}, opts);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->out.size(), 200000u + 7u);
  EXPECT_EQ(big->out.substr(0, 7), "300000\n");

  RunOptions quick;
  quick.timeout = std::chrono::milliseconds(100);
  auto late = platform::Run({"/bin/sh", "-c", "echo started >&2; exec sleep 600"}, quick);
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(late->timedOut);
  EXPECT_EQ(exitError("sleep", *late).message(), "sleep: timed out: started");
}

// The generic xdg-open runs the browser in the foreground: a launcher that
// has not exited at the time-out is left running in a session of its own,
// and reaped by a later launch once it exits.
TEST(Launch, ALauncherThatStaysIsLeftRunning) {
  TempDir dir;
  RunOptions opts;
  opts.launcher = true;
  opts.timeout = std::chrono::milliseconds(100);
  auto r = platform::Run({"/bin/sh", "-c", "echo $$ > " + dir / "pid" + "; exec sleep 600"}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->leftRunning);
  const pid_t pid = std::stoi(pageloom::testing::readFile(dir / "pid"));
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(::getsid(pid), pid) << "a session of its own: a terminal's Ctrl-C for us does not reach it";

  ::kill(pid, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  opts.timeout.reset();
  ASSERT_TRUE(platform::Run({"/bin/true"}, opts).ok());
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), -1) << "reaped";
  EXPECT_EQ(errno, ECHILD);
}

// Exits with 0 when cancelling works as it should, with the failed step's
// number otherwise.
[[noreturn]] void cancelInThisProcess() {
  TempDir dir;
  RunOptions dialog;
  dialog.cancellable = true;
  RunOptions launcher = dialog;
  launcher.launcher = true;
  util::Result<RunResult> onScreen = util::Error("not run"), launching = util::Error("not run");
  std::thread t([&] {
    onScreen = platform::Run({"/bin/sh", "-c", "echo > " + dir / "dialog" + "; exec sleep 600"}, dialog);
  });
  std::thread u([&] {
    launching = platform::Run({"/bin/sh", "-c", "echo $$ > " + dir / "launcher" + "; exec sleep 600"}, launcher);
  });
  if (!waitForContent(dir / "dialog", "\n") || !waitForContent(dir / "launcher", "\n")) std::_Exit(10);
  cancelRunning();
  t.join();
  u.join();
  if (!onScreen.ok() || onScreen->exitStatus != 128 + SIGTERM) std::_Exit(11);
  const pid_t left = std::stoi(pageloom::testing::readFile(dir / "launcher"));
  if (!launching.ok() || !launching->leftRunning || ::kill(left, 0) != 0) std::_Exit(15);
  ::kill(left, SIGKILL);
  auto later = platform::Run({"/bin/true"}, dialog);
  if (later.ok() || !later.error().is(util::ErrorKind::Closed)) std::_Exit(12);
  if (!OpenURL("http://127.0.0.1:1/").error().is(util::ErrorKind::Closed)) std::_Exit(13);
  auto plain = platform::Run({"/bin/true"});
  if (!plain.ok() || plain->exitStatus != 0) std::_Exit(14);
  allowRunning();
  auto again = platform::Run({"/bin/true"}, dialog);
  std::_Exit(again.ok() && again->exitStatus == 0 ? 0 : 16);
}

// Once the application quits, dialogs on screen go, launchers are no
// longer waited for, and new ones are refused; other programs still run.
// The refusal lasts until allowRunning(), so it is tried in a child process
// of its own.
TEST(RunDeathTest, CancelStopsDialogsAndLaunchersForGood) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(cancelInThisProcess(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pageloom::platform
