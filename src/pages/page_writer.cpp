/*
 * Replaces pages on disk and takes the versions that surround each replacement. Save, Restore,
 * Baseline and Serve follow one pattern: take the file's write lock, read the page, settle its
 * history key, keep a version where one is due, and prune only after the lock is released. Save
 * and Restore then go through write, which also records the bytes so that the next Save can tell
 * its own content from another program's. Keys with a fresh identity are marked provisional by
 * Baseline and Serve, and the mark goes once the page is really replaced.
 */
#include "pages/page_writer.h"

#include "htmlutil/markers.h"
#include "util/durable.h"
#include "util/fs.h"
#include "util/sha256.h"
#include "util/side_task.h"
#include "util/strays.h"
#include "versions/key.h"

namespace pageloom::pages {
namespace {

// Through a ".pageloom-save-*" file beside the page, with the page's own
// permission bits, renamed with a few retries.
constexpr util::AtomicWrite kPageWrite{.tempPrefix = ".pageloom-save-", .tempSuffix = "", .keepMode = true, .retryRename = true};

// Keeps the cause's message under `what` but sets the kind to Aborted, the kind by which a caller
// knows that the page was left as it was.
util::Error aborted(const std::string& what, util::Error cause) {
  return util::Error::wrap(what, std::move(cause), util::ErrorKind::Aborted);
}

// Nothing is there to keep: the page is gone, or something else (a folder)
// took its place and the write will say so.
bool nothingToKeep(const util::Error& e) { return e.sysErrno() == ENOENT || e.sysErrno() == EISDIR; }

}  // namespace

PageWriter::PageWriter(PageFiles& files, versions::Store* store, logging::Logger& log, Listener listener)
    : files_(files), store_(store), log_(log), listener_(std::move(listener)) {}

versions::BackupOutcome PageWriter::keep(const std::string& key, const session::File& f, std::string_view content,
                                         std::string_view what, std::string_view why,
                                         const util::Sha256Digest* digest) {
  if (store_ == nullptr) return {};
  auto outcome = store_->Backup(key, f.AbsPath, content, digest, why);
  if (outcome.error) log_.Printf("{} failed for {}: {}", what, f.RelPath, outcome.error->message());
  return outcome;
}

void PageWriter::setProvisional(const std::string& key, const session::File& f, bool on) {
  if (store_ == nullptr) return;
  if (auto st = store_->SetProvisional(key, f.AbsPath, on); !st.ok()) {
    log_.Printf("Could not {} provisional {} for {}: {}", on ? "mark" : "clear", on ? "history" : "flag", f.RelPath,
                st.error().message());
  }
}

util::Status PageWriter::write(const std::shared_ptr<session::File>& f, std::string_view doc,
                               const util::Sha256Digest& digest) {
  // A failed write returns here, before anything is recorded; otherwise the next save would
  // compare the disk with content that never reached it.
  RETURN_IF_ERROR(util::WriteFileAtomically(f->AbsPath, doc, kPageWrite));
  // The bytes are kept too: the next save finds them on disk by comparing,
  // without a digest of what it reads.
  f->RecordServerWrite(util::hexDigest(digest), std::make_shared<const std::string>(doc));
  return util::okStatus();
}

util::Result<Written> PageWriter::Save(const std::shared_ptr<session::File>& f, std::string_view doc) {
  // Runs before the write lock is taken, so cleaning the folder does not hold up other work on
  // this page.
  removeOldStrays(util::dirName(f->AbsPath));
  Written out;
  std::string key;
  {
    std::lock_guard lock(f->writeMutex());
    auto disk = files_.Read(f->AbsPath);
    // Refused in two cases: the page opens but really lies elsewhere, or it cannot be read and its
    // folder is no longer allowed. A missing page in an allowed folder goes on and is written
    // anew.
    if (!disk.ok() && (disk.error().is(util::ErrorKind::Refused) || !files_.FolderStillSafe(f->AbsPath))) {
      log_.Printf("Refusing to save {}: resolves to a protected location", f->AbsPath);
      return util::Error(f->AbsPath + " resolves to a protected location", util::ErrorKind::Refused);
    }
    key = files_.HistoryKeyLocked(*f, doc).first;
    if (disk.ok()) {
      // At the first look there is no earlier write to compare with, so changedOutside stays
      // false. The content is still kept below if the page has no version yet.
      if (!f->Observed()) {
        f->NoteFirstObservation(util::sha256Hex(*disk));
      } else {
        out.changedOutside = !f->IsLastServerWrite(*disk);
      }
      // What is on disk exists nowhere else when another program wrote it
      // or the page has no version yet: without a version of it, no save.
      if (store_ != nullptr && (out.changedOutside || !store_->HasHistory(key, f->AbsPath))) {
        auto kept = keep(key, *f, *disk, "Pre-write backup",
                         out.changedOutside ? versions::Why::ReplacedOutsideEdit : versions::Why::BeforeFirstSave);
        // An error alone does not stop the save: the outcome can carry one although the version
        // was stored, and a stored version is enough to replace the page.
        if (kept.error && !kept.stored) {
          log_.Printf("Not saving {}: what is on disk could not be kept as a version", f->RelPath);
          return aborted("keep what is on disk as a version", std::move(*kept.error));
        }
      }
    } else if (!nothingToKeep(disk.error())) {
      log_.Printf("Not saving {}: what is on disk cannot be read, so it cannot be kept: {}", f->RelPath,
                  disk.error().message());
      return aborted("read what is on disk", std::move(disk).error());
    }
    // What was on disk is kept (above) before the page is replaced; the
    // version of the new document is not needed first, so it is written and
    // flushed on a second thread while the page is.
    const util::Sha256Digest digest = util::sha256(doc);
    // Declared before the side task, which fills it by reference along with key, doc and digest;
    // all of them must outlive that thread. It may be read only after wait().
    versions::BackupOutcome backup;
    util::SideTask backingUp([&] { backup = keep(key, *f, doc, "Backup", versions::Why::Save, &digest); });
    auto written = write(f, doc, digest);
    // Waits before looking at `written`, so the early return below cannot leave while the thread
    // still uses these locals. If the write failed, a version of `doc` may exist all the same.
    backingUp.wait();
    if (!written.ok()) {
      log_.Printf("Error saving {}: {}", f->AbsPath, written.error().message());
      return std::move(written).error();
    }
    out.versionKept = !backup.error || backup.stored;
    if (!out.versionKept) out.notKept = backup.error;
    // A backup that went through has rewritten meta.json without the
    // provisional mark already; only after a failed one is it cleared here.
    if (backup.error) setProvisional(key, *f, false);
    if (listener_.replaced) listener_.replaced(f, doc);
  }
  // Pruning needs only the key, which is why `key` is declared outside the locked block.
  if (store_ != nullptr) store_->MaybePrune(key, f->AbsPath);
  log_.Printf("Saved {} ({} bytes)", f->RelPath, doc.size());
  if (out.changedOutside) log_.Printf("Stale write: {} changed on disk since this server last wrote it", f->RelPath);
  if (!out.versionKept) log_.Printf("Saved {} without a version of it", f->RelPath);
  return out;
}

util::Status PageWriter::Restore(const std::shared_ptr<session::File>& f, const std::string& name) {
  if (store_ == nullptr) return util::Error("no version store", util::ErrorKind::NotFound);
  std::string key;
  {
    std::lock_guard lock(f->writeMutex());
    key = files_.HistoryKeyLocked(*f);
    auto current = util::readFile(f->AbsPath);
    if (!current.ok() && !files_.FolderStillSafe(f->AbsPath)) {
      log_.Printf("Refusing to restore {}: resolves to a protected location", f->AbsPath);
      return util::Error(f->AbsPath + " resolves to a protected location", util::ErrorKind::Refused);
    }
    // Only a missing page may be restored without keeping the current content first. Save also
    // lets EISDIR pass; here it ends the restore.
    if (!current.ok() && current.error().sysErrno() != ENOENT) {
      log_.Printf("Refusing to restore {}: current file cannot be read: {}", f->RelPath, current.error().message());
      return aborted("read the current file", std::move(current).error());
    }
    // The version is read and checked before the current content is backed up, so a missing or
    // unusable version adds nothing to the history and leaves the page alone.
    auto version = store_->Read(key, f->AbsPath, name);
    if (!version.ok()) {
      log_.Printf("Error reading version {} of {}: {}", name, f->RelPath, version.error().message());
      return util::Error("version not found", util::ErrorKind::NotFound);
    }
    std::string doc = htmlutil::StripBanner(*version);
    // Measured after the banner is removed: a document of exactly 52428800 bytes passes, one byte
    // more is TooLarge.
    if (doc.size() > kMaxDocumentBytes) return util::Error("version is too large to restore", util::ErrorKind::TooLarge);
    if (!htmlutil::IsCompleteHTMLDocument(doc)) {
      log_.Printf("Refusing to restore {} of {}: not a complete HTML document", name, f->RelPath);
      return util::Error("version is not a complete HTML document", util::ErrorKind::Invalid);
    }
    if (current.ok()) {
      // Same rule as in Save: an error with the version stored is good enough. Calls the store
      // directly rather than through keep, because the failure gets its own log line here.
      if (auto b = store_->Backup(key, f->AbsPath, *current, nullptr, versions::Why::BeforeRestore);
          b.error && !b.stored) {
        log_.Printf("Refusing to restore {}: safety backup failed: {}", f->RelPath, b.error->message());
        return aborted("keep the current content as a version", std::move(*b.error));
      }
    }
    // The page goes to disk without a token or identity from the old version. The digest is taken
    // from this stripped text, since it must match the bytes written; Serve puts the identity in
    // again from the key.
    doc = htmlutil::StripPageLoomID(htmlutil::StripToken(doc));
    if (auto st = write(f, doc, util::sha256(doc)); !st.ok()) {
      log_.Printf("Error restoring {}: {}", f->AbsPath, st.error().message());
      return st;
    }
    setProvisional(key, *f, false);
    if (listener_.replaced) listener_.replaced(f, doc);
    if (listener_.notice) listener_.notice(f, f->Name + " was restored from a backup");
  }
  store_->MaybePrune(key, f->AbsPath);
  log_.Printf("Restored {} from version {}", f->RelPath, name);
  return util::okStatus();
}

util::Status PageWriter::Baseline(const std::shared_ptr<session::File>& f) {
  std::string key;
  {
    std::lock_guard lock(f->writeMutex());
    auto content = util::readFile(f->AbsPath);
    if (!content.ok()) {
      if (!content.error().is(util::ErrorKind::NotFound)) return std::move(content).error();
      // Unless a key is already set, this fixes one from empty content, so that the history has
      // its name before the page exists. The one-argument form would keep none for an unreadable
      // page.
      files_.HistoryKeyLocked(*f, "");
      return util::okStatus();
    }
    const auto [k, fresh] = files_.HistoryKeyLocked(*f, *content);
    key = k;
    if (f->LastStableObservation().empty()) f->RecordStableObservation(util::sha256Hex(*content));
    if (store_ == nullptr) return util::okStatus();
    const auto outcome = keep(key, *f, *content, "Baseline backup for wire handler", versions::Why::HandlerAttached);
    // Only a fresh identity whose backup went through is marked. A failed backup or an identity
    // known before leaves the flag untouched.
    if (!outcome.error && fresh) setProvisional(key, *f, true);
  }
  store_->MaybePrune(key, f->AbsPath);
  return util::okStatus();
}

util::Result<std::string> PageWriter::Serve(const std::shared_ptr<session::File>& f, bool snapshot) {
  std::string content;
  std::string pruneKey;
  {
    std::lock_guard lock(f->writeMutex());
    auto read = files_.Read(f->AbsPath);
    if (!read.ok()) {
      if (read.error().is(util::ErrorKind::Refused)) {
        log_.Printf("Refusing to serve {}: resolves to a protected location", f->AbsPath);
      } else {
        log_.Printf("Error reading {}: {}", f->AbsPath, read.error().message());
      }
      return std::move(read).error();
    }
    content = std::move(*read);
    const bool observed = f->Observed();
    // The digest of what is on disk, before the identity goes in: a save
    // compares against the disk, and a fresh identity is not there yet.
    const std::string diskDigest = observed ? std::string() : util::sha256Hex(content);
    const auto [key, fresh] = files_.HistoryKeyLocked(*f, content);
    // Keys made from path and content carry no identity, so such pages are served exactly as read.
    if (auto [id, isID] = versions::IDFromKey(key); isID) content = htmlutil::SetPageLoomID(content, id);
    if (!observed) {
      f->NoteFirstObservation(diskDigest);
      if (snapshot && store_ != nullptr) {
        // The version kept here includes the identity just put in, whereas the digest noted above
        // is that of the bytes on disk.
        const auto outcome = keep(key, *f, content, "First-open snapshot", versions::Why::FirstOpen);
        if (!outcome.error && fresh) setProvisional(key, *f, true);
        pruneKey = key;
      }
    }
  }
  // pruneKey is filled only where store_ was found non-null, so this test also guards the call
  // through store_.
  if (!pruneKey.empty()) store_->MaybePrune(pruneKey, f->AbsPath);
  return content;
}

void PageWriter::removeOldStrays(const std::string& folder) {
  constexpr auto kMinute = std::chrono::seconds(60);
  const auto now = std::chrono::steady_clock::now();
  {
    // The mutex covers the map alone; the folder is scanned after it is released, so a slow folder
    // does not block saves in others.
    std::lock_guard lock(strayMu_);
    // A folder seen for the first time is inserted and scanned at once. With calls at 0, 30 and 70
    // seconds, the first and third scan. The time is stamped before the scan, so concurrent
    // callers skip it.
    auto [it, fresh] = strayChecked_.try_emplace(folder, now);
    if (!fresh && now - it->second < kMinute) return;
    it->second = now;
  }
  auto n = util::removeStrays(folder, util::kSaveTemp, kMinute);
  if (n.ok() && *n > 0) log_.Printf("Removed {} unfinished save file(s) left by an interrupted save in {}", *n, folder);
}

}  // namespace pageloom::pages
