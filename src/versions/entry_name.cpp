/*
 * Turns a moment and a counter into the file name of a stored version, and such a name back into
 * its moment, zone and counter. formatStamp builds the stamp and entryName adds the counter and
 * extension; ParseEntryName walks the same layout from left to right with one running position and
 * accepts nothing left over at the end. writeJson puts an Entry, which carries the same parts,
 * into JSON.
 */
#include "versions/entry_name.h"

#include <ctime>

#include <fmt/format.h>

namespace pageloom::versions {
namespace {

// Reads exactly n ASCII digits starting at `at`; `out` is written only on success. There is no
// overflow check, so n must stay at 18 or below: eighteen nines still fit in int64_t.
bool digitsAt(std::string_view s, size_t at, size_t n, int64_t& out) {
  if (at + n > s.size()) return false;
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[at + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

util::Error invalidName() { return util::Error("invalid version name", util::ErrorKind::Invalid); }

}  // namespace

std::string formatStamp(util::SysTime t, int offsetSeconds) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t milli = ms % 1000;
  // Division truncates toward zero, so a moment before 1970 needs a borrow: -1 ms splits into 0 s
  // and -1 ms, which becomes -1 s and 999 ms.
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  const time_t local = static_cast<time_t>(secs + offsetSeconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  // The sign is printed apart from the digits: -19800 gives '-', 19800 / 3600 = 05 and 330 % 60 =
  // 30, so "-0530".
  const int abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return fmt::format("{:04d}-{:02d}-{:02d}-{:02d}-{:02d}-{:02d}-{:03d}{}{:02d}{:02d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli,
                     offsetSeconds < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
}

std::string entryName(std::string_view stamp, int64_t counter) {
  if (counter == 0) return fmt::format("{}.html", stamp);
  return fmt::format("{}-{:02d}.html", stamp, counter);
}

util::Result<ParsedName> ParseEntryName(std::string_view name) {
  // YYYY-MM-DD-hh-mm-ss-mmm then Z or +hhmm/-hhmm, optional -NN..., ".html"
  int64_t f[7];
  static constexpr size_t kWidths[7] = {4, 2, 2, 2, 2, 2, 3};
  size_t at = 0;
  for (int k = 0; k < 7; ++k) {
    if (!digitsAt(name, at, kWidths[k], f[k])) return invalidName();
    at += kWidths[k];
    if (k < 6) {
      if (at >= name.size() || name[at] != '-') return invalidName();
      ++at;
    }
  }
  int offset = 0;
  if (at < name.size() && name[at] == 'Z') {
    ++at;
  } else if (at < name.size() && (name[at] == '+' || name[at] == '-')) {
    const int sign = name[at] == '-' ? -1 : 1;
    int64_t hh = 0, mm = 0;
    // A sign and four digits make up the zone, hence the step of 5 below; "+0200" gives 7200.
    if (!digitsAt(name, at + 1, 2, hh) || !digitsAt(name, at + 3, 2, mm)) return invalidName();
    offset = sign * static_cast<int>(hh * 3600 + mm * 60);
    at += 5;
  } else {
    return invalidName();
  }
  int64_t seq = 0;
  if (at < name.size() && name[at] == '-') {
    ++at;
    size_t n = 0;
    while (at + n < name.size() && name[at + n] >= '0' && name[at + n] <= '9') ++n;
    // A single digit is refused because entryName pads to two, and 18 digits is the most digitsAt
    // can hold, so the call below cannot fail.
    if (n < 2 || n > 18) return invalidName();
    (void)digitsAt(name, at, n, seq);
    at += n;
  }
  if (name.substr(at) != ".html") return invalidName();

  std::tm tm{};
  tm.tm_year = static_cast<int>(f[0] - 1900);
  tm.tm_mon = static_cast<int>(f[1] - 1);
  tm.tm_mday = static_cast<int>(f[2]);
  tm.tm_hour = static_cast<int>(f[3]);
  tm.tm_min = static_cast<int>(f[4]);
  tm.tm_sec = static_cast<int>(f[5]);
  const time_t wall = timegm(&tm);  // normalises out-of-range fields
  // The clock counts nanoseconds in 64 bits (the years 1678 to 2262): a name
  // outside that span names no moment it can hold.
  const int64_t secs = static_cast<int64_t>(wall) - offset;
  // One second is held back so that adding up to 999 ms below cannot pass the largest value the
  // clock can hold.
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(util::SysTime::duration::max()).count() - 1;
  if (secs < -kMaxSeconds || secs > kMaxSeconds) return invalidName();
  ParsedName out;
  out.time = util::SysTime(std::chrono::seconds(secs) + std::chrono::milliseconds(f[6]));
  out.offsetSeconds = offset;
  out.seq = seq;
  return out;
}

void Entry::writeJson(util::JsonWriter& w) const {
  w.beginObject();
  w.key("name").string(Name);
  w.key("time").string(util::formatRFC3339(Time, offsetSeconds, util::Fraction::TrimmedMilli));
  w.key("seq").number(Seq);
  w.key("size").number(Size);
  if (!Reason.empty()) w.key("reason").string(Reason);
  w.endObject();
}

}  // namespace pageloom::versions
