/*
 * Runs a command for each request frame of one file and reports its progress as frames.
 * wireServeCmd reads the stream and passes frames to wireServer::onFrame, which starts or cancels
 * runs. A run has its own thread: it spawns the command, pumps its output through lineSplitter and
 * wirePrefixWriter, and posts through the shared wireSender. The server's `mu_` guards the tables
 * of runs and threads. When the stream ends, stopAll must be called before the server goes away.
 */
#include "wirecli/serve.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "net/http.h"
#include "platform/child_pump.h"
#include "platform/process.h"
#include "util/flags.h"
#include "util/fs.h"

namespace pageloom::wirecli {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wire::wireEnvelope;

namespace {

constexpr auto kKillGrace = 5s;     // SIGTERM to SIGKILL; also the output allowance after exit
constexpr auto kReaderGrace = 2s;   // standard output after standard error closed
// Longer than kKillGrace, so that stopAll outlasts a command that dies only from the SIGKILL sent
// 5 s after its SIGTERM.
constexpr auto kStopWait = 8s;

// Splits standard output into status lines: each line cut to its first
// 4,096 bytes, trailing CR and LF removed, empty lines skipped.
class lineSplitter {
 public:
  template <class F>
  void feed(std::string_view bytes, F&& emit) {
    // One piece of output may hold several lines or just part of one; an unfinished line stays in
    // `line_` until the next call.
    while (!bytes.empty()) {
      const size_t nl = bytes.find('\n');
      const std::string_view part = bytes.substr(0, nl);
      // Appends no more than the room left: with a limit of 4,096 and 4,000 bytes held, 96 bytes
      // of a 200-byte part are taken and the others dropped. The inner min keeps the unsigned
      // subtraction from wrapping, and memory stays bounded however long a line gets.
      line_.append(part.substr(0, kMaxStatusLine - std::min(kMaxStatusLine, line_.size())));
      if (nl == std::string_view::npos) return;
      bytes.remove_prefix(nl + 1);
      finish(emit);
    }
  }
  template <class F>
  void end(F&& emit) {
    finish(emit);
  }

 private:
  template <class F>
  void finish(F&& emit) {
    while (!line_.empty() && (line_.back() == '\r' || line_.back() == '\n')) line_.pop_back();
    // Tested after the line end was stripped, so a line of just CR LF is skipped as well.
    if (!line_.empty()) emit(line_);
    line_.clear();
  }
  std::string line_;
};

}  // namespace

// --- wirePrefixWriter ---

void wirePrefixWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  size_t from = 0;
  std::string out;
  // Passes on complete lines only, gathered into one write: "ab\ncd" writes the prefixed "ab" and
  // keeps "cd" for later.
  for (size_t nl; (nl = buf_.find('\n', from)) != std::string::npos; from = nl + 1) {
    out += prefix_;
    out.append(buf_, from, nl + 1 - from);
  }
  buf_.erase(0, from);
  // Text that never gets a newline is written out with one added once it passes the limit, which
  // bounds the buffer.
  if (buf_.size() > kMaxStderrPending) {
    out += prefix_ + buf_ + "\n";
    buf_.clear();
  }
  if (!out.empty()) writeText(w_, out);
}

void wirePrefixWriter::Flush() {
  std::lock_guard lock(mu_);
  // Makes a second call harmless: pumpCommand flushes when standard error closes, and run flushes
  // again at the end.
  if (buf_.empty()) return;
  writeText(w_, prefix_ + buf_ + "\n");
  buf_.clear();
}

// --- wireSender ---

void wireSender::send(const std::string& type, const std::string& id, const std::string& text) {
  wireEnvelope f;
  f.type = type;
  f.id = id;
  f.file = file_;
  f.text = text;
  const std::string frame = wire::encodeClient(f);
  // Held during the whole post, because the runs share the candidates and the client. Frames
  // therefore leave one at a time, and those of one run keep the order in which its thread sent
  // them.
  std::lock_guard lock(mu_);
  const auto attempt = [&](const wireCandidate& c) { return wirePost(c, frame, nullptr, &client_); };
  if (cands_.empty()) cands_ = wireResolveCandidates(env_, file_, port_);
  auto tried = wireTry(cands_, attempt, nullptr);
  if (!tried.ok()) {
    // The site may have moved to another port since the last lookup, so the candidates are looked
    // up afresh and tried once more. If that fails too, the frame is reported and dropped, and the
    // run goes on.
    cands_ = wireResolveCandidates(env_, file_, port_);
    tried = wireTry(cands_, attempt, nullptr);
  }
  if (!tried.ok()) {
    writeText(env_.err, fmt::format("[wire] could not deliver {} for {}: no origin is serving {}\n", type, id, file_));
    return;
  }
  if (tried->answer.status != 200) {
    writeText(env_.err, fmt::format("[wire] {} for {} refused: {} {}\n", type, id, tried->answer.status,
                                    net::statusText(static_cast<int>(tried->answer.status))));
  }
}

