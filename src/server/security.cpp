/*
 * Guards and logs requests before a route's handler sees them, and maps a URL path to a file path
 * under home. Each middleware returns a handler that owns the next one and either calls it or
 * answers 403 itself. The host check and the same-origin check complement each other: the second
 * compares Origin with the request's own Host, which the first ties to this machine and port. The
 * logging wrapper passes a recording writer down the chain and builds its line once the handler
 * has returned.
 */
#include "server/security.h"

#include <fmt/format.h>

#include "session/path_rules.h"
#include "util/fs.h"
#include "util/strings.h"

namespace pageloom::server {
namespace {

void forbidden(net::ResponseWriter& w) { net::Error(w, "Forbidden", 403); }

// Records the status a handler wrote, forwarding everything else.
class statusRecorder final : public net::ResponseWriter {
 public:
  explicit statusRecorder(net::ResponseWriter& w) : w_(w) {}
  net::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int s) override {
    // Only the first status is recorded, though later calls are still forwarded.
    if (!wrote_) {
      wrote_ = true;
      status_ = s;
    }
    w_.WriteHeader(s);
  }
  bool Write(std::string_view d) override {
    // A body sent without WriteHeader implies 200, so a status set afterwards must not change the
    // record.
    wrote_ = true;
    return w_.Write(d);
  }
  bool Flush() override { return w_.Flush(); }
  bool SendFile(int fd, int64_t offset, int64_t length) override {
    wrote_ = true;
    return w_.SendFile(fd, offset, length);
  }
  void SetWriteDeadline(std::optional<net::Clock::time_point> d) override { w_.SetWriteDeadline(d); }
  int Status() const override { return w_.Status(); }
  int recorded() const { return status_; }

