// Keeps the hub's subscribers and the watcher's holders in step: a file is
// watched exactly while some live-sync stream or wire handler needs it, and
// every stream is removed once, whether it ended by itself or was dropped.
//
// Thread-safety: mu_ serialises attaching, removing and leasing. Lock order:
// a file's write lock, then mu_, then the hub's or the watcher's mutex. The
// publications call the hub without mu_ (so the watcher can publish while
// streams attach) and take it only to remove dropped subscribers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "livesync/hub.h"
#include "livesync/watcher.h"
#include "session/manager.h"

namespace pageloom::livesync {

class streamCoordinator {
 public:
  streamCoordinator(hub* h, watcher* w) : hub_(h), watcher_(w) {}

  // Attaches the stream and holds a watch on its file.
  hub::Attached add(const std::shared_ptr<subscriber>& s, const std::shared_ptr<session::File>& file);
  // Detaches the stream once: later calls for the same subscriber do nothing.
  void remove(const std::shared_ptr<subscriber>& s, const std::shared_ptr<session::File>& file);
  // A watch held by something other than a stream (a wire handler).
  void lease(const std::shared_ptr<session::File>& file);
  void unlease(const std::shared_ptr<session::File>& file);
  void pokeWatcher(const std::string& path);

  void relay(const std::shared_ptr<session::File>& file, encodedHTML html, std::string_view sender,
             std::string_view identityMap);
  void broadcastSaved(const std::shared_ptr<session::File>& file, std::string_view html, std::string_view sender);
  void notifyWarning(const std::shared_ptr<session::File>& file, std::string_view message);
  // True when at least one stream took a frame.
  bool publishExternalChange(const std::shared_ptr<session::File>& file, std::string_view message,
                             std::string_view html);
  void markAbsent(const std::string& path);

 private:
  void removeDropped(const hub::Dropped& dropped, const std::shared_ptr<session::File>& file);

  std::mutex mu_;
  hub* const hub_;
  watcher* const watcher_;
};

}  // namespace pageloom::livesync