// --- wireServer ---

wireServer::wireServer(const wireEnv& env, std::string file, std::vector<std::string> cmd, int port)
    : env_(env), file_(std::move(file)), cmd_(std::move(cmd)), sender_(env, file_, port) {}

wireServer::~wireServer() {
  std::unique_lock lock(mu_);
  // A std::thread that is destroyed while joinable ends the program. After a complete stopAll the
  // table is empty and nothing happens here.
  for (auto& [key, t] : tasks_) {
    // Only runs that outlived stopAll's wait are left; the process is
    // leaving them behind on purpose.
    if (t.joinable()) t.detach();
  }
}

// Other types are ignored, among them the status and outcome frames that this server posts itself.
void wireServer::onFrame(const std::string& raw, const wireEnvelope& frame) {
  if (frame.type == "wire/cancel") {
    cancel(frame.id);
  } else if (frame.type == "wire/request") {
    start(raw, frame.id);
  }
}

void wireServer::spawnLocked(std::function<void()> fn) {
  // The caller holds `mu_`. A thread can't join itself, so it leaves its key in `finished_` for a
  // later call to join. Since it needs `mu_` for that, the key can't appear before the entry in
  // `tasks_` exists.
  const uint64_t key = nextTask_++;
  tasks_.emplace(key, std::thread([this, key, fn = std::move(fn)] {
                   fn();
                   std::lock_guard lock(mu_);
                   finished_.push_back(key);
                   idle_.notify_all();
                 }));
}

// The caller holds `mu_`. The join is short: a key gets listed as the last thing its thread does
// under the lock.
void wireServer::joinFinishedLocked() {
  for (const uint64_t key : finished_) {
    auto it = tasks_.find(key);
    if (it == tasks_.end()) continue;
    it->second.join();
    tasks_.erase(it);
  }
  finished_.clear();
}

void wireServer::start(const std::string& raw, const std::string& id) {
  if (id.empty()) return;
  // As a child of the command's own Cancel it ends with SIGINT or SIGTERM, and also by itself
  // through a wire/cancel.
  auto c = std::make_shared<Cancel>(env_.ctx);
  std::lock_guard lock(mu_);
  // Clearing up at each request keeps ended threads from piling up in a long session.
  joinFinishedLocked();
  if (live_.count(id) != 0) {
    writeText(env_.err, fmt::format("[wire] {} is already running; ignoring the repeat\n", id));
    return;
  }
  if (static_cast<int>(live_.size()) < kMaxRuns) {
    // Entered before the thread starts, so a cancel or a repeat that comes right behind finds the
    // id. The id becomes free again once run has posted its outcome.
    live_.emplace(id, c);
    ++running_;
    spawnLocked([this, c, raw, id] {
      run(c, raw, id);
      std::lock_guard lock(mu_);
      live_.erase(id);
      --running_;
    });
    return;
  }
  // Sent from a thread of its own, because posting here would hold `mu_` and stall the reading of
  // frames. The refused id is not entered in `live_`.
  spawnLocked([this, id] { sender_.send("wire/error", id, fmt::format("this handler is already running {} requests", kMaxRuns)); });
}

void wireServer::cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  // A cancel for an unknown or ended run is silently ignored.
  if (it == live_.end()) return;
  writeText(env_.err, fmt::format("[wire] cancelling {}\n", id));
  // Only sets the signal; the run's own thread wakes up from it and deals with the process.
  it->second->cancel();
}

void wireServer::stopAll() {
  std::unique_lock lock(mu_);
  for (auto& [id, c] : live_) c->cancel();
  // The wait releases `mu_`, which the runs need to take themselves off the table. The wake-up
  // comes from the end of the task in spawnLocked, after `running_` was lowered.
  const bool ended = idle_.wait_for(lock, kStopWait, [&] { return running_ == 0; });
  if (!ended) {
    writeText(env_.err, "[wire] a handler did not exit in time; leaving it running\n");
    return;
  }
  // Every run has ended; the tasks still finishing (a refused ninth
  // request's reply, the last lines of a run) are joined.
  idle_.wait(lock, [&] { return finished_.size() == tasks_.size(); });
  joinFinishedLocked();
}

