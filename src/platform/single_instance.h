// One primary process per user. The primary listens on the Unix-domain socket
// "sock" in the configuration directory and names its pid in "lock"; it
// holds an exclusive lock on "lock" for its whole life, so two processes that
// start together cannot both become primary. A second start connects, checks
// the banner the primary writes on every connection, sends one absolute path
// and closes.
//
// Only connections from the same user are served; the socket file is 0600.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace pageloom::platform {

// Written by the primary on every connection.
inline constexpr std::string_view kInstanceBanner = "PAGELOOM-SINGLE-INSTANCE-1\n";
// Largest path a hand-off may carry.
inline constexpr size_t kMaxHandOffBytes = 65536;

using FileCallback = std::function<void(const std::string& path)>;

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;

  // Sets the callback and delivers, on this thread and in arrival order, every
  // path received before it was set. Later paths reach the callback from their
  // own connection threads, possibly concurrently.
  virtual void OnFileReceived(FileCallback callback) = 0;
  // Hands one absolute path to the primary.
  virtual util::Status SendFilePath(const std::string& path) = 0;
  // true: this process is now the primary and accepts hand-offs.
  // false: a live primary answered. An error: socket or lock file failed.
  virtual util::Result<bool> TryLock() = 0;
  // Stops accepting, waits for the connection threads (a path they read
  // still reaches the callback) and removes "sock", keeping the lock: a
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
