// Event streams (text/event-stream) on both sides of the connection. The
// server side: the stream's head, frames written each within its own short
// deadline, the pump that carries a frame queue to the client with a
// keep-alive comment while nothing happens, and the client's resume point
// (Last-Event-ID). The client side: a reader that splits the bytes of a
// stream into events.
//
// Thread-safety: the functions are for the thread serving the request; a
// reader belongs to one stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "util/frame_queue.h"

namespace pageloom::net {

// Each frame, the keep-alive comment included, must leave within this.
inline constexpr auto kEventFrameTimeout = std::chrono::seconds(2);
// A comment goes out after this long without a frame.
inline constexpr auto kEventKeepAlive = std::chrono::seconds(25);
// The comment an event stream sends to keep its connection alive.
inline constexpr std::string_view kKeepAliveComment = ": keepalive\n\n";

// Clears the response's write deadline (the stream outlives it; each frame
// gets its own), writes the 200 head (Content-Type: text/event-stream,
// Cache-Control: no-store, Connection: keep-alive, X-Accel-Buffering: no)
// and flushes it. False when the connection failed.
bool startEventStream(ResponseWriter& w);

// One frame, written and flushed within kEventFrameTimeout. False when the
// connection failed.
bool writeEventFrame(ResponseWriter& w, std::string_view bytes);

// The rest of a stream once its head and first frames are out: the queue's
// frames as they come and a keep-alive comment after kEventKeepAlive of
// silence, until the client goes, a write fails or the queue stops. With
// `drainOnStop`, frames queued before the stop still go out.
void pumpEventStream(ResponseWriter& w, Request& r, util::FrameQueue& queue, bool drainOnStop);

// The event id a client resumes after: its Last-Event-ID header, else the
// "lastEventId" query parameter (for clients that cannot set the header).
int64_t lastEventID(const Request& r);
// An event id as a client sends it back: a decimal 64-bit integer, an
// optional "+", white space around it; anything else, or a negative value,
// is 0.
int64_t parseEventID(std::string_view text);

// Splits the bytes of an event stream, as they arrive in pieces, into
// events: "id:" and "data:" lines (several data lines joined by line feeds),
// an event ended by a blank line, comments and other fields ignored, lines
// ended by LF or CRLF. The id given with an event is the last one the
// stream set, as a browser keeps it.
class EventStreamReader {
 public:
  // Receives each event with data; returns whether it was taken (only then
  // does lastID() move to its id).
  using EventFunc = std::function<bool(const std::string& id, const std::string& data)>;
  static constexpr size_t kDefaultMaxLine = 1114112;

  explicit EventStreamReader(EventFunc onEvent, size_t maxLine = kDefaultMaxLine)
      : onEvent_(std::move(onEvent)), maxLine_(maxLine) {}
  // False once a line grew past `maxLine` bytes: the stream must end.
  bool feed(std::string_view bytes);
  // The id of the last event taken ("" before one).
  const std::string& lastID() const { return lastID_; }

 private:
  void line(std::string_view l);

  EventFunc onEvent_;
  const size_t maxLine_;
  std::string partial_;
  std::string pendingID_;
  std::vector<std::string> data_;
  std::string lastID_;
};

}  // namespace pageloom::net
