// What every `pageloom wire` command shares: where it writes, how it is
// cancelled, its exit codes and usage text, and how it reads its flags and
// its file argument.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/event.h"
#include "util/flags.h"

namespace pageloom::wirecli {

// A cancellation signal that can be waited on with poll(). A child is
// cancelled with its parent.
class Cancel {
 public:
  explicit Cancel(const Cancel* parent = nullptr) : parent_(parent) {}
  void cancel() {
    cancelled_ = true;
    event_.Notify();
  }
  bool cancelled() const { return cancelled_ || (parent_ != nullptr && parent_->cancelled()); }
  // Sleeps up to `d`; true when cancelled (at once or while sleeping).
  bool sleepFor(std::chrono::milliseconds d) const;
  // The descriptors that turn readable on cancellation (own and parents').
  std::vector<int> fds() const;

 private:
  const Cancel* parent_;
  std::atomic<bool> cancelled_{false};
  util::Event event_;
};

struct wireEnv {
  std::string configPath;
  int stdinFd = 0;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  const Cancel* ctx = nullptr;
};

// Exit codes of every wire command.
inline constexpr int kExitOK = 0, kExitUsage = 1, kExitNotRunning = 2, kExitRecovery = 3, kExitNoSite = 4,
                     kExitHandlerTaken = 5, kExitRefused = 6, kExitNoHandler = 7;

extern const char* const kWireUsage;

// Writes `text` to `f` and flushes it: output reaches a pipe line by line.
void writeText(std::FILE* f, const std::string& text);

// Parses flags that may stand before and after the positional arguments and
// returns the positional ones; nullopt after a flag error or -h (reported
// on standard error with the usage text).
std::optional<std::vector<std::string>> wireParse(const wireEnv& env, util::FlagSet& flags,
                                                  std::vector<std::string> args);
// The one file argument, resolved; nullopt after reporting why not.
std::optional<std::string> wireFileArg(const wireEnv& env, const std::vector<std::string>& positional);
// The file argument made absolute, its links resolved as far as they exist.
util::Result<std::string> wireTargetPath(const std::string& arg);

}  // namespace pageloom::wirecli
