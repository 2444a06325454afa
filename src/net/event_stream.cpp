/*
 * Serves and reads event streams. When serving, the head goes out first, then the pump waits on
 * the request and the queue's wake descriptor and writes what is queued, ending at the first
 * failed write. When reading, bytes collect in partial_ until a line feed, and a blank line
 * delivers the event.
 */
#include "net/event_stream.h"

#include <algorithm>
#include <charconv>

#include "util/strings.h"

namespace pageloom::net {

bool startEventStream(ResponseWriter& w) {
  w.SetWriteDeadline(std::nullopt);
  Headers& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-store");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  return w.Flush();
}

bool writeEventFrame(ResponseWriter& w, std::string_view bytes) {
  w.SetWriteDeadline(Clock::now() + kEventFrameTimeout);
  return w.Write(bytes) && w.Flush();
}

void pumpEventStream(ResponseWriter& w, Request& r, util::FrameQueue& queue, bool drainOnStop) {
  // Advances in fixed steps that frames do not move. Once it has passed, `left` is negative and
  // the clamp turns the wait into a mere poll.
  auto nextKeepAlive = Clock::now() + kEventKeepAlive;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextKeepAlive - Clock::now());
    switch (r.WaitDoneOr(queue.wake().fd(), std::max(left, std::chrono::milliseconds(0)))) {
      case Request::Wake::Done:
        return;
      case Request::Wake::TimedOut:
        if (!writeEventFrame(w, kKeepAliveComment)) return;
        nextKeepAlive += kEventKeepAlive;
        break;
      case Request::Wake::Ready:
        // Drained before the frames are taken, so a signal raised while they are being written
        // still ends the next wait.
        queue.wake().Drain();
        if (!drainOnStop && queue.stopped()) return;
        while (auto frame = queue.next()) {
          if (!writeEventFrame(w, *frame)) return;
        }
        if (queue.stopped()) return;
        break;
    }
  }
}

int64_t lastEventID(const Request& r) {
  std::string last = r.header.Get("Last-Event-ID");
  // An empty header counts as absent, but a malformed one does not: "x" yields 0 without a look at
  // the query.
  if (last.empty()) last = r.QueryValue("lastEventId");
  return parseEventID(last);
}

int64_t parseEventID(std::string_view text) {
  const std::string_view t = util::trimSpace(text);
  int64_t v = 0;
  const char* begin = t.data();
  if (!t.empty() && t[0] == '+') ++begin;
  const auto [end, ec] = std::from_chars(begin, t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v < 0) return 0;
  return v;
}

bool EventStreamReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      return partial_.size() <= maxLine_;
    }
    partial_.append(bytes.substr(0, nl));
    bytes.remove_prefix(nl + 1);
    if (partial_.size() > maxLine_) return false;
    // Done only once the line feed is here, so a CRLF split between two pieces works; the carriage
    // return has already counted towards maxLine_.
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    line(partial_);
    partial_.clear();
  }
  return true;
}

void EventStreamReader::line(std::string_view l) {
  if (l.empty()) {
    // An id without data delivers nothing but stays pending for the next event.
    if (data_.empty()) return;
    std::string data;
    for (size_t i = 0; i < data_.size(); ++i) {
      if (i > 0) data += '\n';
      data += data_[i];
    }
    data_.clear();
    if (onEvent_(pendingID_, data)) lastID_ = pendingID_;
    return;
  }
  if (l[0] == ':') return;
  if (util::startsWith(l, "id:")) {
    pendingID_ = std::string(util::trimSpace(l.substr(3)));
  } else if (util::startsWith(l, "data:")) {
    std::string_view rest = l.substr(5);
    // Drops one space at most, so "data:  x" keeps the second.
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    data_.emplace_back(rest);
  }
}

}  // namespace pageloom::net
