// Names of stored versions: "2024-05-17-14-03-22-123+0200.html", the stamp in
// its own time zone, optionally "-NN" for the next version in the same
// millisecond; and the Entry record the version endpoints list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json_writer.h"
#include "util/time_format.h"

namespace pageloom::versions {

// "%04d-%02d-%02d-%02d-%02d-%02d-%03d" and the zone as "+hhmm"/"-hhmm", in
// the zone `offsetSeconds` east of UTC.
std::string formatStamp(util::SysTime t, int offsetSeconds);

// STAMP.html, or STAMP-NN.html for counter > 0 (two digits at least).
std::string entryName(std::string_view stamp, int64_t counter);

struct ParsedName {
  util::SysTime time;     // millisecond precision
  int offsetSeconds = 0;  // the name's own zone; 0 for "Z" and "+0000"
  int64_t seq = 0;
};

// Decodes a whole entry name; "invalid version name" when it does not match.
// Out-of-range fields roll over as calendar arithmetic does; a moment
// outside the years the clock holds (about 1678 to 2262) is invalid.
util::Result<ParsedName> ParseEntryName(std::string_view name);

struct Entry {
  std::string Name;
  util::SysTime Time;
  int offsetSeconds = 0;
  int64_t Seq = 0;
  int64_t Size = 0;
  // Why the version was kept, where the store was told (see versions::Why);
  // empty when it was not.
  std::string Reason;

  // a comes before b: earlier moment, or the same instant and a smaller counter.
  static bool before(const Entry& a, const Entry& b) {
    return a.Time < b.Time || (a.Time == b.Time && a.Seq < b.Seq);
  }
  // {"name":..,"time":..,"seq":..,"size":..}, then "reason" when known
  void writeJson(util::JsonWriter& w) const;
};

}  // namespace pageloom::versions
