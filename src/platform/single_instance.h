// One primary process per user. The primary listens on the Unix-domain socket
// "sock" in the configuration directory and names its pid in "lock"; it
// holds an exclusive lock on "lock" for its whole life, so two processes that
// start together cannot both become primary. A second start connects and
// checks the banner the primary writes on every connection; then it either
// hands over a file or sends a command:
//
//   file:     the absolute path's bytes, then the end of the stream. No
//             answer.
//   command:  kCommandMagic and the message, then the end of the client's
//             writing side; the primary answers "ok\n" or "error\n" followed
//             by a text, and closes.
//
// An absolute path never begins with the magic, so a client that only hands
// over files is served as before. A primary that knows no commands takes a
// command for a path and closes without an answer.
//
// Only connections from the same user are served, on both ends; the socket
// file is 0600.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace pageloom::platform {

// Written by the primary on every connection.
inline constexpr std::string_view kInstanceBanner = "PAGELOOM-SINGLE-INSTANCE-1\n";
// Largest path a hand-off may carry, and largest command with its magic.
inline constexpr size_t kMaxHandOffBytes = 65536;
// What a command begins with.
inline constexpr std::string_view kCommandMagic = "PAGELOOM-COMMAND-1\n";
// Largest answer a client reads.
inline constexpr size_t kMaxReplyBytes = 4 << 20;

using FileCallback = std::function<void(const std::string& path)>;

// The primary's answer to a command.
struct Reply {
  bool ok = false;
  std::string text;
};
// A command's message (what followed the magic) in, the answer out.
using CommandCallback = std::function<Reply(const std::string& message)>;

// What a client learns from a command.
struct Answer {
  Reply reply;
  pid_t primary = 0;  // the process that answered
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;

  // Sets the callback and delivers, on this thread and in arrival order, every
  // path received before it was set. Later paths reach the callback from their
  // own connection threads, possibly concurrently.
  virtual void OnFileReceived(FileCallback callback) = 0;
  // Hands one absolute path to the primary.
  virtual util::Status SendFilePath(const std::string& path) = 0;
  // Sets the command callback. Commands that arrive before it is set wait
  // for it on their connection threads (their clients wait for the answer);
  // when the primary stops accepting first, they are answered with an error.
  // The callback runs on the command's connection thread, possibly
  // concurrently with others.
  virtual void OnCommand(CommandCallback callback) = 0;
  // Where the primary reports a connection it refused (another user's
  // process); standard error until set. Safe from any thread.
  virtual void SetLog(std::function<void(const std::string& line)> log) = 0;
  // Sends one command's message to the primary and waits, without a time
  // limit, for its answer. Errors: kind NotFound when no primary listens on
  // the socket, Permission when the listener is another user's process,
  // Invalid when it is not a Page Loom primary or answers nothing (one of a
  // release that knows no commands) or something unreadable.
  virtual util::Result<Answer> SendCommand(const std::string& message) = 0;
  // The process that holds the lock, by the pid in "lock", or nullopt when
  // none does. The holder may have no socket yet (it is starting) or no
  // longer (it is shutting down). Touches nothing.
  virtual std::optional<pid_t> LockHolder() = 0;
  // true: this process is now the primary and accepts hand-offs.
  // false: a live primary answered. An error: socket or lock file failed.
  virtual util::Result<bool> TryLock() = 0;
  // Stops accepting, waits for the connection threads (a path they read
  // still reaches the callback, a command its answer) and removes "sock",
  // keeping the lock: a
  // process that starts from now on waits for the lock instead of handing
  // its file over, and becomes the primary once Unlock ran here.
  virtual void StopAccepting() = 0;
  // Stops accepting, waits for connection threads, removes "sock" and "lock"
  // and releases the lock. Never fails.
  virtual util::Status Unlock() = 0;
};

// Touches nothing on disk.
std::unique_ptr<SingleInstance> NewSingleInstance(const std::string& configDir);

}  // namespace pageloom::platform
