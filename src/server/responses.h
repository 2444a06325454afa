// Answers shared by the token endpoints: the JSON error body, the headers of
// JSON success answers, and the atomic replacement of a page on disk.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"
#include "util/durable.h"
#include "util/error.h"

namespace pageloom::server {

inline constexpr size_t kMaxDocumentBytes = 52428800;  // 50 MiB

// {"error":MESSAGE,"ok":false} and a line feed, as application/json.
void writeError(net::ResponseWriter& w, int status, const std::string& message);
// "Content-Type: application/json" and "Cache-Control: no-store".
void noStoreJSON(net::ResponseWriter& w);

// The media type of the value is exactly application/json (parameters allowed).
bool isJSONContentType(const std::string& value);

// How a page is written: through a ".pageloom-save-*" file beside it, with
// the page's own permission bits, renamed with a few retries.
inline constexpr util::AtomicWrite kPageWrite{.tempPrefix = ".pageloom-save-", .keepMode = true, .retryRename = true};

}  // namespace pageloom::server
