/*
 * Answers a request for one piece of content, held in memory or read through a descriptor, with
 * conditional requests and byte ranges. ServeContent settles the preconditions first, then the
 * range to honour, the content type, the list of ranges and the headers, and sends the body last,
 * because a status that has gone out can no longer be changed. The response's headers are the
 * state the steps share: the entity tag is read from there, and planBody reads the content type an
 * earlier step set. ContentSource hides where the bytes come from behind a size and a positioned
 * read.
 */
#include "net/static_content.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "net/sniff.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace pageloom::net {
namespace {

using Seconds = std::chrono::seconds;

// Content is read and sent in pieces of this size.
constexpr int64_t kWholePiece = 256 * 1024;

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // The last position is inclusive: start 0 and length 100 of 1000 bytes read "bytes 0-99/1000".
  std::string contentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

enum class RangeError { None, Invalid, NoOverlap };

// Accepts digits only, so a sign or a space fails. Eighteen digits stay below the int64_t maximum
// of about 9.2e18, so the sum cannot overflow. `out` is untouched on failure.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Turns a Range header into start and length pairs that lie within `size`. For 1000 bytes,
// "bytes=0-99,200-" gives 0+100 and 200+800. On Invalid, `out` may already hold the ranges parsed
// before the bad one, so the caller must not use it then.
RangeError parseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeError::None;
  constexpr std::string_view b = "bytes=";
  if (!util::startsWith(s, b)) return RangeError::Invalid;
  bool noOverlap = false;
  std::string_view rest = s.substr(b.size());
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view ra = util::trimSpace(rest.substr(0, comma));
    // Empty list items, as in "0-1,,5-6", are skipped rather than refused.
    if (!ra.empty()) {
      const size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      const std::string_view startText = util::trimSpace(ra.substr(0, dash));
      const std::string_view endText = util::trimSpace(ra.substr(dash + 1));
      ByteRange r;
      if (startText.empty()) {
        int64_t n = 0;
        if (endText.empty() || !parseInt(endText, n)) return RangeError::Invalid;
        // "-500" asks for the last 500 bytes: of 1000 that is start 500, length 500. A suffix
        // longer than the content means all of it, and the cap keeps the start from going
        // negative.
        if (n > size) n = size;
        r.start = size - n;
        r.length = size - r.start;
      } else {
        int64_t i = 0;
        if (!parseInt(startText, i)) return RangeError::Invalid;
        // A range that starts past the end is dropped, not an error, as long as another one can be
        // served. The step past the comma is repeated here because `continue` jumps over the one
        // at the end of the loop.
        if (i >= size) {
          noOverlap = true;
          if (comma == std::string_view::npos) break;
          rest = rest.substr(comma + 1);
          continue;
        }
        r.start = i;
        if (endText.empty()) {
          r.length = size - r.start;
        } else {
          int64_t e = 0;
          if (!parseInt(endText, e) || r.start > e) return RangeError::Invalid;
          // An end beyond the content is cut to the last byte: "900-2000" of 1000 becomes start
          // 900, length 100.
          if (e >= size) e = size - 1;
          r.length = e - r.start + 1;
        }
      }
      out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

// One entity tag from the front of `s`: (tag with quotes, weak, rest).
bool scanETag(std::string_view& s, std::string& tag, bool& weak) {
  s = util::trimSpace(s);
  weak = false;
  if (util::startsWith(s, "W/")) {
    weak = true;
    s.remove_prefix(2);
  }
  // From here the weak mark is gone from `s`, so the returned tag never carries it: W/"v1", "v2"
  // gives the tag "v1" with its quotes, weak set, and leaves the comma and the second tag in `s`.
  if (s.size() < 2 || s[0] != '"') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      tag = std::string(s.substr(0, i + 1));
      s.remove_prefix(i + 1);
      return true;
    }
    // Spaces, control characters and DEL end the scan as malformed; bytes from 0x80 up are
    // allowed.
    if (c != 0x21 && (c < 0x23 || c == 0x7F)) return false;
  }
  return false;
}

// None means the header is absent, which lets the next precondition have its say; True lets the
// request go on, and False stops it.
enum class Cond { None, True, False };

Cond checkIfMatch(const std::string& im, const std::string& etag) {
  if (im.empty()) return Cond::None;
  std::string_view s = im;
  while (true) {
    s = util::trimSpace(s);
    if (s.empty()) break;
    if (s[0] == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s[0] == '*') return Cond::True;
    std::string tag;
    bool weak = false;
    if (!scanETag(s, tag, weak)) break;
    // The comparison is strong: a weak tag on either side never matches. A malformed list ends the
    // loop and counts as no match.
    if (!weak && !etag.empty() && !util::startsWith(etag, "W/") && tag == etag) return Cond::True;
  }
  return Cond::False;
}

