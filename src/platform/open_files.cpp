/*
 * Keeps one callback behind a mutex; delivery copies it under the lock and calls the copy
 * unlocked, so that the callback may itself call OnOpenFile without deadlock.
 */
#include "platform/open_files.h"

#include <mutex>

namespace pageloom::platform {
namespace {
std::mutex bridgeMu;
std::function<void(const std::string&)> bridgeCallback;  // guarded by bridgeMu
}  // namespace

void OnOpenFile(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(bridgeMu);
  bridgeCallback = std::move(callback);
}

void deliverOpenFile(const std::string& path) {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard lock(bridgeMu);
    callback = bridgeCallback;
  }
  if (callback) callback(path);
}

}  // namespace pageloom::platform
