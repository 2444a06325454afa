// Serving a file's content the way browsers expect of static files: the type
// by extension (else sniffed), Last-Modified, conditional requests
// (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range:
// 304 and 412) and byte ranges (206, multipart for several ranges, 416).
// An ETag, when wanted, is set on the response before the call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/http.h"
#include "util/time_format.h"

namespace pageloom::net {

// Random access to the content: `size` bytes, read by offset.
struct ContentSource {
  int64_t size = 0;
  std::function<util::Result<std::string>(int64_t offset, int64_t length)> readAt;
  int fd = -1;  // the open file behind readAt, when there is one: sent without copying
  std::shared_ptr<const std::string> bytes;  // the content itself, when held in memory

  static ContentSource fromString(std::string data);
  static ContentSource fromShared(std::shared_ptr<const std::string> data);
  // Reads through `fd` (not owned; it must stay open while serving).
  static ContentSource fromFd(int fd, int64_t size);
};

// `modtime` in whole seconds, so that a file's time of any year fits; it
// gives Last-Modified unless it is absent, exactly the epoch (an unknown
// time) or of a year an HTTP date cannot carry (before 1 or after 9999).
void ServeContent(ResponseWriter& w, Request& r, const std::string& name,
                  std::optional<std::chrono::sys_seconds> modtime, const ContentSource& content);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string formatHTTPDate(std::chrono::sys_seconds t);
inline std::string formatHTTPDate(util::SysTime t) { return formatHTTPDate(std::chrono::floor<std::chrono::seconds>(t)); }
// Any of the three HTTP date forms; nullopt when none fits.
std::optional<std::chrono::sys_seconds> parseHTTPDate(const std::string& s);

// Whether an If-None-Match style list matches `etag` by weak comparison
// ("*" matches anything).
bool etagWeakMatch(const std::string& list, const std::string& etag);

}  // namespace pageloom::net