std::string stripWeak(std::string_view t) { return std::string(util::startsWith(t, "W/") ? t.substr(2) : t); }

// The sense is reversed from If-Match: a matching tag gives False, because the client already has
// this version. A malformed list matches nothing and gives True.
Cond checkIfNoneMatch(const std::string& inm, const std::string& etag) {
  if (inm.empty()) return Cond::None;
  return etagWeakMatch(inm, etag) ? Cond::False : Cond::True;
}

// Strictly later, so equal times count as unmodified; without a time the answer is false.
bool modifiedAfter(std::optional<std::chrono::sys_seconds> modtime, std::chrono::sys_seconds t) {
  return modtime && *modtime > t;
}

// A 304 has no body, so the headers that describe one are removed. With an entity tag present the
// date is dropped as well.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// No usable time: none, the epoch itself, or a year out of an HTTP date's reach.
bool isZero(std::optional<std::chrono::sys_seconds> t) {
  using namespace std::chrono;
  if (!t || t->time_since_epoch().count() == 0) return true;
  const year y = year_month_day{floor<days>(*t)}.year();
  return y < year(1) || y > year(9999);
}

}  // namespace

// Weak marks are ignored on both sides, so W/"a" matches "a". A "*" matches even when the content
// has no tag; a malformed entry ends the search without a match.
bool etagWeakMatch(const std::string& list, const std::string& etag) {
  std::string_view s = list;
  while (true) {
    s = util::trimSpace(s);
    if (s.empty()) return false;
    if (s[0] == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s[0] == '*') return true;
    std::string tag;
    bool weak = false;
    if (!scanETag(s, tag, weak)) return false;
    if (!etag.empty() && stripWeak(tag) == stripWeak(etag)) return true;
  }
}

ContentSource ContentSource::fromString(std::string data) {
  return fromShared(std::make_shared<const std::string>(std::move(data)));
}

ContentSource ContentSource::fromShared(std::shared_ptr<const std::string> shared) {
  ContentSource c;
  c.size = static_cast<int64_t>(shared->size());
  // The lambda holds its own reference to the string, taken before `shared` is moved into `bytes`
  // below, so the data lives as long as any copy of the reader.
  c.readAt = [shared](int64_t off, int64_t len) -> util::Result<std::string> {
    return shared->substr(static_cast<size_t>(off), static_cast<size_t>(len));
  };
  c.bytes = std::move(shared);
  return c;
}

ContentSource ContentSource::fromFd(int fd, int64_t size) {
  ContentSource c;
  c.size = size;
  c.fd = fd;
  // Only the descriptor's number is kept and nothing here closes it, so it must stay open while
  // the source is in use. pread leaves the file offset alone.
  c.readAt = [fd](int64_t off, int64_t len) -> util::Result<std::string> {
    std::string out(static_cast<size_t>(len), '\0');
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(off + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Error::fromErrno("read");
      }
      // The end of the file came early, for instance because the file shrank; the result is then
      // shorter than asked, not an error.
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  };
  return c;
}

std::string formatHTTPDate(std::chrono::sys_seconds t) {
  // Calendar arithmetic only: gmtime_r and strftime take a process-wide
  // lock of the C library on every call.
  using namespace std::chrono;
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = floor<seconds>(t);
  // Files served one after the other often share their time.
  thread_local sys_seconds lastSecs{seconds::min()};
  thread_local std::string lastText;
  // The cache is per thread, so it needs no lock. Its first value is the smallest time there is,
  // which keeps the empty text from being returned for a real one.
  if (secs == lastSecs) return lastText;
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss time{secs - day};
  // c_encoding counts from Sunday as 0, the order of kDays, while months count from 1. 784111777
  // is day 9075 plus 31777 seconds and gives "Sun, 06 Nov 1994 08:49:37 GMT".
  lastText = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[weekday{day}.c_encoding()],
                         static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                         static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                         time.seconds().count());
  lastSecs = secs;
  return lastText;
}

std::optional<std::chrono::sys_seconds> parseHTTPDate(const std::string& s) {
  if (s.empty()) return std::nullopt;  // the usual case: no such header
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    // Cleared for each form, since a form that fails halfway may have filled some fields.
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    // The whole text must be used up, so trailing characters fail the form. timegm reads the
    // fields as UTC, whatever the local time zone.
    if (end != nullptr && *end == '\0') return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
  }
  return std::nullopt;
}

