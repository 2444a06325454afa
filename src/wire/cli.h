// `pageloom wire`: the command line that talks to the wire hub of the one
// site serving a file. It finds the site's port in config.json (or takes
// --port), subscribes to the file's frames (where, listen, serve) or posts
// one frame (send). It keeps no state between runs and touches nothing but
// config.json and 127.0.0.1.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "util/error.h"
#include "util/event.h"
#include "util/flags.h"
#include "wire/frame.h"

namespace pageloom::wire {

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

// SIGINT and SIGTERM cancel `ctx` instead of ending the process, while this
// lives. Construct before any other thread starts: it blocks both signals.
class wireSignal {
 public:
  explicit wireSignal(Cancel* ctx);
  ~wireSignal();
  wireSignal(const wireSignal&) = delete;
  wireSignal& operator=(const wireSignal&) = delete;

 private:
  struct impl;
  impl* impl_;
};

struct wireEnv {
  std::string configPath;
  int stdinFd = 0;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  const Cancel* ctx = nullptr;
};

struct wireCandidate {
  std::string anchor;  // a remembered folder, or "--port"
  int port = 0;
  bool ancestor = false;
};

// Exit codes of every wire command.
inline constexpr int kExitOK = 0, kExitUsage = 1, kExitNotRunning = 2, kExitRecovery = 3, kExitNoSite = 4,
                     kExitHandlerTaken = 5, kExitRefused = 6, kExitNoHandler = 7;

// Handles `pageloom wire ...`: (exit code, true) when the first argument
// after the program name is "wire", else (0, false) and nothing happens.
std::pair<int, bool> wireDispatch(const std::vector<std::string>& args);
// The commands after "wire".
int runWire(const wireEnv& env, const std::vector<std::string>& args);
int wireWhereCmd(const wireEnv& env, const std::vector<std::string>& args);
int wireListenCmd(const wireEnv& env, const std::vector<std::string>& args);
int wireSendCmd(const wireEnv& env, const std::vector<std::string>& args);
int wireServeCmd(const wireEnv& env, const std::vector<std::string>& args);

extern const char* const kWireUsage;

// --- shared with serve ---

// Parses flags that may stand before and after the positional arguments and
// returns the positional ones; nullopt after a flag error or -h (reported
// on standard error with the usage text).
std::optional<std::vector<std::string>> wireParse(const wireEnv& env, util::FlagSet& flags,
                                                  std::vector<std::string> args);
// The one file argument, resolved; nullopt after reporting why not.
std::optional<std::string> wireFileArg(const wireEnv& env, const std::vector<std::string>& positional);

// The file argument made absolute, its links resolved as far as they exist.
util::Result<std::string> wireTargetPath(const std::string& arg);
// Where the file's site may listen: --port alone, else config.json's
// remembered ports, the file's folder and its ancestors first.
std::vector<wireCandidate> wireResolveCandidates(const wireEnv& env, const std::string& file, int port);

// One answer of a site.
struct wireAnswer {
  long status = 0;
  std::string contentType;
  std::string body;     // up to 64 KiB (empty for a stream that was read)
  bool success = false; // 200 with the expected type
};
// One request to one candidate; an error when nothing answered.
using wireAttempt = std::function<util::Result<wireAnswer>(const wireCandidate&)>;
struct wireTried {
  wireCandidate candidate;
  wireAnswer answer;
};
// Tries the candidates in order: the first success, else the first refusal,
// else the error that says why nothing answered.
util::Result<wireTried> wireTry(const std::vector<wireCandidate>& cands, const wireAttempt& attempt,
                                const Cancel* ctx);
// Reports a failed search on standard error; returns its exit code.
int wireReport(const wireEnv& env, const std::string& file, const util::Error& e);

// POSTs the frame to the candidate's send endpoint (10 s limit), on
// `client`'s kept-alive connection when given. `wakeFds` turn readable when
// `cancelled` may have become true.
util::Result<wireAnswer> wirePost(const wireCandidate& c, const std::string& frame,
                                  std::function<bool()> cancelled, net::Client* client = nullptr,
                                  std::vector<int> wakeFds = {});

// Stays subscribed to the file, reconnecting with the last event id, and
// hands every frame (raw JSON, decoded) to `onFrame`. Returns the exit code.
using wireFrameFunc = std::function<void(const std::string& raw, const wireEnvelope& frame)>;
int wireStream(const wireEnv& env, const std::string& file, int port, bool handler, const wireFrameFunc& onFrame);

// A version-4 UUID from the secure random source.
std::string newWireID();
// The frame on one line: unchanged without CR or LF, else compacted.
std::string wireOneLine(const std::string& raw);

}  // namespace pageloom::wire
