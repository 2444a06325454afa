// Running other programs: an argument vector (never a shell), the search path
// for the program name, output captured, exit status reported.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace pageloom::platform {

struct RunOptions {
  // Standard error goes into the same capture as standard output.
  bool mergeStderr = false;
  // The child is killed once this has passed; nullopt waits for ever.
  std::optional<std::chrono::milliseconds> timeout;
  // Written to the child's standard input, which is then closed.
  std::string input;
  // "NAME=VALUE" entries added to (or replacing in) the environment.
  std::vector<std::string> env;
  // Killed by cancelRunning(): dialogs, which must not outlive the application.
  bool cancellable = false;
};

struct RunResult {
  int exitStatus = 0;        // the exit status; 128+N when killed by signal N
  bool timedOut = false;     // killed because the timeout passed
  std::string out;           // standard output (and error, when merged)
  std::string err;           // standard error, unless merged
};

// Runs argv[0] (looked up on PATH when it has no "/") with argv and waits for
// it. An error only when it cannot be started; a non-zero exit is a result.
util::Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Kills every cancellable child that is running now (their Run calls then
// return with the signal's status).
void cancelRunning();

// The error a caller reports for a run that did not exit with status 0:
// "NAME: exit status N" (or "NAME: timed out", "NAME: signal: N").
util::Error exitError(const std::string& name, const RunResult& r);

}  // namespace pageloom::platform
