// Answers shared by the token endpoints: the JSON error body, the headers of
// JSON success answers, and the atomic replacement of a page on disk.
#pragma once

#include <string>

#include "net/http.h"
#include "util/error.h"

namespace pageloom::server {

inline constexpr size_t kMaxDocumentBytes = 52428800;  // 50 MiB

// {"error":MESSAGE,"ok":false} and a line feed, as application/json.
void writeError(net::ResponseWriter& w, int status, const std::string& message);
// "Content-Type: application/json" and "Cache-Control: no-store".
void noStoreJSON(net::ResponseWriter& w);

// The media type of the value is exactly application/json (parameters allowed).
bool isJSONContentType(const std::string& value);

// Writes `content` over `target` through a ".pageloom-save-*" file in the
// same folder (flushed, the target's permission bits kept, renamed with
// replaceFile), then flushes the folder. On failure before the rename the
// temporary file is removed and the target is untouched.
util::Status atomicWriteFile(const std::string& target, std::string_view content);
// Renames with up to five attempts, waiting 0, 5, 15, 40 and 100 ms before them.
util::Status replaceFile(const std::string& from, const std::string& to);

}  // namespace pageloom::server
