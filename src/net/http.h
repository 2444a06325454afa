// The handler side of the HTTP layer: requests, response writers and handlers,
// shaped after Go's net/http so that handlers read the same way.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace pageloom::net {

using Clock = std::chrono::steady_clock;

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Inline: header lookups compare every field's name, most of them of
// another length.
inline bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // percent-decoded
  std::string rawPath;   // as sent, without the query
  std::string rawQuery;  // after "?", without it
  std::string proto;     // "HTTP/1.1"
  std::string host;      // the Host header
  Headers header;
  std::map<std::string, std::string> pathValues;  // set by the router, decoded

  std::string PathValue(const std::string& name) const;
  // The first value of the query parameter, decoded; "" if absent.
  std::string QueryValue(const std::string& name) const;
  bool HasQuery(const std::string& name) const;

  // Reads the whole body. More than `limit` bytes fail with ErrorKind::TooLarge
  // ("http: request body too large"); bytes past the limit are not kept.
  util::Result<std::string> ReadBody(size_t limit);
  // True once the client went away or the server is closing.
  bool Done() const;
  // Waits up to `d` for Done(); returns Done().
  bool WaitDone(std::chrono::milliseconds d) const;
  // Waits up to `d` for Done() or for `fd` to become readable, whichever
  // comes first; Done wins when both happened.
  enum class Wake { TimedOut, Done, Ready };
  Wake WaitDoneOr(int fd, std::chrono::milliseconds d) const;

  // Wired up by the connection that received the request.
  std::function<util::Result<std::string>(size_t)> bodyReader;
  // Waits for the connection to end or `fd` (when not -1) to be readable.
  std::function<Wake(int fd, std::chrono::milliseconds)> doneWaiter;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The first call sets the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Sends (or buffers) body bytes, writing status 200 first when none was
  // written. False once the connection has failed.
  virtual bool Write(std::string_view data) = 0;
  // Sends everything buffered so far; the response is then streamed.
  virtual bool Flush() = 0;
  // Moves the write deadline of this response; nullopt clears it.
  virtual void SetWriteDeadline(std::optional<Clock::time_point> deadline) = 0;
  // The status written so far (0 before WriteHeader or Write).
  virtual int Status() const = 0;
  // Sends `length` bytes of the open file `fd` from `offset` as body bytes,
  // like Write; a connection sends them straight from the file, without
  // holding them in memory. False when the connection failed or the file
  // ended early (the response is then cut short).
  virtual bool SendFile(int fd, int64_t offset, int64_t length);
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The reason phrase of a status code ("Not Found").
std::string_view statusText(int status);

// Writes `message` + "\n" as text/plain; charset=utf-8 with nosniff, as
// error answers do.
void Error(ResponseWriter& w, std::string_view message, int status);

// Percent-decoding; nullopt for a malformed escape.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace);
// Escapes a path for a URL, keeping "/" and unreserved characters.
std::string escapePath(std::string_view path);

}  // namespace pageloom::net
