// The history view's page and script (history.html and history.js beside
// this file).
#pragma once

#include <string_view>

namespace pageloom::server {

// The page, with "@NAME@" for the file's name and "@STORE_BYTES@" for the
// size of every history together.
extern const std::string_view kHistoryPage;
extern const std::string_view kHistoryScript;

}  // namespace pageloom::server
