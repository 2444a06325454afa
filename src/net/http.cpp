/*
 * Implements header storage, request queries and waits, the fallback file sender, the plain error
 * answer and percent-coding. A request reaches its connection only through the two callbacks wired
 * into it, bodyReader and doneWaiter, and without them it acts as one with an empty body that
 * never ends. Query lookups decode the raw query anew on each call, while the response helpers
 * work purely through the virtual ResponseWriter interface.
 */
#include "net/http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <thread>

#include "util/strings.h"

namespace pageloom::net {

// A missing field and one with an empty value both give "" here; Has() tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFoldASCII(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFoldASCII(k, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string value) {
  // Removing first means a replaced field moves to the end of the order instead of keeping its old
  // place.
  Del(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  if (fields_.empty()) fields_.reserve(16);  // a request's or an answer's usual number, in one allocation
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

std::string Request::PathValue(const std::string& name) const {
  const auto it = pathValues.find(name);
  return it == pathValues.end() ? "" : it->second;
}

namespace {
// Calls fn(key, value) for each query pair, decoded; stops when fn returns true.
template <class Fn>
void eachQuery(std::string_view q, Fn fn) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // The pairs are split before decoding, so an escaped "%26" stays inside its value. `pair`
    // still views the original text after q moves on.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", and pairs with a raw semicolon are skipped, and so are those
    // with a malformed escape below; the rest of the query still counts.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    // A key without "=" gets an empty value, so for "a&b=1" HasQuery("a") is true while
    // QueryValue("a") is "".
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    if (fn(*key, *value)) return;
  }
}
}  // namespace

std::string Request::QueryValue(const std::string& name) const {
  std::string out;
  eachQuery(rawQuery, [&](const std::string& k, const std::string& v) {
    if (k != name) return false;
    out = v;
    return true;
  });
  return out;
}

bool Request::HasQuery(const std::string& name) const {
  bool found = false;
  // The assignment is also the stop signal: the walk ends at the first match, so a later pair
  // cannot set `found` back to false.
  eachQuery(rawQuery, [&](const std::string& k, const std::string&) { return found = (k == name); });
  return found;
}

util::Result<std::string> Request::ReadBody(size_t limit) {
  if (!bodyReader) return std::string();
  return bodyReader(limit);
}

// A zero wait with no descriptor makes this a poll of the connection's state.
bool Request::Done() const { return doneWaiter && doneWaiter(-1, std::chrono::milliseconds(0)) == Wake::Done; }

bool Request::WaitDone(std::chrono::milliseconds d) const { return WaitDoneOr(-1, d) == Wake::Done; }

Request::Wake Request::WaitDoneOr(int fd, std::chrono::milliseconds d) const {
  if (doneWaiter) return doneWaiter(fd, d);
  // With no connection behind the request, `fd` is ignored and the full time passes.
  std::this_thread::sleep_for(d);
  return Wake::TimedOut;
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

bool ResponseWriter::SendFile(int fd, int64_t offset, int64_t length) {
  // The buffer is capped at 256 KiB, so 600000 bytes go out as 262144, 262144 and 75712 when every
  // read is full.
  std::string buf(static_cast<size_t>(std::min<int64_t>(length, 256 * 1024)), '\0');
  while (length > 0) {
    // pread takes an explicit offset, so the descriptor's own file position is neither used nor
    // moved.
    const ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(length, buf.size())), offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `length` bytes were read; the pieces already written cannot
    // be taken back.
    if (n <= 0) return false;
    if (!Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
    offset += n;
    length -= n;
  }
  return true;
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A length set for the intended body would not match the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  if (s.find('%') == std::string_view::npos && (!plusIsSpace || s.find('+') == std::string_view::npos)) {
    return std::string(s);  // nothing to decode, as in most paths
  }
  std::string out;
  out.reserve(s.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must be present: "%4" at the end is malformed, while in "%41" the last digit
      // sits at i + 2 = 2, below the size of 3.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The output is not scanned again, so "%2541" decodes
      // to "%41" and no further.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because bytes from 0x80 up would otherwise turn negative where char is signed and
  // index kHex out of range.
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '/' || c == '$' || c == '&' || c == '+' ||
                      c == ',' || c == ':' || c == ';' || c == '=' || c == '@' || c == '!' || c == '\'' ||
                      c == '(' || c == ')' || c == '*';
    // "%", "?" and "#" are not kept, so "%20" becomes "%2520" and a name cannot start a query or
    // fragment.
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace pageloom::net
