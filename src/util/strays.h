// Temporary files that a crash left behind: a save or a version write names
// its temporary file with a fixed prefix and a random suffix, and removes it
// itself unless the process dies first.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/dir_handle.h"
#include "util/error.h"

namespace pageloom::util {

struct StrayPattern {
  std::string_view prefix;
  bool (*suffixOK)(std::string_view suffix);
};

// ".pageloom-save-<decimal digits>", beside a page being saved.
extern const StrayPattern kSaveTemp;
// ".pageloom-ver-<hexadecimal digits>", in a history folder of the version store.
extern const StrayPattern kVersionTemp;

// Removes the entries directly in `dir` whose names match `pattern` exactly,
// that are regular files owned by this user and were last modified at least
// `minAge` ago. Anything else, however it is named, stays. Returns how many
// were removed.
Result<int> removeStrays(const DirHandle& dir, const StrayPattern& pattern, std::chrono::seconds minAge);
Result<int> removeStrays(const std::string& dir, const StrayPattern& pattern, std::chrono::seconds minAge);

}  // namespace pageloom::util
