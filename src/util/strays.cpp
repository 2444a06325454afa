/*
 * Deletes leftover temporary files from one directory. An entry is first judged by its listed type
 * and its name, and only a match is looked up for its type, owner and age before it is unlinked.
 */
#include "util/strays.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "util/strings.h"

namespace pageloom::util {
namespace {

bool allOf(std::string_view s, size_t maxLen, bool (*ok)(char)) {
  return !s.empty() && s.size() <= maxLen && std::all_of(s.begin(), s.end(), ok);
}

bool decimalSuffix(std::string_view s) {
  return allOf(s, 10, [](char c) { return c >= '0' && c <= '9'; });
}

bool hexSuffix(std::string_view s) {
  return allOf(s, 32, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

const StrayPattern kSaveTemp{".pageloom-save-", decimalSuffix};
const StrayPattern kVersionTemp{".pageloom-ver-", hexSuffix};

Result<int> removeStrays(const DirHandle& dir, const StrayPattern& pattern, std::chrono::seconds minAge) {
  ASSIGN_OR_RETURN(const auto entries, dir.list());
  const time_t cutoff = ::time(nullptr) - static_cast<time_t>(minAge.count());
  int removed = 0;
  for (const auto& e : entries) {
    // Some file systems report no type in a listing; those entries pass here and the mode check
    // below decides.
    if (e.type != DT_REG && e.type != DT_UNKNOWN) continue;
    if (!startsWith(e.name, pattern.prefix) || !pattern.suffixOK(std::string_view(e.name).substr(pattern.prefix.size()))) {
      continue;
    }
    auto st = dir.lstatAt(e.name);
    if (!st.ok() || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid()) continue;
    // With minAge 60 at time 1000 the cutoff is 940: a file from 940 goes, one from 941 stays. A
    // minAge of zero skips the test, so even a time in the future doesn't keep a file.
    if (minAge.count() > 0 && st->st_mtim.tv_sec > cutoff) continue;
    if (dir.unlinkAt(e.name).ok()) ++removed;
  }
  return removed;
}

Result<int> removeStrays(const std::string& dir, const StrayPattern& pattern, std::chrono::seconds minAge) {
  ASSIGN_OR_RETURN(const DirHandle handle, DirHandle::open(dir));
  return removeStrays(handle, pattern, minAge);
}

}  // namespace pageloom::util