void wireServer::run(const std::shared_ptr<Cancel>& c, const std::string& raw, const std::string& id) {
  wirePrefixWriter stderrOut(env_.err, id);
  lineSplitter lines;
  const auto emit = [&](const std::string& line) { sender_.send("wire/status", id, line); };
  platform::SpawnOptions opts;
  opts.env = {"PAGELOOM_WIRE_FILE=" + file_, "PAGELOOM_WIRE_ID=" + id};
  // With a group of its own the command and what it starts can be signalled together, and a Ctrl-C
  // in the terminal reaches serve but not the command.
  opts.newProcessGroup = true;
  platform::ChildPump::Streams streams;
  streams.in = streams.out = streams.err = true;
  streams.input = raw;
  streams.onOut = [&](std::string_view bytes) { lines.feed(bytes, emit); };
  streams.onErr = [&](std::string_view bytes) { stderrOut.Write(bytes); };
  // The command starts before the acknowledgement is posted, so that the
  // two overlap; the page still sees "wire/ack" first, because nothing of
  // the command is read until it has been sent.
  auto child = platform::ChildPump::Spawn(cmd_, opts, std::move(streams));
  sender_.send("wire/ack", id);
  // The acknowledgement has already gone out, so a command that can't be started shows up as
  // wire/ack followed by wire/error.
  if (!child.ok()) {
    sender_.send("wire/error", id, child.error().message());
    return;
  }
  const bool cancelled = pumpCommand(*c, *child, stderrOut);
  // Sends a last line without a newline. This has to come before the outcome, which is the final
  // frame of a run.
  lines.end(emit);
  stderrOut.Flush();
  // A cancelled command's group goes entirely, whatever of it is still
  // running; the leader is not reaped yet, so the group id is still ours.
  if (cancelled) child->process().signal(SIGKILL);
  const int st = child->process().reap();
  // Checked before the exit status: a command that catches SIGTERM and exits with 0 is still
  // reported as cancelled.
  if (cancelled) {
    sender_.send("wire/error", id, "cancelled");
  } else if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
    sender_.send("wire/done", id);
  } else {
    sender_.send("wire/error", id, platform::waitStatusText(st));
  }
}

// Moves data until the command has exited and both outputs are closed, and returns whether it was
// cancelled. The three deadlines are unset until their event occurs, and each round sleeps no
// longer than the nearest one. The process is left unreaped for run.
bool wireServer::pumpCommand(const Cancel& c, platform::ChildPump& child, wirePrefixWriter& stderrOut) {
  bool cancelled = false;
  bool exited = false;
  std::optional<Clock::time_point> killAt;    // SIGKILL due
  std::optional<Clock::time_point> stderrBy;  // after exit: standard error must close by then
  std::optional<Clock::time_point> stdoutBy;  // after standard error: standard output must close by then
  for (;;) {
    if (!cancelled && c.cancelled()) {
      cancelled = true;
      child.process().signal(SIGTERM);
      killAt = Clock::now() + kKillGrace;
    }
    if (!exited && child.exited()) {
      exited = true;
      child.closeIn();
      stderrBy = Clock::now() + kKillGrace;
    }
    const auto now = Clock::now();
    // Stays due after the command itself has exited, so that processes of its group which still
    // hold the output open are killed too.
    if (killAt && now >= *killAt) {
      child.process().signal(SIGKILL);
      killAt.reset();
    }
    // Output still held open (by something the command started) after
    // its allowance is cut off; the exit status alone decides the outcome.
    if (stderrBy && child.errOpen() && now >= *stderrBy) child.closeErr();
    // The `!stdoutBy` test starts this allowance just once; otherwise each round would push it
    // further away.
    if (exited && !child.errOpen() && !stdoutBy) {
      stderrOut.Flush();
      stdoutBy = Clock::now() + kReaderGrace;
    }
    if (stdoutBy && child.outOpen() && now >= *stdoutBy) child.closeOut();
    // Closed outputs alone are not the end, since a command may close them and work on before it
    // exits.
    if (exited && !child.outOpen() && !child.errOpen()) return cancelled;

    auto wake = Clock::time_point::max();
    for (const auto& t : {killAt, stderrBy, stdoutBy}) {
      if (t) wake = std::min(wake, *t);
    }
    // Once cancelled, the cancellation descriptors are already readable and would end each wait at
    // once, so they are left out and the loop sleeps until output or a deadline.
    if (child.round(cancelled ? std::vector<int>() : c.fds(), wake) == platform::ChildPump::Round::Failed) {
      return cancelled;
    }
  }
}

// --- the command ---

int wireServeCmd(const wireEnv& env, const std::vector<std::string>& args) {
  // The first "--" divides the arguments: in "a.html -- sh -c x" wireParse sees just a.html, so
  // the command's own flags are not taken for ours.
  const auto dashes = std::find(args.begin(), args.end(), "--");
  if (dashes == args.end() || dashes + 1 == args.end()) {
    writeText(env.err, kWireUsage);
    return kExitUsage;
  }
  int port = 0;
  util::FlagSet flags("wire serve");
  flags.intFlag("port", &port, "the origin's loopback port, instead of looking one up");
  auto positional = wireParse(env, flags, std::vector<std::string>(args.begin(), dashes));
  if (!positional) return kExitUsage;
  auto file = wireFileArg(env, *positional);
  if (!file) return kExitUsage;
  wireServer server(env, *file, std::vector<std::string>(dashes + 1, args.end()), port);
  const int code = wireStream(env, *file, port, true, [&](const std::string& raw, const wireEnvelope& frame) {
    server.onFrame(raw, frame);
  });
  // Needed however the stream ended, since runs may still be going and use `server`, which is
  // destroyed on return.
  server.stopAll();
  return code;
}

}  // namespace pageloom::wirecli
