// A started child with pipes to its standard streams, and the rounds that
// move them: its input written as it takes it, its output handed to sinks as
// it arrives, its exit noticed through its process descriptor (or, without
// one, by looking every 10 ms). What a time-out, a cancellation or output
// still open after the exit means is the caller's to decide between rounds:
// Run takes what the pipes hold at the exit and stops, `wire serve` gives
// the output a few seconds more.
//
// Thread-safety: one owner; process().signal() may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "util/error.h"
#include "util/fs.h"

namespace pageloom::platform {

class ChildPump {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(std::string_view bytes)>;

  // Which of the child's streams are pipes to this process; the others
  // follow the SpawnOptions' descriptors.
  struct Streams {
    bool in = false;        // `input` is written to it, then it is closed
    bool out = false;       // read into `onOut`
    bool err = false;       // read into `onErr`
    bool errToOut = false;  // standard error into the output pipe (with `out`, without `err`)
    std::string input;
    // Called from round() and drain(); they must outlive the pump's use.
    Sink onOut;
    Sink onErr;
  };

  // Makes the pipes (close-on-exec), starts argv as Process::Spawn does and
  // closes the child's ends here, so that a pipe ends once the child and
  // whatever it started have closed theirs.
  static util::Result<ChildPump> Spawn(const std::vector<std::string>& argv, SpawnOptions options, Streams streams);

  ChildPump(ChildPump&&) = default;
  ChildPump& operator=(ChildPump&&) = delete;

  Process& process() { return process_; }

  enum class Round {
    Moved,   // something moved, or nothing happened until `until`
    Woken,   // one of the wake descriptors is readable
    Failed,  // waiting failed: the caller stops pumping
  };
  // Waits until the child takes input, writes output or exits, one of
  // `wakeFds` turns readable or `until` passes, then moves what is ready.
  Round round(const std::vector<int>& wakeFds, Clock::time_point until);

  // Whether the child has exited (it is not reaped: its group is still ours).
  bool exited() const { return exited_; }
  bool outOpen() const { return out_.valid(); }
  bool errOpen() const { return err_.valid(); }
  void closeIn() { in_.reset(); }
  void closeOut() { out_.reset(); }
  void closeErr() { err_.reset(); }
  // Reads what the output pipes hold now, without waiting for their end
  // (something the child started may hold them open), and closes them.
  void drain();

 private:
  ChildPump(Process process, util::UniqueFd in, util::UniqueFd out, util::UniqueFd err, Streams streams);
  void writeInput();

  Process process_;
  util::UniqueFd in_, out_, err_;
  std::string input_;
  size_t inputSent_ = 0;
  Sink onOut_, onErr_;
  bool exited_ = false;
};

}  // namespace pageloom::platform
