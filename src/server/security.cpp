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
    if (!wrote_) {
      wrote_ = true;
      status_ = s;
    }
    w_.WriteHeader(s);
  }
  bool Write(std::string_view d) override {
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
  int status_ = 200;
};

// Go's formatting of a fraction: digits after the point, trailing zeros dropped.
std::string withFraction(int64_t whole, int64_t frac, int digits) {
  std::string f = fmt::format("{:0{}d}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f.empty() ? std::to_string(whole) : fmt::format("{}.{}", whole, f);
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
    if (!ValidateHost(r, port) || r.header.Get("Sec-Fetch-Site") == "cross-site") {
      forbidden(w);
      return;
    }
    next(w, r);
  };
}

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

net::Handler loggingMiddleware(logging::Logger* logger, net::Handler next) {
  return [logger, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    statusRecorder rec(w);
    next(rec, r);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (logger != nullptr) {
      logger->Printf("{} {} {} {}", r.method, redactPath(r.path), rec.recorded(),
                     formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    }
  };
}

std::string redactPath(const std::string& path) {
  static constexpr const char* kPrefixes[] = {"/_/save/",     "/_/read/",    "/_/meta/",
                                              "/_/versions/", "/_/version/", "/_/restore/",
                                              "/_/workspace-request/"};
  for (const char* p : kPrefixes) {
    if (util::startsWith(path, p)) return std::string(p) + "<redacted>";
  }
  return path;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1'000'000) return sign + withFraction(ns / 1000, ns % 1000, 3) + "µs";
  if (ns < 1'000'000'000) return sign + withFraction(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
  const int64_t totalSecs = ns / 1'000'000'000;
  const std::string secs = withFraction(totalSecs % 60, ns % 1'000'000'000, 9) + "s";
  const int64_t mins = totalSecs / 60;
  if (mins == 0) return sign + secs;
  if (mins < 60) return sign + fmt::format("{}m{}", mins, secs);
  return sign + fmt::format("{}h{}m{}", mins / 60, mins % 60, secs);
}

util::Result<std::string> ValidatePath(const std::string& rel, const std::string& home) {
  if ((!rel.empty() && rel[0] == '/') || rel.find('\0') != std::string::npos) {
    return util::Error("invalid path: " + util::quote(rel), util::ErrorKind::Invalid);
  }
  const std::string joined = util::joinPath(home, rel);
  auto [contained, ok] = session::ContainWithinHome(home, joined);
  if (!ok) return util::Error("path escapes home directory: " + util::quote(rel), util::ErrorKind::OutsideHome);
  return contained;
}

}  // namespace pageloom::server
