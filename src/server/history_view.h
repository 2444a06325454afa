// The history view's page and script (history.html and history.js beside
// this file; the script is preceded by jsdiff, BSD-3-Clause, from Debian's
// node-diff package).
#pragma once

#include <string_view>

namespace pageloom::server {

// The page, with "@NAME@" for the file's name and "@STORE_BYTES@" for the
// size of every history together.
extern const std::string_view kHistoryPage;
extern const std::string_view kHistoryScript;

}  // namespace pageloom::server