namespace {

// Answers 304 or 412 when the request's preconditions call for it, in the
// order the HTTP specification gives them; false when the content is to be
// sent.
bool answeredByPreconditions(ResponseWriter& w, Request& r, const std::string& etag,
                             std::optional<std::chrono::sys_seconds> modtime, bool getOrHead) {
  Cond ch = checkIfMatch(r.header.Get("If-Match"), etag);
  // The date counts only when there was no If-Match, as the tag is the more exact test. A date
  // that cannot be parsed is ignored.
  if (ch == Cond::None && !isZero(modtime)) {
    if (auto ius = parseHTTPDate(r.header.Get("If-Unmodified-Since"))) ch = modifiedAfter(modtime, *ius) ? Cond::False : Cond::True;
  }
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return true;
  }
  Cond inm = checkIfNoneMatch(r.header.Get("If-None-Match"), etag);
  if (inm == Cond::False) {
    // Only a read can be told to use its stored copy; for other methods the match means the
    // condition failed.
    if (getOrHead) {
      writeNotModified(w);
    } else {
      w.WriteHeader(412);
    }
    return true;
  }
  // Consulted only without If-None-Match: a tag that did not match means the content changed, even
  // if the date looks the same.
  if (inm == Cond::None && getOrHead && !isZero(modtime)) {
    if (auto ims = parseHTTPDate(r.header.Get("If-Modified-Since")); ims && !modifiedAfter(modtime, *ims)) {
      writeNotModified(w);
      return true;
    }
  }
  return false;
}

// The Range header to honour: empty when there is none, the method takes
// no ranges, or an If-Range names another version.
std::string rangeToServe(Request& r, const std::string& etag, std::optional<std::chrono::sys_seconds> modtime,
                         bool getOrHead) {
  std::string rangeHeader = r.header.Get("Range");
  if (rangeHeader.empty() || !getOrHead) return {};
  const std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return rangeHeader;
  bool keep = false;
  std::string_view s = ir;
  std::string tag;
  bool weak = false;
  if (scanETag(s, tag, weak)) {
    // Joining pieces of two versions would corrupt the client's copy, so only a strong, exact
    // match will do. On a mismatch the range is dropped and the whole content goes out.
    keep = !weak && !etag.empty() && !util::startsWith(etag, "W/") && tag == etag;
  } else if (auto t = parseHTTPDate(ir); t && !isZero(modtime)) {
    // Equal, not merely no later: an older time also names another version. isZero has already
    // ruled out a missing time.
    keep = *modtime == *t;
  }
  return keep ? rangeHeader : std::string();
}

// Sets Content-Type from the name's extension, else from the first 512
// bytes; false (and a 500 answered) when those cannot be read.
bool setContentType(ResponseWriter& w, const std::string& name, const ContentSource& content) {
  Headers& h = w.Header();
  // A type the caller has set wins over both the extension and the bytes.
  if (h.Has("Content-Type")) return true;
  std::string ctype = TypeByExtension(name);
  if (ctype.empty()) {
    auto head = content.readAt(0, std::min<int64_t>(512, content.size));
    if (!head.ok()) {
      Error(w, "seeker can't seek", 500);
      return false;
    }
    ctype = DetectContentType(*head);
  }
  h.Set("Content-Type", std::move(ctype));
  return true;
}

// What goes out after the head. Parts are sent as they are read (or
// straight from the file), never gathered whole: a range of a large file
// costs no more memory than a small one.
struct Body {
  // For a single range or the whole content `head` stays empty and the description goes into the
  // response's headers instead.
  struct Part {
    std::string head;  // the part's own header lines, for several ranges
    ByteRange range;
  };
  int status = 200;
  std::vector<Part> parts;
  std::string tail;
};

// The body for `ranges` (none: the whole content), with the headers that
// describe it.
Body planBody(Headers& h, const std::vector<ByteRange>& ranges, int64_t size) {
  Body b;
  if (ranges.empty()) {
    h.Set("Content-Length", std::to_string(size));
    b.parts.push_back({"", ByteRange{0, size}});
    return b;
  }
  b.status = 206;
  if (ranges.size() == 1) {
    h.Set("Content-Range", ranges[0].contentRange(size));
    h.Set("Content-Length", std::to_string(ranges[0].length));
    b.parts.push_back({"", ranges[0]});
    return b;
  }
  auto rnd = util::randomBytes(30);
  // Thirty bytes give sixty hex digits. The boundary must not occur in the content, which a random
  // one makes very unlikely.
  const std::string boundary = util::hexEncode(rnd.ok() ? *rnd : std::string(30, 'x')).substr(0, 60);
  // Read before the header is replaced by the multipart type below; each part repeats the
  // content's own type.
  const std::string ctype = h.Get("Content-Type");
  int64_t length = 0;
  for (const auto& br : ranges) {
    b.parts.push_back(
        {"\r\n--" + boundary + "\r\nContent-Range: " + br.contentRange(size) + "\r\nContent-Type: " + ctype + "\r\n\r\n",
         br});
    // Content-Length has to equal what writeBody sends: every part's head and bytes, and the
    // closing boundary. A change to one needs the same change to the other.
    length += static_cast<int64_t>(b.parts.back().head.size()) + br.length;
  }
  b.tail = "\r\n--" + boundary + "--\r\n";
  length += static_cast<int64_t>(b.tail.size());
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(length));
  return b;
}

