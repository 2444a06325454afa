#include "versions/thinning.h"

#include <chrono>
#include <cstdint>

#include "versions/store.h"

namespace pageloom::versions {
namespace {

constexpr auto kHour = std::chrono::hours(1);
constexpr auto kDay = std::chrono::hours(24);
constexpr auto kHourlyFrom = kDay;
constexpr auto kDailyFrom = 7 * kDay;

// The bucket an entry of this age falls in: -1 kept whatever, -2 removed,
// otherwise an hour or a day number (day numbers offset past every hour
// number, so the two never meet).
int64_t bucketOf(util::SysTime t, util::SysTime now) {
  const auto age = now - t;
  if (age < kHourlyFrom) return -1;
  if (age >= kMaxAge) return -2;
  const auto since = t.time_since_epoch();
  if (age < kDailyFrom) return std::chrono::floor<std::chrono::hours>(since).count();
  return (int64_t{1} << 40) + std::chrono::floor<std::chrono::days>(since).count();
}

}  // namespace

std::vector<std::string> ThinnedOut(const std::vector<Entry>& oldestFirst, util::SysTime now) {
  std::vector<std::string> out;
  const size_t n = oldestFirst.size();
  if (n <= kKeepNewest) return out;
  // From the newest down: the first entry met in a bucket is its newest,
  // also when it is one of the newest 20, which stay in any case.
  int64_t lastBucket = -1;
  for (size_t i = n; i-- > 0;) {
    const int64_t bucket = bucketOf(oldestFirst[i].Time, now);
    const bool protectedEntry = i + kKeepNewest >= n;
    if (bucket == -1) continue;
    if (!protectedEntry && (bucket == -2 || bucket == lastBucket)) out.push_back(oldestFirst[i].Name);
    if (bucket >= 0) lastBucket = bucket;
  }
  return out;
}

}  // namespace pageloom::versions
