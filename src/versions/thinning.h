// Which versions a history keeps as it ages, so that a page saved all day
// long never fills the disk:
//
//   the newest 20 entries            always
//   younger than one day             every entry
//   one to seven days old            the newest entry of each hour
//   seven to sixty days old          the newest entry of each day
//   sixty days and older             none (beyond the newest 20)
//
// Hours and days are those of UTC, counted from the epoch, so an entry's
// bucket never moves as time passes: thinning again later removes nothing
// that was kept for its bucket, only what has aged into a coarser band.
#pragma once

#include <string>
#include <vector>

#include "util/time_format.h"
#include "versions/entry_name.h"

namespace pageloom::versions {

// The names of the entries that thinning removes at `now`. `oldestFirst`
// is a history's entries in the order Entry::before gives.
std::vector<std::string> ThinnedOut(const std::vector<Entry>& oldestFirst, util::SysTime now);

}  // namespace pageloom::versions
