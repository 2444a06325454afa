// Listing, reading and restoring the versions of a registered page.
#include <fmt/format.h>

#include "htmlutil/markers.h"
#include "server/responses.h"
#include "server/server.h"
#include "util/durable.h"
#include "util/fs.h"
#include "util/json_writer.h"

namespace pageloom::server {

// Reads the version list under the page's write mutex and builds the JSON afterwards from the
// local copy, so formatting and sending do not hold up writers of the page. A null session ends
// the handler with nothing written here; lookupSession was given w for that answer.
void Server::handleListVersions(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupSession(w, r);
  if (!f) return;
  util::Result<std::vector<versions::Entry>> list = std::vector<versions::Entry>{};
  {
    std::lock_guard lock(f->writeMutex());
    list = versions_->List(historyKey(*f), f->AbsPath);
  }
  if (!list.ok()) {
    if (logger_ != nullptr) logger_->Printf("Error listing versions for {}: {}", f->RelPath, list.error().message());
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

void Server::handleReadVersion(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupSession(w, r);
  if (!f) return;
  const std::string name = r.PathValue("name");
  // Checked before the store is asked, so a malformed name gets 400 while a well-formed name that
  // cannot be read gets 404 further down.
  if (!versions::ParseEntryName(name).ok()) {
    writeError(w, 400, "invalid version name");
    return;
  }
  util::Result<std::string> content = std::string();
  {
    std::lock_guard lock(f->writeMutex());
    content = versions_->Read(historyKey(*f), f->AbsPath, name);
  }
  if (!content.ok()) {
    if (logger_ != nullptr) {
      logger_->Printf("Error reading version {} of {}: {}", name, f->RelPath, content.error().message());
    }
    // Every read failure is answered with the same 404; the actual cause goes to the log alone.
    writeError(w, 404, "version not found");
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(*content);
}

// Replaces the page with a stored version. Each check that can refuse comes before the write, so a
// refused restore leaves the file as it was.
void Server::handleRestoreVersion(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupSession(w, r);
  if (!f) return;
  if (trustedWriteRevoked(*f)) {
    writeError(w, 401, "invalid token");
    return;
  }
  const std::string name = r.PathValue("name");
  if (!versions::ParseEntryName(name).ok()) {
    writeError(w, 400, "invalid version name");
    return;
  }
  // Declared outside the locked block because pruning still needs it after the mutex is released.
  std::string key;
  {
    // Held from reading the current file to announcing the new one, so no other holder of this
    // mutex can change the page between its backup and its replacement.
    std::lock_guard lock(f->writeMutex());
    key = historyKey(*f);
    auto current = util::readFile(f->AbsPath);
    if (!current.ok() && !folderStillSafe(f->AbsPath)) {
      if (logger_ != nullptr) logger_->Printf("Refusing to restore {}: resolves to a protected location", f->AbsPath);
      writeError(w, 404, "version not found");
      return;
    }
    // ENOENT passes: a deleted page has nothing to back up and the restore recreates it. With any
    // other error, such as EACCES, there may be content that could not be saved first, so the
    // restore stops.
    if (!current.ok() && current.error().sysErrno() != ENOENT) {
      if (logger_ != nullptr) {
        logger_->Printf("Refusing to restore {}: current file cannot be read: {}", f->RelPath, current.error().message());
      }
      writeError(w, 500, "current file cannot be read, so no safety backup is possible");
      return;
    }
    auto version = versions_->Read(key, f->AbsPath, name);
    if (!version.ok()) {
      if (logger_ != nullptr) {
        logger_->Printf("Error reading version {} of {}: {}", name, f->RelPath, version.error().message());
      }
      writeError(w, 404, "version not found");
      return;
    }
    // The banner goes first, so the size limit and the completeness check apply to the document
    // without it.
    std::string doc = htmlutil::StripBanner(*version);
    if (doc.size() > kMaxDocumentBytes) {
      writeError(w, 413, "version is too large to restore");
      return;
    }
    if (!htmlutil::IsCompleteHTMLDocument(doc)) {
      if (logger_ != nullptr) logger_->Printf("Refusing to restore {} of {}: not a complete HTML document", name, f->RelPath);
      writeError(w, 400, "version is not a complete HTML document");
      return;
    }
    // A failed read that got this far can only be ENOENT, so skipping the backup loses nothing.
    if (current.ok()) {
      if (auto b = versions_->Backup(key, f->AbsPath, *current); b.error) {
        if (logger_ != nullptr) logger_->Printf("Refusing to restore {}: safety backup failed: {}", f->RelPath, b.error->message());
        writeError(w, 500, "could not create a safety backup");
        return;
      }
    }
    doc = htmlutil::StripPageLoomID(htmlutil::StripToken(doc));
    if (auto st = util::WriteFileAtomically(f->AbsPath, doc, kPageWrite); !st.ok()) {
      if (logger_ != nullptr) logger_->Printf("Error restoring {}: {}", f->AbsPath, st.error().message());
      writeError(w, 500, "write error");
      return;
    }
    // Hashes the stripped text, the same bytes that went to disk; a hash of the stored version
    // could differ from the file.
    f->RecordServerWrite(versions::Hash(doc));
    // A failure here is only logged, because the page has already been restored and an error
    // answer would say otherwise.
    if (auto st = versions_->SetProvisional(key, f->AbsPath, false); !st.ok() && logger_ != nullptr) {
      logger_->Printf("Could not clear provisional flag for {}: {}", f->RelPath, st.error().message());
    }
    announceServerWrite(f, doc);
    if (ls_ != nullptr) ls_->coord().notifyWarning(f, f->Name + " was restored from a backup");
  }
  versions_->MaybePrune(key, f->AbsPath);
  if (logger_ != nullptr) logger_->Printf("Restored {} from version {}", f->RelPath, name);
  util::JsonWriter j;
  j.beginObject().key("msg").string("Restored " + name).key("msgType").string("success").key("ok").boolean(true).endObject();
  noStoreJSON(w);
  w.WriteHeader(200);
  w.Write(j.take() + "\n");
}

}  // namespace pageloom::server
