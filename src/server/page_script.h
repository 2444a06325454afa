// The script that pages load from /_/pageloom.js: saving, versions and
// live sync for page authors (its source is pageloom.js beside this file).
#pragma once

#include <string_view>

namespace pageloom::server {

extern const std::string_view kPageScript;

}  // namespace pageloom::server
