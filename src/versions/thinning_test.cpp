#include "versions/thinning.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "versions/entry_name.h"

namespace pageloom::versions {
namespace {

using namespace std::chrono;

// Noon UTC: hours and days of the crafted entries are easy to read off.
const util::SysTime kNow = sys_days(year(2026) / 12 / 18) + hours(12);

struct Aged {
  minutes age;
  bool kept;
};

// Entries named as the store names them, oldest first, at the given ages.
std::vector<Entry> history(const std::vector<Aged>& aged) {
  std::vector<Entry> out;
  int64_t seq = 0;
  for (const auto& a : aged) {
    Entry e;
    e.Time = kNow - a.age;
    e.Seq = seq++;
    e.Name = entryName(formatStamp(e.Time, 0), e.Seq);
    out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), Entry::before);
  return out;
}

constexpr minutes kH = hours(1), kD = hours(24);

// `count` entries a minute apart from `first` on, all kept or all not.
std::vector<Aged> run(minutes first, int count, bool kept) {
  std::vector<Aged> out;
  for (int i = 0; i < count; ++i) out.push_back({first + minutes(i), kept});
  return out;
}

std::vector<Aged> join(std::initializer_list<std::vector<Aged>> parts) {
  std::vector<Aged> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Thinning, KeepsExactlyWhatTheRuleSays) {
  struct Case {
    const char* name;
    std::vector<Aged> aged;
  };
  const Case cases[] = {
      {"twenty or fewer: all kept, however old", run(100 * kD, 20, true)},
      {"younger than a day: all kept", run(minutes(1), 60, true)},
      {"one to seven days: the newest of each hour",
       join({run(minutes(1), 20, true),
             // 2 days 10 to 30 minutes ago is 11:30 to 11:50 of one hour.
             {{2 * kD + minutes(10), true}, {2 * kD + minutes(20), false}, {2 * kD + minutes(30), false}},
             {{2 * kD + kH + minutes(10), true}, {2 * kD + kH + minutes(50), false}},
             // Just under a day: kept whatever its hour holds.
             {{kD - minutes(1), true}}})},
      {"seven to sixty days: the newest of each day",
       join({run(minutes(1), 20, true),
             // 11:00 and 10:00 of one day, 23:00 of the day before.
             {{10 * kD + kH, true}, {10 * kD + 2 * kH, false}, {10 * kD + 13 * kH, true}},
             {{59 * kD, true}, {59 * kD + minutes(5), false}}})},
      {"sixty days and older: none beyond the newest twenty",
       join({run(minutes(1), 19, true), {{61 * kD, true}}, run(62 * kD, 5, false), {{90 * kD, false}}})},
      {"the newest twenty count for their hour", join({run(3 * kD + minutes(1), 20, true), {{3 * kD + minutes(25), false}}})},
      {"several a minute for ninety days",
       [] {
         // 3 an hour for 90 days (at :00, :20 and :40): the newest 20 and
         // the last day whole, then the :40 of each hour to seven days, the
         // 23:40 of each day to sixty, and nothing older. An hour or a day
         // that straddles a band's edge has its newest in the band there too.
         std::vector<Aged> out;
         for (int m = 90 * 24 * 60; m > 0; m -= 20) {
           const minutes age(m);
           bool kept;
           if (age < kD || m <= 20 * 20) {
             kept = true;
           } else if (age < 7 * kD) {
             kept = m % 60 == 20 || age == kD;
           } else if (age < 60 * kD) {
             kept = m % (24 * 60) == 12 * 60 + 20 || age == 7 * kD;
           } else {
             kept = false;
           }
           out.push_back({age, kept});
         }
         return out;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = history(c.aged);
    const auto gone = ThinnedOut(entries, kNow);
    const std::set<std::string> removed(gone.begin(), gone.end());
    EXPECT_EQ(removed.size(), gone.size());
    std::vector<Entry> left;
    for (const auto& e : entries) {
      const bool want = c.aged[static_cast<size_t>(e.Seq)].kept;
      EXPECT_EQ(!removed.count(e.Name), want) << e.Name << " aged " << duration_cast<minutes>(kNow - e.Time).count() << " min";
      if (!removed.count(e.Name)) left.push_back(e);
    }
    // Thinning again removes nothing more.
    EXPECT_TRUE(ThinnedOut(left, kNow).empty());
  }
}

}  // namespace
}  // namespace pageloom::versions
