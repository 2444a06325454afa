// Version entry names: whatever parses formats back to a name that parses
// to the same moment, zone and counter; and every name the formatter makes
// parses back to what it was made from.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "versions/entry_name.h"

using namespace pageloom;

namespace {

bool sameParse(const versions::ParsedName& a, const versions::ParsedName& b) {
  return a.time == b.time && a.offsetSeconds == b.offsetSeconds && a.seq == b.seq;
}

// The local year of a parsed name, as the formatter would print it.
int64_t localYear(const versions::ParsedName& p) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(p.time.time_since_epoch()).count();
  const time_t local = static_cast<time_t>((ms - ((ms % 1000) + 1000) % 1000) / 1000 + p.offsetSeconds);
  std::tm tm{};
  if (gmtime_r(&local, &tm) == nullptr) return -1;
  return static_cast<int64_t>(tm.tm_year) + 1900;
}

void parseFormatParse(std::string_view input) {
  auto parsed = versions::ParseEntryName(input);
  if (!parsed.ok()) return;
  const auto& p = *parsed;
  const int abs = p.offsetSeconds < 0 ? -p.offsetSeconds : p.offsetSeconds;
  // Out-of-range fields roll over; names whose year or zone then no longer
  // fit the name's fixed widths cannot come back.
  const int64_t year = localYear(p);
  if (year < 0 || year > 9999 || abs >= 100 * 3600) return;
  const std::string again = versions::entryName(versions::formatStamp(p.time, p.offsetSeconds), p.seq);
  auto reparsed = versions::ParseEntryName(again);
  FUZZ_CHECK(reparsed.ok(), "a formatted name does not parse", again);
  FUZZ_CHECK(sameParse(p, *reparsed), "parse(format(parse(name))) differs", std::string(input) + " -> " + again);
}

void formatParse(const uint8_t* data, size_t size) {
  if (size < 16) return;
  uint64_t a, b;
  std::memcpy(&a, data, 8);
  std::memcpy(&b, data + 8, 8);
  // Milliseconds from 1700 to 2250 (within what the clock holds), a zone
  // of whole minutes up to 99:59 either way, and a counter below 10^18.
  constexpr int64_t kYear1700 = -8520336000000;  // 1700-01-01T00:00:00Z in ms
  constexpr int64_t kSpan = 550LL * 365 * 86400 * 1000;
  const int64_t ms = kYear1700 + static_cast<int64_t>(a % static_cast<uint64_t>(kSpan));
  const int offset = (static_cast<int>(b % 11999) - 5999) * 60;
  const int64_t seq = static_cast<int64_t>((b >> 16) % 1000000000000000000ULL);
  const util::SysTime t{std::chrono::milliseconds(ms)};
  const std::string name = versions::entryName(versions::formatStamp(t, offset), seq);
  auto parsed = versions::ParseEntryName(name);
  FUZZ_CHECK(parsed.ok(), "a formatted name does not parse", name);
  FUZZ_CHECK(parsed->time == t && parsed->offsetSeconds == offset && parsed->seq == seq,
             "parse(format(fields)) differs", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parseFormatParse(std::string_view(reinterpret_cast<const char*>(data), size));
  formatParse(data, size);
  return 0;
}
