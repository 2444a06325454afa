/*
 * Turns points in time into text by adding the offset to the seconds and breaking the sum down as
 * if it were UTC. The formatters therefore never ask for the local zone; only the two offset
 * functions do, and their result can be passed in as the offset.
 */
#include "util/time_format.h"

#include <ctime>

#include <fmt/format.h>

namespace pageloom::util {
namespace {

struct Split {
  std::tm tm{};
  int64_t nanos = 0;  // 0..999999999 within the second
};

Split split(SysTime t, int offsetSeconds) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1000000
  // ns, which become -1 s and 999000000 ns, printed as 23:59:59.999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  Split s;
  s.nanos = frac;
  const time_t shifted = static_cast<time_t>(secs + offsetSeconds);
  gmtime_r(&shifted, &s.tm);
  return s;
}

std::string dateTime(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string formatLogTimestamp(SysTime t) {
  const Split s = split(t, 0);
  return fmt::format("{}.{:03d}Z", dateTime(s.tm), s.nanos / 1'000'000);
}

std::string formatRFC3339(SysTime t, int offsetSeconds, Fraction fraction) {
  const Split s = split(t, offsetSeconds);
  std::string out = dateTime(s.tm);
  std::string digits;
  // Padding comes before trimming, so 5 ms stays "005", 100 ms becomes "1", and zero leaves no
  // digits and no point.
  if (fraction == Fraction::TrimmedMilli) {
    digits = fmt::format("{:03d}", s.nanos / 1'000'000);
  } else if (fraction == Fraction::TrimmedNano) {
    digits = fmt::format("{:09d}", s.nanos);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (!digits.empty()) out += "." + digits;
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    const char sign = offsetSeconds < 0 ? '-' : '+';
    // The sign is split off first so that both parts divide as positive numbers: -19800 gives
    // "-05:30". Odd seconds of an offset are dropped.
    const int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

std::optional<std::string> formatRFC3339(std::chrono::sys_seconds t, int offsetSeconds) {
  const time_t shifted = static_cast<time_t>(t.time_since_epoch().count() + offsetSeconds);
  std::tm tm{};
  // The year is checked after the shift, since the offset can carry a time across either end of
  // the range. The null test comes first because tm is not filled in then.
  if (gmtime_r(&shifted, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return std::nullopt;
  std::string out = dateTime(tm);
  if (offsetSeconds == 0) return out + 'Z';
  const char sign = offsetSeconds < 0 ? '-' : '+';
  const int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return out + fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
}

int localOffsetSeconds(SysTime t) {
  // Rounding down, not toward zero, keeps times before 1970 in the second that contains them.
  return localOffsetSecondsAt(std::chrono::floor<std::chrono::seconds>(t));
}

int localOffsetSecondsAt(std::chrono::sys_seconds t) {
  const time_t secs = static_cast<time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace pageloom::util
