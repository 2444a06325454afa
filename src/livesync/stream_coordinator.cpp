/*
 * Pairs each hub subscription with a counted watch on the same file, so that streams ending in
 * different ways still release exactly what they took. Publications go to the hub first; the
 * subscribers it reports as dropped then pass through the same removal as streams that ended by
 * themselves.
 */
#include "livesync/stream_coordinator.h"

namespace pageloom::livesync {

hub::Attached streamCoordinator::add(const std::shared_ptr<subscriber>& s,
                                     const std::shared_ptr<session::File>& file) {
  std::lock_guard lock(mu_);
  hub::Attached out = hub_->add(s);
  watcher_->watch(file);
  return out;
}

void streamCoordinator::remove(const std::shared_ptr<subscriber>& s, const std::shared_ptr<session::File>& file) {
  std::lock_guard lock(mu_);
  // Tested and set under mu_, so a stream that was dropped and also ends by itself releases one
  // watch; a second unwatch would take the reference of another stream on that file.
  if (s->removed) return;
  s->removed = true;
  watcher_->unwatch(file);
  hub_->remove(s);
  s->stop();
}

void streamCoordinator::lease(const std::shared_ptr<session::File>& file) {
  std::lock_guard lock(mu_);
  watcher_->watch(file);
}

void streamCoordinator::unlease(const std::shared_ptr<session::File>& file) {
  std::lock_guard lock(mu_);
  watcher_->unwatch(file);
}

void streamCoordinator::pokeWatcher(const std::string& path) {
  std::lock_guard lock(mu_);
  watcher_->poke(path);
}

void streamCoordinator::removeDropped(const hub::Dropped& dropped, const std::shared_ptr<session::File>& file) {
  // remove() locks mu_ for each subscriber and std::mutex is not recursive, so the caller must not
  // hold it. With three streams on the file and two dropped, the watch count falls from 3 to 1.
  for (const auto& s : dropped) remove(s, file);
}

void streamCoordinator::relay(const std::shared_ptr<session::File>& file, encodedHTML html,
                              std::string_view sender, std::string_view identityMap) {
  removeDropped(hub_->relay(file->AbsPath, html, sender, identityMap), file);
}

void streamCoordinator::broadcastSaved(const std::shared_ptr<session::File>& file, std::string_view html,
                                       std::string_view sender) {
  removeDropped(hub_->broadcastSaved(file->AbsPath, html, sender), file);
}

void streamCoordinator::notifyWarning(const std::shared_ptr<session::File>& file, std::string_view message) {
  removeDropped(hub_->notifyWarning(file->AbsPath, message), file);
}

bool streamCoordinator::publishExternalChange(const std::shared_ptr<session::File>& file, std::string_view message,
                                              std::string_view html) {
  auto published = hub_->publishExternalChange(file->AbsPath, message, html);
  removeDropped(published.dropped, file);
  return published.delivered;
}

void streamCoordinator::markAbsent(const std::string& path) { hub_->markAbsent(path); }

}  // namespace pageloom::livesync
