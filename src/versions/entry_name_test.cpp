/*
 * Checks that version names are written and read back consistently. The first test goes from
 * moments to names, the second runs a table of good and bad names through ParseEntryName, and the
 * third carries parsed names on into an Entry and compares its JSON. The moment 1715947402.123
 * appears in several zones, so a mistake in the sign of the offset shows up at once.
 */
#include "versions/entry_name.h"

#include <gtest/gtest.h>

namespace pageloom::versions {
namespace {

using namespace std::chrono;

// Builds a moment from whole Unix seconds plus milliseconds, the precision a name can carry.
util::SysTime at(int64_t unixSeconds, int millis = 0) {
  return util::SysTime(seconds(unixSeconds) + milliseconds(millis));
}

TEST(EntryName, FormatsStampsAndCounters) {
  const util::SysTime t = at(1715947402, 123);  // 2024-05-17T12:03:22.123Z
  EXPECT_EQ(formatStamp(t, 7200), "2024-05-17-14-03-22-123+0200");
  // A negative zone with a half hour: 15:07:03 UTC less 5:30 is 09:37:03, and 4 ms is padded to
  // 004.
  EXPECT_EQ(formatStamp(at(1704467223, 4), -(5 * 3600 + 1800)), "2024-01-05-09-37-03-004-0530");
  EXPECT_EQ(formatStamp(t, 0), "2024-05-17-12-03-22-123+0000");
  const std::string stamp = "2024-05-17-14-03-22-123+0200";
  EXPECT_EQ(entryName(stamp, 0), "2024-05-17-14-03-22-123+0200.html");
  EXPECT_EQ(entryName(stamp, 1), "2024-05-17-14-03-22-123+0200-01.html");
  // Two digits are a minimum width, so a counter of 100 is not cut.
  EXPECT_EQ(entryName(stamp, 100), "2024-05-17-14-03-22-123+0200-100.html");
}

TEST(EntryName, ParsesTheGrammar) {
  struct Case {
    const char* name;
    bool ok;
    int64_t unixMillis;
    int offset;
    int64_t seq;
  };
  // For a refused name the three numbers are placeholders, since the loop stops before comparing
  // them. The refused rows each break one part of the grammar, such as a one-digit counter, a
  // three-digit zone, a two-digit millisecond, text after ".html" or a digit outside ASCII.
  const Case cases[] = {
      {"2024-05-17-14-03-22-123+0200.html", true, 1715947402123, 7200, 0},
      {"2024-05-17-14-03-22-123+0200-01.html", true, 1715947402123, 7200, 1},
      {"2024-05-17-14-03-22-123+0200-100.html", true, 1715947402123, 7200, 100},
      {"2024-05-17-12-03-22-123Z.html", true, 1715947402123, 0, 0},
      {"2024-05-17-12-03-22-123+0000.html", true, 1715947402123, 0, 0},
      {"2024-01-05-09-37-03-004-0530.html", true, 1704467223004, -19800, 0},
      {"2023-13-01-00-00-00-000Z.html", true, 1704067200000, 0, 0},   // month 13 rolls into January
      {"2024-02-30-00-00-00-000Z.html", true, 1709251200000, 0, 0},   // 30 February is 1 March
      {"../x.html", false, 0, 0, 0},
      {"notes.html", false, 0, 0, 0},
      {"meta.json", false, 0, 0, 0},
      {"2024-05-17-14-03-22-123+0200-1.html", false, 0, 0, 0},
      {"2024-05-17-14-03-22-123+0200.htm", false, 0, 0, 0},
      {"2024-05-17-14-03-22-123+020.html", false, 0, 0, 0},
      {"2024-05-17-14-03-22-12+0200.html", false, 0, 0, 0},
      {"2024-05-17-14-03-22-123+0200.html.bak", false, 0, 0, 0},
      {".pageloom-ver-0123abcd", false, 0, 0, 0},
      {"2024-05-17-14-03-22-１23Z.html", false, 0, 0, 0},
      // Beyond the years the clock holds (1678 to 2262).
      {"0001-01-01-00-00-00-000+0000.html", false, 0, 0, 0},
      {"9999-12-31-23-59-59-999Z.html", false, 0, 0, 0},
      {"1677-01-01-00-00-00-000Z.html", false, 0, 0, 0},
      {"1700-01-01-00-00-00-000Z.html", true, -8520336000000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseEntryName(c.name);
    // ASSERT rather than EXPECT: the lines below read the value or the error, and each exists in
    // one outcome only.
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "invalid version name");
      continue;
    }
    EXPECT_EQ(duration_cast<milliseconds>(r->time.time_since_epoch()).count(), c.unixMillis);
    EXPECT_EQ(r->offsetSeconds, c.offset);
    EXPECT_EQ(r->seq, c.seq);
  }
}

TEST(EntryName, EntryJson) {
  struct Case {
    const char* name;
    const char* time;
  };
  // The time keeps the zone of the name. Trailing zeros of the fraction are dropped, so 100 ms
  // prints as .1 and 000 prints no fraction, and a zero offset prints as Z.
  const Case cases[] = {
      {"2024-05-17-14-03-22-123+0200.html", "2024-05-17T14:03:22.123+02:00"},
      {"2024-05-17-12-03-22-100+0000.html", "2024-05-17T12:03:22.1Z"},
      {"2024-05-17-12-03-22-000Z-07.html", "2024-05-17T12:03:22Z"},
      {"2024-01-05-09-37-03-004-0530.html", "2024-01-05T09:37:03.004-05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseEntryName(c.name);
    ASSERT_TRUE(p.ok());
    // The empty last field is the reason, which is why the expected JSON ends after "size".
    Entry e{c.name, p->time, p->offsetSeconds, p->seq, 42, {}};
    util::JsonWriter w;
    e.writeJson(w);
    EXPECT_EQ(w.str(), std::string("{\"name\":\"") + c.name + "\",\"time\":\"" + c.time + "\",\"seq\":" +
                           std::to_string(p->seq) + ",\"size\":42}");
  }
}

}  // namespace
}  // namespace pageloom::versions