void writeBody(ResponseWriter& w, const Body& b, const ContentSource& content) {
  const auto& parts = b.parts;
  // Up to 256 KiB already in memory goes out as a view, without a copy.
  if (content.bytes && parts.size() == 1 && parts[0].range.length <= kWholePiece) {
    w.WriteHeader(b.status);
    w.Write(std::string_view(*content.bytes).substr(static_cast<size_t>(parts[0].range.start),
                                                     static_cast<size_t>(parts[0].range.length)));
    return;
  }
  // A single part that cannot be read is still answered as an error.
  if (content.fd < 0 && parts.size() == 1 && parts[0].range.length <= kWholePiece) {
    auto body = content.readAt(parts[0].range.start, parts[0].range.length);
    if (!body.ok()) {
      // These describe the range that was planned, not the error text that is sent instead.
      w.Header().Del("Content-Range");
      w.Header().Del("Content-Length");
      Error(w, body.error().message(), 500);
      return;
    }
    w.WriteHeader(b.status);
    w.Write(*body);
    return;
  }
  // The status is out from here on, so a later failure can only stop the body short.
  w.WriteHeader(b.status);
  for (const auto& p : parts) {
    if (!p.head.empty() && !w.Write(p.head)) return;
    if (content.fd >= 0) {
      if (!w.SendFile(content.fd, p.range.start, p.range.length)) return;
      continue;
    }
    const int64_t end = p.range.start + p.range.length;
    // 600 KiB goes out as 256, 256 and 88 KiB, so no more than one piece is in memory at a time.
    for (int64_t off = p.range.start; off < end; off += kWholePiece) {
      auto piece = content.readAt(off, std::min(kWholePiece, end - off));
      // An empty piece means the source ended before its stated size; there is nothing left to
      // send.
      if (!piece.ok() || piece->empty() || !w.Write(*piece)) return;
    }
  }
  if (!b.tail.empty()) w.Write(b.tail);
}

}  // namespace

void ServeContent(ResponseWriter& w, Request& r, const std::string& name, std::optional<std::chrono::sys_seconds> modtime,
                  const ContentSource& content) {
  Headers& h = w.Header();
  if (!isZero(modtime)) h.Set("Last-Modified", formatHTTPDate(*modtime));
  // The tag comes from the response, so a caller that wants conditional requests by tag must set
  // "Etag" before calling.
  const std::string etag = h.Get("Etag");
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (answeredByPreconditions(w, r, etag, modtime, getOrHead)) return;
  const std::string rangeHeader = rangeToServe(r, etag, modtime, getOrHead);
  // Must come before planBody, which copies the type into the parts of a multipart answer.
  if (!setContentType(w, name, content)) return;

  const int64_t size = content.size;
  std::vector<ByteRange> ranges;
  const RangeError re = parseRange(rangeHeader, size, ranges);
  if (re != RangeError::None) {
    if (re == RangeError::NoOverlap) h.Set("Content-Range", fmt::format("bytes */{}", size));
    Error(w, re == RangeError::NoOverlap ? "invalid range: failed to overlap" : "invalid range", 416);
    return;
  }
  int64_t total = 0;
  for (const auto& br : ranges) total += br.length;
  // Overlapping ranges can add up to more than the whole: 0-799 and 300-999 of 1000 bytes make
  // 1500. With the list empty, planBody describes a plain 200.
  if (total > size) ranges.clear();  // asking for more than the content is a full response

  const Body body = planBody(h, ranges, size);
  h.Set("Accept-Ranges", "bytes");
  if (h.Has("Content-Encoding")) h.Del("Content-Length");
  // The headers are complete by now, so HEAD reports the same status and length as GET would,
  // without reading the body.
  if (r.method == "HEAD") {
    w.WriteHeader(body.status);
    return;
  }
  writeBody(w, body, content);
}

}  // namespace pageloom::net
