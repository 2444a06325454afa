// Time texts: the log's timestamp and RFC 3339 forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pageloom::util {

using SysTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05.000Z": UTC with milliseconds, always 24 characters.
std::string formatLogTimestamp(SysTime t);

// How many digits of the second's fraction RFC 3339 texts carry.
enum class Fraction {
  None,          // whole seconds
  TrimmedMilli,  // milliseconds with trailing zeros dropped, nothing when zero
  TrimmedNano,   // nanoseconds with trailing zeros dropped, nothing when zero
};

// RFC 3339 at the given offset east of UTC in seconds ("Z" for 0),
// for example "2024-05-17T14:03:22.123+02:00".
std::string formatRFC3339(SysTime t, int offsetSeconds, Fraction fraction);

// The same in whole seconds, for a file's time of any year: nullopt for a
// year RFC 3339 cannot write (before 0 or after 9999).
std::optional<std::string> formatRFC3339(std::chrono::sys_seconds t, int offsetSeconds);

// The local zone's offset east of UTC at `t`, in seconds.
int localOffsetSeconds(SysTime t);
int localOffsetSecondsAt(std::chrono::sys_seconds t);

}  // namespace pageloom::util