 private:
  net::ResponseWriter& w_;
  bool wrote_ = false;
  // Also what gets logged for a handler that writes nothing at all.
  int status_ = 200;
};

// Appends the decimal digits of `v`.
void appendInt(std::string& out, int64_t v) {
  // An int64_t has at most 19 digits. They come out last first and are appended in reverse;
  // do-while makes 0 give "0". v must not be negative.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) out += digits[--n];
}

// Go's formatting of a fraction: digits after the point, trailing zeros dropped.
void appendWithFraction(std::string& out, int64_t whole, int64_t frac, int digits) {
  // frac must be below 10 to the power of digits, and digits at most 9, the size of f.
  appendInt(out, whole);
  if (frac == 0) return;
  char f[9];
  // Filling all the places keeps leading zeros: 1050 ns arrives as whole 1, frac 50, digits 3,
  // becomes "050" and ends as "1.05".
  for (int i = digits - 1; i >= 0; --i) {
    f[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  // Trimming stops in time because frac was not 0, so at least one digit is not '0'.
  int used = digits;
  while (f[used - 1] == '0') --used;
  out += '.';
  out.append(f, static_cast<size_t>(used));
}

}  // namespace

bool ValidateHost(const net::Request& r, int port) {
  const std::string_view host = r.host;
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  return (name == "127.0.0.1" || name == "localhost") && host.substr(colon + 1) == std::to_string(port);
}

net::Handler HostValidationMiddleware(int port, net::Handler next) {
  return [port, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    // A request without Sec-Fetch-Site passes here, so command-line clients can use routes that
    // lack sameOrigin.
    if (!ValidateHost(r, port) || r.header.Get("Sec-Fetch-Site") == "cross-site") {
      forbidden(w);
      return;
    }
    next(w, r);
  };
}

// Stricter than the host check: a missing Sec-Fetch-Site is refused. Origin may be absent, since
// browsers leave it out of ordinary same-origin GETs, but when present it must match scheme, name
// and port.
net::Handler sameOrigin(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (r.header.Get("Sec-Fetch-Site") != "same-origin") {
      forbidden(w);
      return;
    }
    if (r.header.Has("Origin") && r.header.Get("Origin") != "http://" + r.host) {
      forbidden(w);
      return;
    }
    next(w, r);
  };
}

// The logger is held by reference and must outlive the handler. A streamed answer is logged when
// it ends, with its whole duration.
net::Handler loggingMiddleware(logging::Logger& logger, net::Handler next) {
  return [&logger, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    // Lives on this stack frame, so a handler must not keep the writer after returning.
    statusRecorder rec(w);
    next(rec, r);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // "GET /notes/a.html 200 1.2ms", put together by hand: this runs for
    // every request.
    fmt::memory_buffer line;
    const auto put = [&](std::string_view s) { line.append(s.data(), s.data() + s.size()); };
    put(r.method);
    put(" ");
    put(redactPath(r.path));
    put(" ");
    put(fmt::format_int(rec.recorded()).c_str());
    put(" ");
    put(formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    logger.Queue({line.data(), line.size()});
  };
}

// The result may view into path, so path must outlive it. A new route with a token in its path
// needs an entry here, or the token is logged.
std::string_view redactPath(const std::string& path) {
  // Each entry is a token-bearing prefix followed by "<redacted>".
  static constexpr std::string_view kRedacted[] = {
      "/_/save/<redacted>",     "/_/read/<redacted>",    "/_/meta/<redacted>",
      "/_/versions/<redacted>", "/_/version/<redacted>", "/_/restore/<redacted>",
      "/_/workspace-request/<redacted>", "/_/history/<redacted>", "/_/preview/<redacted>",
      "/_/diff/<redacted>"};
  constexpr size_t kMark = std::string_view("<redacted>").size();
  for (const std::string_view redacted : kRedacted) {
    // For the save entry, 18 characters less the 10 of the mark leave "/_/save/" to compare.
    // Whatever follows the prefix is dropped.
    if (util::startsWith(path, redacted.substr(0, redacted.size() - kMark))) return redacted;
  }
  return path;
}

// Picks the unit by size: 1'500 ns gives "1.5µs", 90'500'000'000 ns gives "1m30.5s".
std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  // Short enough to stay inside the string: no allocation per logged request.
  std::string out;
  if (ns < 0) {
    out += '-';
    ns = -ns;
  }
  if (ns < 1000) {
    appendInt(out, ns);
    out += "ns";
  } else if (ns < 1'000'000) {
    appendWithFraction(out, ns / 1000, ns % 1000, 3);
    out += "µs";
  } else if (ns < 1'000'000'000) {
    appendWithFraction(out, ns / 1'000'000, ns % 1'000'000, 6);
    out += "ms";
  } else {
    const int64_t totalSecs = ns / 1'000'000'000;
    const int64_t mins = totalSecs / 60;
    if (mins >= 60) {
      appendInt(out, mins / 60);
      out += 'h';
    }
    // Tests the total minutes, not the remainder, so a full hour reads "1h0m0s".
    if (mins > 0) {
      appendInt(out, mins % 60);
      out += 'm';
    }
    appendWithFraction(out, totalSecs % 60, ns % 1'000'000'000, 9);
    out += 's';
  }
  return out;
}

util::Result<std::string> ValidatePath(const std::string& rel, const std::string& home) {
  // System calls end a path at a NUL, so the path checked and the path opened would differ. An
  // empty rel is let through and stands for home itself.
  if ((!rel.empty() && rel[0] == '/') || rel.find('\0') != std::string::npos) {
    return util::Error("invalid path: " + util::quote(rel), util::ErrorKind::Invalid);
  }
  const std::string joined = util::joinPath(home, rel);
  // Containment is judged on the joined path, and callers get the path ContainWithinHome returns,
  // not the joined one.
  auto [contained, ok] = session::ContainWithinHome(home, joined);
  if (!ok) return util::Error("path escapes home directory: " + util::quote(rel), util::ErrorKind::OutsideHome);
  return contained;
}

}  // namespace pageloom::server
