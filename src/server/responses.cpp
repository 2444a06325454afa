/*
 * Puts outcomes into the form a client reads: headers and bodies for JSON answers, and a status
 * with a readable text for a util::Error. answerFor goes by the error's kind first; where that
 * settles nothing it takes its words from failureReason, which falls back on the system error
 * number. isJSONContentType reads a header value strictly, parameters included. No state is kept
 * between calls.
 */
#include "server/responses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/json_writer.h"
#include "util/random.h"
#include "util/strings.h"

namespace pageloom::server {
namespace {

bool isTokenChar(char c) {
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned, the second test catches them.
  if (c <= ' ' || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

}  // namespace

void writeError(net::ResponseWriter& w, int status, const std::string& message) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  util::JsonWriter j;
  j.beginObject().key("error").string(message).key("ok").boolean(false).endObject();
  w.Write(j.take() + "\n");
}

void noStoreJSON(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
}

bool isJSONContentType(const std::string& value) {
  std::string_view v = util::trimSpace(value);
  if (v.empty()) return false;
  const size_t semi = v.find(';');
  const std::string_view type = util::trimSpace(v.substr(0, semi));
  const size_t slash = type.find('/');
  if (slash == std::string_view::npos || !isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1))) {
    return false;
  }
  // Parameters must be well formed too: name=token or name="quoted".
  std::string_view params = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  // Each round takes one name=value and the semicolon after it. For "application/json;
  // charset=utf-8" the name is charset, end stops at 5 and nothing is left. One trailing semicolon
  // is accepted, two in a row are not.
  while (!util::trimSpace(params).empty()) {
    params = util::trimSpace(params);
    const size_t eq = params.find('=');
    if (eq == std::string_view::npos || !isToken(util::trimSpace(params.substr(0, eq)))) return false;
    params = util::trimSpace(params.substr(eq + 1));
    size_t end = 0;
    if (!params.empty() && params[0] == '"') {
      // Starts past the opening quote. A backslash skips the character after it too, so an escaped
      // quote does not close the value.
      end = 1;
      while (end < params.size() && params[end] != '"') end += params[end] == '\\' ? 2 : 1;
      // A backslash in last place carries end one past the size, so this must not be a test for
      // equality.
      if (end >= params.size()) return false;
      ++end;
    } else {
      while (end < params.size() && params[end] != ';') ++end;
      if (!isToken(util::trimSpace(params.substr(0, end)))) return false;
    }
    params = util::trimSpace(params.substr(end));
    if (!params.empty()) {
      if (params[0] != ';') return false;
      params.remove_prefix(1);
    }
  }
  return util::toLower(type) == "application/json";
}

// Gives a phrase without capital or full stop, because callers set it in parentheses or before
// their own full stop. The kinds are tested before the error number, so they win when an error has
// both.
std::string failureReason(const util::Error& e, std::string_view doing, std::string_view name) {
  if (e.is(util::ErrorKind::Link)) {
    return "the Backups folder (or a folder in it) is a symbolic link, which Page Loom does not write through; "
           "make it a real folder again and move the versions back into it";
  }
  if (e.is(util::ErrorKind::TooLarge)) {
    return doing == "read" ? "it is larger than 50 MB" : "it is larger than 50 MB, more than a version can hold";
  }
  switch (e.sysErrno()) {
    case ENOSPC:
    case EDQUOT:
      return "the disk is full";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EROFS:
      return "the disk is read-only";
    case EISDIR:
      return fmt::format("{} is now a folder", name);
    case ENOTDIR:
      return "its folder is no longer a folder";
    case ENOENT:
      return doing == "read" ? "it no longer exists" : "its folder no longer exists";
    case EIO:
      return "the disk reported an error";
    // No system error number is attached, so there is no text to look up.
    case 0:
      return "an unexpected error";
    default:
      return util::errnoText(e.sysErrno());
  }
}

// The switch asks for ownKind, not is(): an error that is TooLarge only through its cause gets a
// 500 with failureReason's words instead of a 413. PutRoutes wraps messages below 500 in a
// sentence of its own and shows the 500 ones as they are, so those must be full sentences.
Answer answerFor(const util::Error& e, std::string_view doing, std::string_view name) {
  if (e.is(util::ErrorKind::Refused)) return {404, "not found"};
  switch (e.ownKind()) {
    case util::ErrorKind::Invalid:
      return {400, e.message()};
    case util::ErrorKind::TooLarge:
      return {413, e.message()};
    case util::ErrorKind::NotFound:
      return {404, e.message()};
    default:
      break;
  }
  const std::string why = failureReason(e, doing, name);
  if (e.is(util::ErrorKind::Aborted)) {
    return {500, fmt::format("Not {}: {} as it is on disk could not be kept in Backups first ({}). Nothing was "
                             "changed; try again once that is fixed.",
                             doing == "save" ? "saved" : doing == "restore" ? "restored" : doing, name, why)};
  }
  // The verb goes in as given: "save", "a.html" and ENOSPC make "Could not save a.html: the disk
  // is full."
  return {500, fmt::format("Could not {} {}: {}.", doing, name, why)};
}

}  // namespace pageloom::server
