/*
 * Numbers each published frame, formats it once as a server-sent event and offers the same bytes
 * to the subscribers of its file. Attaching, detaching and publishing work on one channel map
 * under one lock, which the functions ending in Locked expect their caller to hold. The first
 * terminal frame of an id also joins the channel's retained set, which add reads back for a
 * resuming stream. Age, count per file and total bytes limit that set, and terminalBytes_ has to
 * follow each change to it.
 */
#include "wire/hub.h"

#include <algorithm>

namespace pageloom::wire {
namespace {

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// --- wireHub ---

int64_t wireHub::nextSeqLocked() {
  const int64_t nowMs = unixMillis();
  // Numbers strictly increase even when the clock stands still or steps back: with seq_ at 1000, a
  // clock of 1000 gives 1001 and a clock of 5000 gives 5000.
  seq_ = seq_ < nowMs ? nowMs : seq_ + 1;
  return seq_;
}

util::Result<std::vector<Frame>> wireHub::add(const std::shared_ptr<wireSub>& s, int64_t lastEventID) {
  std::lock_guard lock(mu_);
  if (closed_) return util::Error("shutting down", util::ErrorKind::Closed);
  // The sweep may erase channels, so it has to run before ch is taken.
  sweepLocked();
  wireChannel& ch = chans_[s->key];
  if (s->handler) {
    // A channel with a handler is never empty, so a refusal leaves none behind.
    if (ch.handler) return util::Error("a handler is already attached", util::ErrorKind::Exists);
    ch.handler = s;
  } else if (ch.subs.size() >= kSubscribersPerFile) {
    return util::Error("too many wire subscribers", util::ErrorKind::TooLarge);
  }
  ch.subs.push_back(s);
  // Joining and collecting the replay under one lock means a retained frame reaches this stream by
  // replay or by its queue, not by both.
  std::vector<std::pair<int64_t, Frame>> found;
  if (lastEventID > 0) {
    for (const auto& [id, t] : ch.terminal) {
      if (t.seq > lastEventID) found.emplace_back(t.seq, t.frame);
    }
  }
  // The map has no order, so the frames are sorted by number.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Frame> replay;
  for (auto& [seq, f] : found) replay.push_back(std::move(f));
  return replay;
}

void wireHub::detachLocked(const std::shared_ptr<wireSub>& s) {
  s->removed = true;
  auto it = chans_.find(s->key);
  if (it == chans_.end()) return;
  wireChannel& ch = it->second;
  ch.subs.erase(std::remove(ch.subs.begin(), ch.subs.end(), s), ch.subs.end());
  if (ch.handler == s) ch.handler.reset();
  // Retained frames keep a channel alive after its last subscriber leaves, so that a reconnect can
  // still find them.
  if (ch.subs.empty() && ch.terminal.empty()) chans_.erase(it);
}

void wireHub::remove(const std::shared_ptr<wireSub>& s) {
  {
    std::lock_guard lock(mu_);
    if (s->removed) return;
    detachLocked(s);
    sweepLocked();
  }
  s->stop();
}

wireHub::Delivered wireHub::publish(const std::string& path, const wireEnvelope& frame) {
  Delivered out;
  std::vector<std::shared_ptr<wireSub>> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = chans_.find(path);
    // The test is for a channel, not for subscribers: one kept by retained frames alone still
    // accepts new terminal frames.
    if (closed_ || it == chans_.end()) return out;
    wireChannel& ch = it->second;
    const int64_t seq = nextSeqLocked();
    auto bytes = std::make_shared<const std::string>("id: " + std::to_string(seq) + "\ndata: " +
                                                     encodePublished(frame) + "\n\n");
    // A later terminal frame with an id still retained is delivered but does not replace the
    // first.
    if (isTerminal(frame.type) && !frame.id.empty() && ch.terminal.count(frame.id) == 0) {
      ch.terminal.emplace(frame.id, wireTerminal{seq, bytes, now()});
      ch.order.push_back(frame.id);
      terminalBytes_ += bytes->size();
      expireLocked(ch);
    }
    for (const auto& s : ch.subs) {
      switch (s->offer(bytes)) {
        case wireSub::Offer::Accepted:
          (s == ch.handler ? out.handler : out.observers) += 1;
          break;
        case wireSub::Offer::Full:
          // Detaching here would change ch.subs during the loop over it, so full subscribers are
          // set aside.
          dropped.push_back(s);
          break;
        case wireSub::Offer::Stopped:
          break;
      }
    }
    for (const auto& s : dropped) detachLocked(s);
    // The byte cap may delete channels, so it runs after the last use of `ch`.
    enforceTerminalBytesLocked();
  }
  for (const auto& s : dropped) s->stop();
  return out;
}

void wireHub::dropTerminalLocked(wireChannel& ch, const std::string& id) {
  auto it = ch.terminal.find(id);
  if (it == ch.terminal.end()) return;
  terminalBytes_ -= it->second.frame->size();
  ch.terminal.erase(it);
  ch.order.erase(std::find(ch.order.begin(), ch.order.end(), id));
}

void wireHub::expireLocked(wireChannel& ch) {
  const auto cutoff = now() - kTerminalLife;
  // Dropping erases from ch.order, so the expired ids are copied out first.
  std::vector<std::string> old;
  for (const auto& id : ch.order) {
    if (ch.terminal.at(id).at < cutoff) old.push_back(id);
  }
  for (const auto& id : old) dropTerminalLocked(ch, id);
  while (ch.terminal.size() > kTerminalsPerFile) {
    const std::string* oldest = nullptr;
    for (const auto& id : ch.order) {
      if (oldest == nullptr || ch.terminal.at(id).at < ch.terminal.at(*oldest).at) oldest = &id;
    }
    dropTerminalLocked(ch, std::string(*oldest));
  }
}

void wireHub::enforceTerminalBytesLocked() {
  // A single frame above the cap pushes out the older ones and then itself; subscribers that
  // accepted it are unaffected.
  while (terminalBytes_ > kTerminalBytes) {
    std::string oldestPath, oldestID;
    Clock::time_point oldestAt{};
    bool any = false;
    for (auto& [path, ch] : chans_) {
      for (const auto& id : ch.order) {
        const auto at = ch.terminal.at(id).at;
        if (!any || at < oldestAt) {
          any = true;
          oldestAt = at;
          oldestPath = path;
          oldestID = id;
        }
      }
    }
    if (!any) return;
    wireChannel& ch = chans_.at(oldestPath);
    dropTerminalLocked(ch, oldestID);
    if (ch.subs.empty() && ch.terminal.empty()) chans_.erase(oldestPath);
  }
}

void wireHub::sweepLocked() {
  for (auto it = chans_.begin(); it != chans_.end();) {
    expireLocked(it->second);
    if (it->second.subs.empty() && it->second.terminal.empty()) {
      it = chans_.erase(it);
    } else {
      ++it;
    }
  }
  enforceTerminalBytesLocked();
}

void wireHub::shutdown() {
  std::vector<std::shared_ptr<wireSub>> all;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closing_.Notify();
    for (auto& [path, ch] : chans_) {
      for (const auto& s : ch.subs) {
        // Marking each subscriber makes a later remove return early, since the stop below already
        // covers it.
        s->removed = true;
        all.push_back(s);
      }
    }
    chans_.clear();
    terminalBytes_ = 0;
  }
  for (const auto& s : all) s->stop();
}

size_t wireHub::channelCount() {
  std::lock_guard lock(mu_);
  return chans_.size();
}

size_t wireHub::retainedBytes() {
  std::lock_guard lock(mu_);
  return terminalBytes_;
}

}  // namespace pageloom::wire
