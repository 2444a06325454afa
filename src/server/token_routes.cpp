/*
 * Turns a page's token into its session file, then saves, restores, reads or describes that file
 * or its versions. Every handler starts with lookupToken and returns at once when that yields
 * null; save and restore then also ask trustedWriteRevoked before they look at the body or version
 * name. Writes go through writer_, while meta, listVersions and readVersion use the history key
 * under the file's writeMutex(). versions_ may be null, and the two handlers that use it then
 * answer as if no version existed.
 */
#include "server/token_routes.h"

#include <sys/stat.h>

#include <simdjson.h>

#include "htmlutil/markers.h"
#include "server/page_lookup.h"
#include "server/responses.h"
#include "util/durable.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/time_format.h"
#include "versions/entry_name.h"
#include "versions/key.h"

namespace pageloom::server {
namespace {

void answerError(net::ResponseWriter& w, const util::Error& e, std::string_view doing, const session::File& f) {
  const Answer a = answerFor(e, doing, f.Name);
  writeError(w, a.status, a.message);
}

// The "content" member of a JSON save; "" when absent or null.
util::Result<std::string> jsonContent(const std::string& body) {
  simdjson::dom::parser parser;
  // simdjson needs readable padding after the text, hence the padded copy. The parser owns the
  // parsed strings, so it has to outlive obj and every view taken from it.
  const simdjson::padded_string padded(body);
  simdjson::dom::object obj;
  if (parser.parse(padded).get_object().get(obj) != simdjson::SUCCESS) {
    return util::Error("invalid json body", util::ErrorKind::Invalid);
  }
  std::string content;
  for (auto field : obj) {
    // Keys match in any letter case and the last non-null one wins: {"Content":"a","content":"b"}
    // gives "b", and {"content":"a","content":null} still gives "a". A number, array or other
    // non-string value fails the whole body.
    if (!util::equalFold(field.key, "content") || field.value.is_null()) continue;
    std::string_view s;
    if (field.value.get_string().get(s) != simdjson::SUCCESS) {
      return util::Error("invalid json body", util::ErrorKind::Invalid);
    }
    content.assign(s);
  }
  return content;
}

// The answer to a save that went through, and what the page should know.
std::string savedAnswer(const session::File& f, const pages::Written& done) {
  // The plain success text needs both conditions; a save that went through but lacks either is
  // still "ok":true, with msgType "warning".
  if (!done.changedOutside && done.versionKept) return "{\"ok\":true,\"msg\":\"Saved\",\"msgType\":\"success\"}";
  std::string msg = done.changedOutside
                        ? f.Name + " had been changed outside this tab. Your version was saved; the previous one is "
                                   "in Backups."
                        : "Saved.";
  if (!done.versionKept) {
    // notKept is dereferenced unchecked, so whoever fills Written must set it whenever versionKept
    // is false. This sentence is appended, so a save with both problems reports both.
    msg += " No version of this save could be kept in Backups (" + failureReason(*done.notKept, "save", f.Name) + ").";
  }
  util::JsonWriter j;
  j.beginObject().key("msg").string(msg).key("msgType").string("warning").key("ok").boolean(true).endObject();
  return j.take() + "\n";
}

}  // namespace

util::Result<std::string> savedDocument(net::Request& r, bool jsonEnvelope) {
  // The limit applies to the raw body, so for a JSON save the envelope and its escapes count too.
  // The 50MB in the message below is fixed text and has to follow kMaxDocumentBytes.
  auto body = r.ReadBody(pages::kMaxDocumentBytes);
  if (!body.ok()) {
    if (body.error().is(util::ErrorKind::TooLarge)) {
      return util::Error("body too large (max 50MB)", util::ErrorKind::TooLarge);
    }
    return util::Error::wrap("read the request", std::move(body).error());
  }
  if (body->empty()) return util::Error("empty body", util::ErrorKind::Invalid);
  std::string doc = std::move(*body);
  // A body with another content type is taken as the document itself, even when jsonEnvelope is
  // set.
  if (jsonEnvelope && isJSONContentType(r.header.Get("Content-Type"))) {
    ASSIGN_OR_RETURN(doc, jsonContent(doc));
    if (doc.empty()) return util::Error("empty content", util::ErrorKind::Invalid);
  }
  // A large page is copied only when it holds something to take out.
  if (htmlutil::MayHoldToken(doc)) doc = htmlutil::StripToken(doc);
  if (htmlutil::HasBanner(doc)) doc = htmlutil::StripBanner(doc);
  // Checked after the stripping, so the test sees exactly the text that the caller gets.
  if (!htmlutil::HasHTMLTag(doc)) return util::Error("body is not an HTML document", util::ErrorKind::Invalid);
  return doc;
}

TokenRoutes::TokenRoutes(session::Manager& sessions, pages::PageFiles& files, pages::PageWriter& writer,
                         versions::Store* versions, logging::Logger& log)
    : sessions_(sessions), files_(files), writer_(writer), versions_(versions), log_(log) {}

void TokenRoutes::save(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupToken(w, r, sessions_);
  if (!f) return;
  // The token still led to a file here, yet the answer is the same 401 text as for a bad token.
  // Asking before savedDocument means a refused save never has its body read.
  if (trustedWriteRevoked(sessions_, *f)) {
    writeError(w, 401, "invalid token");
    return;
  }
  auto doc = savedDocument(r);
  if (!doc.ok()) {
    answerError(w, doc.error(), "save", *f);
    return;
  }
  auto done = writer_.Save(f, *doc);
  if (!done.ok()) {
    answerError(w, done.error(), "save", *f);
    return;
  }
  noStoreJSON(w);
  w.WriteHeader(200);
  w.Write(savedAnswer(*f, *done));
}

void TokenRoutes::restore(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupToken(w, r, sessions_);
  if (!f) return;
  if (trustedWriteRevoked(sessions_, *f)) {
    writeError(w, 401, "invalid token");
    return;
  }
  const std::string name = r.PathValue("name");
  // The name comes from the request path, so it must parse as an entry name before the writer gets
  // it.
  if (!versions::ParseEntryName(name).ok()) {
    writeError(w, 400, "invalid version name");
    return;
  }
  if (auto st = writer_.Restore(f, name); !st.ok()) {
    answerError(w, st.error(), "restore", *f);
    return;
  }
  util::JsonWriter j;
  j.beginObject().key("msg").string("Restored " + name).key("msgType").string("success").key("ok").boolean(true).endObject();
  noStoreJSON(w);
  w.WriteHeader(200);
  w.Write(j.take() + "\n");
}

void TokenRoutes::read(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupToken(w, r, sessions_);
  if (!f) return;
  auto content = files_.Read(f->AbsPath);
  if (!content.ok()) {
    log_.Printf("{} {}: {}", content.error().is(util::ErrorKind::Refused) ? "Refusing to read" : "Error reading",
                f->AbsPath, content.error().message());
    answerError(w, content.error(), "read", *f);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(*content);
}

void TokenRoutes::meta(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupToken(w, r, sessions_);
  if (!f) return;
  auto fd = files_.Open(f->AbsPath);
  struct stat st {};
  // A failed fstat replaces the descriptor with an error, so the branch below handles both
  // failures. Using fstat on the open file keeps size, time and the identity read further down
  // tied to one file, even if the path is replaced meanwhile.
  if (fd.ok() && ::fstat(fd->get(), &st) != 0) fd = util::Error::fromErrno("stat " + f->AbsPath);
  if (!fd.ok()) {
    log_.Printf("{} {}: {}", fd.error().is(util::ErrorKind::Refused) ? "Refusing meta for" : "Error stat", f->AbsPath,
                fd.error().message());
    answerError(w, fd.error(), "read", *f);
    return;
  }
  std::string identity;
  {
    // Held for the history key and for the fallback read, and released before the answer is built.
    std::lock_guard lock(f->writeMutex());
    identity = versions::IDFromKey(f->HistoryKey()).first;
    if (identity.empty()) {
      // Only when the key carries no identity is the page itself read for one. If that read fails,
      // identity stays empty, and the answer is still a 200, just without "pageloomid".
      if (auto content = util::ReadAll(fd->get(), f->AbsPath); content.ok()) identity = htmlutil::ReadPageLoomID(*content);
    }
  }
  // Whole seconds only: 10.9 s becomes 10. The offset below is the one in force at mtime, not now,
  // so a July file listed in January keeps its summer offset.
  const std::chrono::sys_seconds mtime{std::chrono::seconds(st.st_mtim.tv_sec)};
  util::JsonWriter j;
  j.beginObject();
  j.key("path").string(f->RelPath);
  j.key("absolutePath").string(f->AbsPath);
  j.key("name").string(f->Name);
  j.key("size").number(static_cast<int64_t>(st.st_size));
  // A time whose year RFC 3339 cannot write (after 9999) is left out.
  if (auto text = util::formatRFC3339(mtime, util::localOffsetSecondsAt(mtime))) j.key("lastModified").string(*text);
  if (!identity.empty()) j.key("pageloomid").string(identity);
  j.endObject();
  noStoreJSON(w);
  w.WriteHeader(200);
  w.Write(j.take() + "\n");
}

void TokenRoutes::listVersions(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupToken(w, r, sessions_);
  if (!f) return;
  // Starts as an empty list, not an error, so without a store the answer is a 200 with
  // "versions":[].
  util::Result<std::vector<versions::Entry>> list = std::vector<versions::Entry>{};
  if (versions_ != nullptr) {
    // HistoryKeyLocked relies on the caller holding this lock, and keeping it through List means
    // the key cannot change under the lock between the two calls.
    std::lock_guard lock(f->writeMutex());
    list = versions_->List(files_.HistoryKeyLocked(*f), f->AbsPath);
  }
  if (!list.ok()) {
    log_.Printf("Error listing versions for {}: {}", f->RelPath, list.error().message());
    writeError(w, 500, "list error");
    return;
  }
  util::JsonWriter j;
  j.beginObject().key("name").string(f->Name).key("ok").boolean(true).key("versions").beginArray();
  for (const auto& e : *list) e.writeJson(j);
  j.endArray().endObject();
  noStoreJSON(w);
  w.WriteHeader(200);
  w.Write(j.take() + "\n");
}

void TokenRoutes::readVersion(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupToken(w, r, sessions_);
  if (!f) return;
  const std::string name = r.PathValue("name");
  if (!versions::ParseEntryName(name).ok()) {
    writeError(w, 400, "invalid version name");
    return;
  }
  // Starts as an error, unlike the list above, so that without a store the request ends in the 404
  // below.
  util::Result<std::string> content = util::Error("no version store", util::ErrorKind::NotFound);
  if (versions_ != nullptr) {
    std::lock_guard lock(f->writeMutex());
    content = versions_->Read(files_.HistoryKeyLocked(*f), f->AbsPath, name);
  }
  // Whatever the store's error, the page gets the same 404; the actual reason goes only to the
  // log.
  if (!content.ok()) {
    log_.Printf("Error reading version {} of {}: {}", name, f->RelPath, content.error().message());
    writeError(w, 404, "version not found");
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(*content);
}

}  // namespace pageloom::server
