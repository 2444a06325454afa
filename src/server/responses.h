// Answers shared by the token endpoints: the JSON error body, the headers of
// JSON success answers, the answers for failures, and the frames of event
// streams.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"
#include "util/error.h"

namespace pageloom::server {

// {"error":MESSAGE,"ok":false} and a line feed, as application/json.
void writeError(net::ResponseWriter& w, int status, const std::string& message);
// "Content-Type: application/json" and "Cache-Control: no-store".
void noStoreJSON(net::ResponseWriter& w);

// The media type of the value is exactly application/json (parameters allowed).
bool isJSONContentType(const std::string& value);

// What a page is told when an operation on its file failed: a status and
// a short text a person understands. The details go to the log.
struct Answer {
  int status = 500;
  std::string message;
};
// The answer for `e`, an error of `doing` ("save", "restore", "read"...)
// the page `name`: 404 "not found" for a refused location; the error's own
// text (written for the page) for one whose own kind is Invalid (400),
// TooLarge (413) or NotFound (404); for one of kind Aborted (a step that
// keeps what is on disk failed, nothing changed) and for every other failure
// 500 with what went wrong in words ("the disk is full", "NAME is now a
// folder").
Answer answerFor(const util::Error& e, std::string_view doing, std::string_view name);
// What went wrong in `e`, in words, from its kind or its system cause:
// "the disk is full", "permission denied", "NAME is now a folder", "the
// Backups folder is a symbolic link...", "it is larger than 50 MB..."
std::string failureReason(const util::Error& e, std::string_view doing, std::string_view name);

}  // namespace pageloom::server
