// Running other programs: an argument vector (never a shell), the search path
// for the program name, output captured, exit status reported.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace pageloom::platform {

struct RunOptions {
  // Standard error goes into the same capture as standard output.
  bool mergeStderr = false;
  // The program is a launcher that may start others which outlive it (a
  // browser, a file manager), or become one of them: it runs in a session
  // of its own (a terminal's Ctrl-C for this process does not reach it),
  // its standard input and output are /dev/null, and only its standard
  // error is captured (the first 64 KiB), until it exits. What it starts
  // keeps the write end of that pipe, closed for reading by then; SIGPIPE
  // stays ignored for them when the caller ignores it, so their writes just
  // fail. At the time-out it is left running instead of killed (leftRunning)
  // and reaped by a later run. No input may be given.
  bool launcher = false;
  // The child is killed once this has passed; nullopt waits for ever.
  std::optional<std::chrono::milliseconds> timeout;
  // Written to the child's standard input, which is then closed.
  std::string input;
  // "NAME=VALUE" entries added to (or replacing in) the environment.
  std::vector<std::string> env;
  // Refused once cancelRunning() was called, and ended by it when running:
  // dialogs get SIGTERM; a launcher is left running (see above). For
  // programs that must not hold up an application that is quitting.
  bool cancellable = false;
};

struct RunResult {
  int exitStatus = 0;        // the exit status; 128+N when killed by signal N
  bool timedOut = false;     // killed because the timeout passed
  bool leftRunning = false;  // a launcher still running at the timeout, left to run
  std::string out;           // standard output (and error, when merged)
  std::string err;           // standard error, unless merged
};

// Runs argv[0] (looked up on PATH when it has no "/") with argv and waits for
// it to exit (never for descendants that keep its output open: what is in
// the pipes when it exits is the output). An error only when it cannot be
// started, or is cancellable and cancelRunning() was called (kind Closed); a
// non-zero exit is a result.
util::Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& options = {});

struct SpawnOptions {
  // "NAME=VALUE" entries added to (or replacing in) the environment, in order.
  std::vector<std::string> env;
  // Descriptors for the child's standard streams; -1 gives /dev/null.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // The child leads a new process group, so that signal() reaches the
  // processes it starts too.
  bool newProcessGroup = false;
  // The child is a launcher (see RunOptions): it leads a session of its own
  // and keeps SIGPIPE as this process has it.
  bool launcher = false;
};

// A started child process. It stays reserved (a zombie at worst) until
// reap(), so signalling its group never reaches a stranger.
//
// Thread-safety: one owner; signal() may be called from any thread while
// the owner waits.
class Process {
 public:
  // Starts argv[0] (looked up on PATH when it has no "/") with argv.
  static util::Result<Process> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  // A child never reaped is killed (with its group) and reaped.
  ~Process();

  pid_t pid() const { return pid_; }
  // Readable once the child exited; -1 when the system has no process
  // descriptors (then poll exited()).
  int exitFd() const { return exitFd_; }
  // The wait status once the child exited, without reaping it.
  std::optional<int> exited() const;
  // Sends `sig` to the child's group (or the child alone without one).
  void signal(int sig) const;
  // Waits for the child and reaps it; returns its wait status.
  int reap();
  // Lets the child go: it is neither killed nor reaped here any more (a
  // launcher left running). Returns its pid.
  pid_t release();

 private:
  Process(pid_t pid, int exitFd, bool group) : pid_(pid), exitFd_(exitFd), group_(group) {}
  pid_t pid_ = -1;
  int exitFd_ = -1;
  bool group_ = false;
  bool reaped_ = false;
};

// Waits until the process `pid`, which need not be a child of this one, has
// ended: true once it has (or when there is no such process), false when it
// still runs after `limit`.
bool waitForExit(pid_t pid, std::chrono::milliseconds limit);

// A wait status as text: "exit status N" or "signal: terminated".
std::string waitStatusText(int status);

// Ends every cancellable run under way (a dialog gets SIGTERM and its Run
// returns with that status; a launcher's Run returns at once, leaving it
// running) and refuses every later one: the application is quitting. Safe
// from any thread, and more than once.
void cancelRunning();
// Lets cancellable runs start again: an application starts in this process.
void allowRunning();

// The error a caller reports for a run that did not exit with status 0:
// "NAME: exit status N" (or "NAME: timed out", "NAME: signal: N"), followed
// by ": " and the first line of what it wrote to standard error, if any.
util::Error exitError(const std::string& name, const RunResult& r);

}  // namespace pageloom::platform
