// `pageloom wire serve FILE -- CMD [ARGS...]`: holds the file's handler slot
// and runs CMD once per "wire/request" (at most 8 at a time), with the
// request frame on its standard input. Every line it prints goes back as a
// "wire/status"; its exit becomes "wire/done" or "wire/error". A
// "wire/cancel" (or stopping serve) ends the command's whole process group:
// SIGTERM, then SIGKILL 5 s later.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/http_client.h"
#include "platform/child_pump.h"
#include "wirecli/env.h"
#include "wirecli/site.h"

namespace pageloom::wirecli {

inline constexpr int kMaxRuns = 8;
inline constexpr size_t kMaxStatusLine = 4096;
inline constexpr size_t kMaxStderrPending = 64 * 1024;

// The command's standard error on serve's own, each line prefixed with the
// request id's first 8 bytes ("[abcdefgh] ").
//
// Thread-safety: mu_ guards buf_; each line is written whole.
class wirePrefixWriter {
 public:
  wirePrefixWriter(std::FILE* w, const std::string& id) : w_(w), prefix_("[" + id.substr(0, 8) + "] ") {}
  void Write(std::string_view bytes);
  void Flush();

 private:
  std::FILE* const w_;
  const std::string prefix_;
  std::mutex mu_;
  std::string buf_;
};

// Posts reply frames about one file, one at a time, to the site serving it.
//
// Thread-safety: mu_ is held for a whole send (its HTTP requests included)
// and guards cands_ and client_.
class wireSender {
 public:
  wireSender(const wireEnv& env, std::string file, int port) : env_(env), file_(std::move(file)), port_(port) {}
  void send(const std::string& type, const std::string& id, const std::string& text = "");

 private:
  const wireEnv& env_;
  const std::string file_;
  const int port_;
  std::mutex mu_;
  std::vector<wireCandidate> cands_;
  net::Client client_;
};

// Thread-safety: mu_ guards live_, running_ and the thread registry; it is
// never held while sending or starting a process.
class wireServer {
 public:
  wireServer(const wireEnv& env, std::string file, std::vector<std::string> cmd, int port);
  ~wireServer();

  // The stream's frame callback: "wire/request" starts a run, "wire/cancel"
  // cancels one; other frames are ignored.
  void onFrame(const std::string& raw, const wire::wireEnvelope& frame);
  void start(const std::string& raw, const std::string& id);
  void cancel(const std::string& id);
  // Cancels every run and waits up to 8 s for them to end.
  void stopAll();

 private:
  void run(const std::shared_ptr<Cancel>& c, const std::string& raw, const std::string& id);
  // Moves the command's streams until it has exited and its output ended
  // (standard error within 5 s of the exit, then standard output within
  // 2 s); on cancellation its group gets SIGTERM, then SIGKILL 5 s later.
  // Returns whether it was cancelled.
  bool pumpCommand(const Cancel& c, platform::ChildPump& child, wirePrefixWriter& stderrOut);
  // Starts a task that is joined later (by joinFinishedLocked or stopAll).
  void spawnLocked(std::function<void()> fn);
  void joinFinishedLocked();

  const wireEnv& env_;
  const std::string file_;
  const std::vector<std::string> cmd_;
  wireSender sender_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::unordered_map<std::string, std::shared_ptr<Cancel>> live_;
  int running_ = 0;
  uint64_t nextTask_ = 0;
  std::map<uint64_t, std::thread> tasks_;
  std::vector<uint64_t> finished_;
};

// `pageloom wire serve`, given the arguments after "serve".
int wireServeCmd(const wireEnv& env, const std::vector<std::string>& args);

}  // namespace pageloom::wirecli
