/*
 * Keeps each file's history as a folder of dated HTML files beside a meta.json that names its key
 * and path. An in-memory index from key to folder is filled from those meta.json files on first
 * need, and public calls reach a folder through openHistory or forEachHistory. Work on one history
 * runs under that history's mutex, while mu_ covers the shared maps. The history mutex is taken
 * before mu_, and metaMu_ comes last; the reverse order could deadlock. Backup adds versions, and
 * the prune methods thin them out.
 */
#include "versions/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <simdjson.h>

#include "htmlutil/markers.h"
#include "util/durable.h"
#include "util/fs.h"
#include "util/json_writer.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/side_task.h"
#include "util/strays.h"
#include "util/strings.h"
#include "versions/thinning.h"

namespace pageloom::versions {

using util::DirHandle;
using util::Error;
using util::ErrorKind;
using util::Status;

namespace {

// Neither this name nor the temporary prefix fits the entry grammar, so listings pass over such
// files.
constexpr const char* kMetaFile = "meta.json";
constexpr const char* kTempPrefix = ".pageloom-ver-";

Error noHistory() { return Error("no version history for this file", ErrorKind::NotFound); }
bool isNoHistory(const Error& e) { return e.message() == "no version history for this file"; }

// The folder is named after `base`: the base itself or base-<digits>.
bool matchesBase(std::string_view folder, std::string_view base) {
  if (folder == base) return true;
  // At least one character must follow the dash, because all_of is true for an empty range and
  // would accept "base-". With base "notes-ab12cd34", "notes-ab12cd34-2" matches and
  // "notes-ab12cd34-x" does not.
  if (folder.size() < base.size() + 2 || folder.substr(0, base.size()) != base || folder[base.size()] != '-') {
    return false;
  }
  const std::string_view rest = folder.substr(base.size() + 1);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Names hold milliseconds, so the clock is cut to the same precision before the two are compared.
// Otherwise 22.1234 s would count as later than an entry stamped 22.123, and the counter would
// start again from 0.
util::SysTime truncateToMillis(util::SysTime t) {
  return util::SysTime(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()));
}

// Parses "2006-01-02T15:04:05Z"-style RFC 3339 texts (any fraction, any offset).
std::optional<util::SysTime> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  char tail[64] = {0};
  // At most 60 characters are scanned, so the tail cannot overflow its 64 bytes.
  const std::string str(s.substr(0, 60));
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%63s", &y, &mo, &d, &h, &mi, &sec, tail) < 7) {
    return std::nullopt;
  }
  if (str.size() < 20 || str[4] != '-' || str[7] != '-' || (str[10] != 'T' && str[10] != 't')) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::string_view rest = tail;
  int64_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t n = 1;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits the
    // scale reaches 0 and further digits add nothing.
    int64_t scale = 100000000;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      nanos += (rest[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    // A dot must be followed by at least one digit.
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);
  }
  int offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const int oh = (rest[1] - '0') * 10 + (rest[2] - '0');
    const int om = (rest[4] - '0') * 10 + (rest[5] - '0');
    offset = (rest[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  const time_t t = timegm(&tm);
  // The fields are local to the written zone, so its offset is taken off: 14:00 at +02:00 becomes
  // 12:00 UTC. A second of 60 passes the range check and timegm rolls it into the next minute.
  return util::SysTime(std::chrono::seconds(t - offset) + std::chrono::nanoseconds(nanos));
}

// Reads one version through its folder's handle, refusing anything but a
// regular file and anything larger than kMaxVersionBytes.
util::Result<std::string> readEntry(const DirHandle& folder, const std::string& name) {
  // Looking before opening keeps a FIFO, whose open could wait for a writer, from being opened at
  // all. The type is checked again on the open descriptor, because the name may point to another
  // file by then.
  ASSIGN_OR_RETURN(const struct stat st, folder.lstatAt(name));
  if (!S_ISREG(st.st_mode)) return Error("version is not a regular file", ErrorKind::Invalid);
  ASSIGN_OR_RETURN(util::UniqueFd fd, folder.openBeneath(name, O_RDONLY | O_NOFOLLOW, 0, true));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Error::fromErrno("stat " + name);
  if (!S_ISREG(info.st_mode)) return Error("version is not a regular file", ErrorKind::Invalid);
  if (info.st_size > kMaxVersionBytes) return Error(fmt::format("version is larger than {} bytes", kMaxVersionBytes));
  return util::ReadAll(fd.get(), name, static_cast<size_t>(kMaxVersionBytes));
}


}  // namespace

// Compares cleaned paths without regard to case, so "/h/A.html" and "/h/a.html" count as one file
// here, although Key gives them different path keys.
bool samePath(std::string_view a, std::string_view b) {
  return util::equalFold(util::cleanPath(a), util::cleanPath(b));
}

// Twelve random bytes give 24 hexadecimal digits. When no random bytes can be had, the clock in
// nanoseconds stands in, which is unique only as far as the clock moves.
std::string randSuffix() {
  auto bytes = util::randomBytes(12);
  if (bytes.ok()) return util::hexEncode(*bytes);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("{:x}", ns);
}

namespace {

// `name` as an entry of `folder`, when it is one: a regular file whose name
// matches the entry grammar. With `withSize` (or when the listing gave no
// type) its details are read; a file whose details cannot be read is kept
// with size 0.
std::optional<Entry> entryOf(const DirHandle& folder, std::string_view name, unsigned char type, bool withSize) {
  // The listed type and the name are checked first, since they need no system call. DT_UNKNOWN is
  // let through because some file systems report no type.
  if (type != DT_REG && type != DT_UNKNOWN) return std::nullopt;
  auto parsed = ParseEntryName(name);
  if (!parsed.ok()) return std::nullopt;
  Entry entry{std::string(name), parsed->time, parsed->offsetSeconds, parsed->seq, 0, {}};
  if (withSize || type == DT_UNKNOWN) {
    if (auto st = folder.lstatAt(name); st.ok()) {
      if (!S_ISREG(st->st_mode)) return std::nullopt;
      entry.Size = st->st_size;
    }
  }
  return entry;
}

// The newest entry of `folder`, found in one pass without keeping the others
// (a history can hold thousands, and a save needs only the newest).
util::Result<std::optional<Entry>> newestEntry(const DirHandle& folder) {
  // Stays empty for a folder without versions, which is a result and not an error.
  std::optional<Entry> newest;
  RETURN_IF_ERROR(folder.forEach([&](std::string_view name, unsigned char type) {
    // Of equal instants and counters the one listed last wins, as the sorted
    // listing's last entry would.
    if (auto e = entryOf(folder, name, type, false); e && (!newest || !Entry::before(*e, *newest))) newest = std::move(e);
  }));
  return newest;
}

}  // namespace

// Returns entries oldest first, the order that List reverses and pruneDirLocked hands on. The sort
// is stable because different names can be equal in time and counter, such as one moment written
// with "Z" and with "+0200"; they keep the order of the listing.
util::Result<std::vector<Entry>> listEntries(const DirHandle& folder, bool withSizes) {
  std::vector<Entry> entries;
  RETURN_IF_ERROR(folder.forEach([&](std::string_view name, unsigned char type) {
    if (auto e = entryOf(folder, name, type, withSizes)) entries.push_back(std::move(*e));
  }));
  std::stable_sort(entries.begin(), entries.end(), Entry::before);
  return entries;
}

std::unique_ptr<Store> Store::New(const std::string& root, Clock clock) {
  const std::string cleaned = util::cleanPath(root);
  std::string parent = util::dirName(cleaned);
  // Only the parent is resolved. A symlink at the last component stays visible, so
  // openVerifiedChild can refuse it. A parent that cannot be resolved, for instance because it
  // does not exist yet, is kept as written.
  if (auto resolved = util::resolveSymlinks(parent); resolved.ok()) parent = *resolved;
  return std::unique_ptr<Store>(new Store(parent, util::baseName(cleaned), std::move(clock)));
}

// baseDir_ is built from the members and not from the moved-from parameters, so parentDir_ and
// leaf_ must be declared before it in the class.
Store::Store(std::string parentDir, std::string leaf, Clock clock)
    : parentDir_(std::move(parentDir)),
      leaf_(std::move(leaf)),
      baseDir_(util::joinPath(parentDir_, leaf_)),
      clock_(std::move(clock)) {}

// Call with mu_ held. Missing parents are made only when `create` is set and the error is ENOENT,
// with access for the owner alone; any other error is returned as it is.
util::Result<DirHandle> Store::openVersionsRootLocked(bool create) {
  auto parent = DirHandle::open(parentDir_);
  if (!parent.ok() && create && parent.error().sysErrno() == ENOENT) {
    RETURN_IF_ERROR(util::makeDirAll(parentDir_, 0700));
    parent = DirHandle::open(parentDir_);
  }
  if (!parent.ok()) return std::move(parent).error();
  return openVerifiedChild(*parent, leaf_, create);
}

// Opens a direct child directory and makes sure it is the one that was examined. The child is
// looked at without following links, opened, and then compared by device and inode, so a directory
// swapped in between the two steps is refused.
util::Result<DirHandle> Store::openVerifiedChild(const DirHandle& dir, const std::string& name, bool create) {
  auto st = dir.lstatAt(name);
  if (!st.ok()) {
    if (st.error().sysErrno() != ENOENT || !create) return std::move(st).error();
    // EEXIST means someone else made it first. That is fine, because the look that follows judges
    // whatever is there now.
    if (auto made = dir.mkdirAt(name, 0700); !made.ok() && made.error().sysErrno() != EEXIST) {
      return std::move(made).error();
    }
    st = dir.lstatAt(name);
    if (!st.ok()) return std::move(st).error();
  }
  if (S_ISLNK(st->st_mode)) {
    return Error(util::quote(name) + " is a symlink, not a directory", ErrorKind::Link);
  }
  if (!S_ISDIR(st->st_mode)) return Error(util::quote(name) + " is not a directory", ErrorKind::Invalid);
  ASSIGN_OR_RETURN(DirHandle child, dir.openDirBeneath(name, true));
  ASSIGN_OR_RETURN(const struct stat now, child.stat());
  if (now.st_dev != st->st_dev || now.st_ino != st->st_ino) {
    return Error(util::quote(name) + " changed identity during open");
  }
  return child;
}

// Gives the mutex of one history, made on first use. mu_ is released on return, so the caller
// waits for the history without blocking the others. The caller must keep the shared pointer for
// as long as it holds the lock.
std::shared_ptr<std::mutex> Store::historyMutex(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& m = historyLocks_[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Holds mu_ while the folder is found, renamed or created. The returned handle stays usable after
// mu_ is released; the history's own mutex, which callers take first, guards the work done through
// it.
util::Result<Store::historyRef> Store::openHistory(const std::string& key, const std::string& absPath, bool create,
                                                   bool rewriteMeta) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(DirHandle root, openVersionsRootLocked(create));
  return openHistoryLocked(root, key, absPath, create, rewriteMeta);
}

void Store::noteEntries(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) it->second.hasEntries = true;
}

// Answers from memory while the folder is the same directory with unchanged times. Adding,
// removing or renaming a file changes a directory's times, so such a change leads to a new
// listing, whose result is remembered.
util::Result<std::optional<Entry>> Store::newestOf(const std::string& key, const DirHandle& folder) {
  if (auto st = folder.stat(); st.ok()) {
    std::lock_guard lock(mu_);
    if (auto it = newestSeen_.find(key); it != newestSeen_.end()) {
      const newestSeen& seen = it->second;
      if (seen.dev == st->st_dev && seen.ino == st->st_ino && util::sameTime(seen.mtime, st->st_mtim) &&
          util::sameTime(seen.ctime, st->st_ctim)) {
        return seen.entry;
      }
    }
  }
  ASSIGN_OR_RETURN(std::optional<Entry> newest, newestEntry(folder));
  rememberNewest(key, folder, newest);
  return newest;
}

// Call this after the last change to the folder, since the times stored here are what newestOf
// compares. If the folder cannot be examined the record is dropped, which forces a listing next
// time.
void Store::rememberNewest(const std::string& key, const DirHandle& folder, std::optional<Entry> entry,
                           std::optional<newestSeen::written> content) {
  auto st = folder.stat();
  std::lock_guard lock(mu_);
  if (!st.ok()) {
    newestSeen_.erase(key);
    return;
  }
  newestSeen_[key] = newestSeen{st->st_dev, st->st_ino, st->st_mtim, st->st_ctim, std::move(entry), content};
}

// Tells what was written to the newest entry, provided that the name, inode, size and both times
// still match. The change time is compared as well because a program can set a file's modification
// time back, but not its change time.
std::optional<Store::newestSeen::written> Store::writtenNewest(const std::string& key, const std::string& name,
                                                               const struct stat& st) {
  std::lock_guard lock(mu_);
  auto it = newestSeen_.find(key);
  if (it == newestSeen_.end() || !it->second.entry || it->second.entry->Name != name || !it->second.content) {
    return std::nullopt;
  }
  const newestSeen::written& w = *it->second.content;
  if (w.ino != st.st_ino || w.size != st.st_size || !util::sameTime(w.mtime, st.st_mtim) ||
      !util::sameTime(w.ctime, st.st_ctim)) {
    return std::nullopt;
  }
  return w;
}

util::Status Store::loadLocked(const DirHandle& root) {
  // The folders are scanned once. If the listing itself fails, loaded_ stays false and the next
  // call tries again.
  if (loaded_) return util::okStatus();
  ASSIGN_OR_RETURN(const auto entries, root.list());
  for (const auto& e : entries) {
    if (e.type != DT_DIR && e.type != DT_UNKNOWN) continue;
    auto folder = openVerifiedChild(root, e.name, false);
    if (!folder.ok()) continue;
    auto m = readMeta(*folder);
    // A folder without a readable meta.json or a key stays out of the index, but freeFolderLocked
    // still sees its name on disk and does not hand it out.
    if (!m.ok() || m->key.empty()) continue;
    index_[m->key] = history{e.name, m->absPath};
  }
  loaded_ = true;
  return util::okStatus();
}

// Tries base, base-2, base-3 and so on up to base-10000. A name must be unused in the index and
// absent on disk; an error other than ENOENT leaves the question open, so that candidate is passed
// over.
util::Result<std::string> Store::freeFolderLocked(const DirHandle& root, const std::string& base) {
  std::set<std::string> used;
  for (const auto& [key, h] : index_) {
    if (!h.folder.empty()) used.insert(h.folder);
  }
  for (int n = 1; n <= 10000; ++n) {
    const std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
    if (used.count(candidate) != 0) continue;
    auto st = root.lstatAt(candidate);
    if (!st.ok() && st.error().sysErrno() == ENOENT) return candidate;
  }
  return Error("cannot find a free history folder name");
}

util::Result<Store::historyRef> Store::openHistoryLocked(const DirHandle& root, const std::string& key,
                                                         const std::string& absPath, bool create,
                                                         bool rewriteMeta) {
  RETURN_IF_ERROR(loadLocked(root));
  const std::string base = displayBase(absPath, key);
  auto it = index_.find(key);
  // A record without a folder comes from claimLocked, which binds a key to a path before anything
  // is saved. It gets its folder further down.
  if (it != index_.end() && !it->second.folder.empty()) {
    std::string folder = it->second.folder;
    // A renamed file changes the stem but not the digits at the end, since those come from the
    // key. If no free name is found or the rename fails, the old folder simply stays in use.
    if (!matchesBase(folder, base)) {
      // The file was renamed (its key stayed): the folder follows its name.
      if (auto fresh = freeFolderLocked(root, base); fresh.ok() && root.renameAt(folder, *fresh, false).ok()) {
        folder = *fresh;
      }
    }
    it->second.folder = folder;
    it->second.absPath = absPath;
    // With `create` set, an indexed folder that has vanished from disk is made again; without it,
    // the history counts as missing.
    auto dir = openVerifiedChild(root, folder, create);
    if (!dir.ok()) {
      if (!create && dir.error().sysErrno() == ENOENT) return noHistory();
      return std::move(dir).error();
    }
    if (create && rewriteMeta) RETURN_IF_ERROR(writeMeta(*dir, key, absPath));
    return historyRef{folder, std::move(*dir)};
  }
  if (!create) return noHistory();
  ASSIGN_OR_RETURN(const std::string folder, freeFolderLocked(root, base));
  ASSIGN_OR_RETURN(DirHandle dir, openVerifiedChild(root, folder, true));
  RETURN_IF_ERROR(writeMeta(dir, key, absPath));
  // Replaces a claim without a folder, if there was one, once the folder and its meta.json both
  // exist.
  index_[key] = history{folder, absPath};
  return historyRef{folder, std::move(dir)};
}

std::string Store::encodeMeta(const meta& m) const {
  util::JsonWriter w(util::JsonWriter::Options{.indent = true, .escapeHTML = true});
  w.beginObject();
  w.key("name").string(m.name);
  w.key("absPath").string(m.absPath);
  w.key("key").string(m.key);
  w.key("updatedAt").string(m.updatedAt);
  if (m.provisional) w.key("provisional").boolean(true);
  w.endObject();
  return w.take();
}

// Writes meta.json without the provisional mark, so an ordinary save makes a provisional history a
// lasting one. It has its own metaMu_ because it runs both with mu_ held, from openHistoryLocked
// and claimLocked, and without it, on Backup's second thread.
Status Store::writeMeta(const DirHandle& folder, const std::string& key, const std::string& absPath,
                        bool syncFolder) {
  meta m{util::baseName(absPath), absPath, key, util::formatRFC3339(clock_.now(), 0, util::Fraction::None), false};
  std::string bytes = encodeMeta(m);
  // Its time is to the second: saves within one second write the same
  // meta.json, and one this store wrote and nobody changed since holds it.
  const auto same = [](const struct stat& st, const metaSeen& seen) {
    return st.st_dev == seen.dev && st.st_ino == seen.ino && st.st_size == seen.size &&
           util::sameTime(st.st_mtim, seen.mtime) && util::sameTime(st.st_ctim, seen.ctime);
  };
  if (const auto st = folder.lstatAt(kMetaFile); st.ok() && S_ISREG(st->st_mode)) {
    std::lock_guard lock(metaMu_);
    const auto it = metaSeen_.find(key);
    // Equal bytes are not enough: the file on disk must also be the one recorded. SetProvisional
    // replaces the file without recording it, so the next save sees a different file and writes
    // again.
    if (it != metaSeen_.end() && it->second.bytes == bytes && same(*st, it->second)) {
      return util::okStatus();
    }
  }
  RETURN_IF_ERROR(util::WriteFileAtomicallyAt(folder, kTempPrefix, kMetaFile, bytes, syncFolder));
  const auto st = folder.lstatAt(kMetaFile);
  std::lock_guard lock(metaMu_);
  if (st.ok()) {
    metaSeen_[key] = metaSeen{st->st_dev, st->st_ino, st->st_size, st->st_mtim, st->st_ctim, std::move(bytes)};
  } else {
    metaSeen_.erase(key);
  }
  return util::okStatus();
}

util::Result<Store::meta> Store::readMeta(const DirHandle& folder) {
  ASSIGN_OR_RETURN(util::UniqueFd fd, folder.openBeneath(kMetaFile, O_RDONLY | O_NOFOLLOW, 0, true));
  std::string bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure.
      if (errno == EINTR) continue;
      return Error::fromErrno("read meta.json");
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > 1 << 20) return Error("meta.json is too large");
  }
  simdjson::dom::parser parser;
  // simdjson reads a little past the end of its input, so the text is copied into a padded buffer.
  const simdjson::padded_string padded(bytes);
  simdjson::dom::object obj;
  if (parser.parse(padded).get_object().get(obj) != simdjson::SUCCESS) return Error("meta.json does not decode");
  meta m;
  for (auto field : obj) {
    // A null counts as absent, and so does an unknown key. A known key with a value of the wrong
    // type fails the whole read.
    if (field.value.is_null()) continue;
    std::string_view s;
    if (field.key == "provisional") {
      bool b = false;
      if (field.value.get_bool().get(b) != simdjson::SUCCESS) return Error("meta.json does not decode");
      m.provisional = b;
      continue;
    }
    std::string* target = field.key == "name"        ? &m.name
                          : field.key == "absPath"   ? &m.absPath
                          : field.key == "key"       ? &m.key
                          : field.key == "updatedAt" ? &m.updatedAt
                                                     : nullptr;
    if (target == nullptr) continue;
    if (field.value.get_string().get(s) != simdjson::SUCCESS) return Error("meta.json does not decode");
    // The view points into the parser's memory, so the text is copied before the parser goes away.
    target->assign(s);
  }
  return m;
}

// Binds a key to a path; call with mu_ held and the index loaded. A key already bound to another
// path moves only if nothing is left at the old one. Otherwise the file is probably a copy that
// carries the same identity, and the result is Conflict.
util::Result<Store::Claim> Store::claimLocked(const DirHandle& root, const std::string& key,
                                              const std::string& absPath) {
  auto it = index_.find(key);
  if (it != index_.end() && !it->second.absPath.empty() && !samePath(it->second.absPath, absPath)) {
    struct stat st {};
    // Any error other than ENOENT leaves it unclear whether the old file is gone, so it counts as
    // present.
    const bool otherExists = ::lstat(it->second.absPath.c_str(), &st) == 0 || errno != ENOENT;
    if (otherExists) return Claim::Conflict;
    it->second.absPath = absPath;
    if (!it->second.folder.empty()) {
      ASSIGN_OR_RETURN(DirHandle folder, openVerifiedChild(root, it->second.folder, false));
      RETURN_IF_ERROR(writeMeta(folder, key, absPath));
    }
    return Claim::Moved;
  }
  // Makes a record without a folder for a new key. It lives in memory only, until
  // openHistoryLocked creates the folder.
  history& h = index_[key];
  h.absPath = absPath;
  return Claim::Bound;
}

util::Result<std::string> Store::Dir() {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(openVersionsRootLocked(true));
  return baseDir_;
}

util::Result<DirHandle> Store::Root(bool create) {
  std::lock_guard lock(mu_);
  return openVersionsRootLocked(create);
}

// Three sources are tried in order: an identity already bound to this path, the one the file
// claims, and a new one. When b.pageloom is a copy of an existing a.pageloom, the claim conflicts
// and b gets a fresh identity. The flag in the result is true only for a generated one.
util::Result<ResolvedIdentity> Store::ResolveIdentity(const std::string& absPath, const std::string& claimed) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(DirHandle root, openVersionsRootLocked(true));
  RETURN_IF_ERROR(loadLocked(root));
  for (const auto& [key, h] : index_) {
    if (!samePath(h.absPath, absPath)) continue;
    // Path keys yield no identity, so the search goes on past them.
    if (auto [id, found] = IDFromKey(key); found) return ResolvedIdentity{id, false};
  }
  if (isUUIDShape(claimed)) {
    const std::string id = util::toLower(claimed);
    ASSIGN_OR_RETURN(const Claim outcome, claimLocked(root, "id:" + id, absPath));
    if (outcome != Claim::Conflict) return ResolvedIdentity{id, false};
  }
  ASSIGN_OR_RETURN(const std::string id, htmlutil::GeneratePageLoomID());
  RETURN_IF_ERROR(claimLocked(root, "id:" + id, absPath));
  return ResolvedIdentity{id, true};
}

// Needs an existing history. The other fields are kept, but updatedAt is set to now, and PruneAll
// counts the provisional lifetime from that time.
Status Store::SetProvisional(const std::string& key, const std::string& absPath, bool provisional) {
  const auto held = historyMutex(key);
  std::lock_guard historyLock(*held);
  ASSIGN_OR_RETURN(historyRef ref, openHistory(key, absPath, false));
  ASSIGN_OR_RETURN(meta m, readMeta(ref.root));
  m.provisional = provisional;
  m.updatedAt = util::formatRFC3339(clock_.now(), 0, util::Fraction::None);
  return util::WriteFileAtomicallyAt(ref.root, kTempPrefix, kMetaFile, encodeMeta(m));
}

bool Store::HasHistory(const std::string& key, const std::string& absPath) {
  const auto held = historyMutex(key);
  std::lock_guard historyLock(*held);
  {
    // Pruning always keeps the newest versions: once seen, a history stays
    // non-empty, and a save need not list the folder again to know it.
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end() && it->second.hasEntries) return true;
  }
  auto ref = openHistory(key, absPath, false);
  // A history that cannot be opened or listed is reported as having none.
  if (!ref.ok()) return false;
  auto newest = newestOf(key, ref->root);
  const bool has = newest.ok() && newest->has_value();
  if (has) noteEntries(key);
  return has;
}

bool Store::holds(const std::string& path) const {
  // Owns the cleaned text that the view below points to, so it must live until the end of the
  // method.
  std::string copy;
  std::string_view cleaned = path;
  if (!util::isCleanPath(path)) cleaned = copy = util::cleanPath(path);
  const size_t n = baseDir_.size();
  // The slash keeps a sibling such as "versions-old" from matching "versions", and the length
  // rules out the directory itself. The text alone is compared; no links are followed.
  return cleaned.size() > n + 1 && cleaned[n] == '/' && util::equalFold(cleaned.substr(0, n), baseDir_);
}

Status Store::contain(const std::string& path) const {
  if (holds(path)) return util::okStatus();
  return Error("path " + util::quote(path) + " escapes versions directory", ErrorKind::Invalid);
}

namespace {

constexpr const char* kReasonsFile = "reasons";
// A reasons file this large is rewritten without the lines of versions that
// are gone, the next time the history is pruned.
constexpr off_t kReasonsCompactAt = 64 * 1024;

// Adds "NAME<TAB>WHY" to the history's reasons. What it tells is a help, not
// a version: it is not flushed, and a failure loses only the reason.
void noteReason(const DirHandle& dir, const std::string& name, std::string_view why) {
  auto fd = dir.openBeneath(kReasonsFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd.ok()) return;
  std::string line = name;
  line += '\t';
  line += why;
  line += '\n';
  (void)util::writeAll(fd->get(), line);
}

// The reasons of a history by version name (the last line of a name wins).
std::unordered_map<std::string, std::string> readReasons(const DirHandle& dir) {
  std::unordered_map<std::string, std::string> out;
  auto fd = dir.openBeneath(kReasonsFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!fd.ok()) return out;
  auto text = util::ReadAll(fd->get(), kReasonsFile, 4 * 1024 * 1024);
  if (!text.ok()) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The first tab separates the two parts. Version names contain none, so a reason may hold tabs
    // of its own. A line without a tab is dropped.
    const size_t tab = line.find('\t');
    if (tab != std::string_view::npos) out[std::string(line.substr(0, tab))] = std::string(line.substr(tab + 1));
  }
  return out;
}

}  // namespace

// Stores `content` as the newest version unless the newest one already holds the same bytes. The
// flag in the result says whether a version was added; it can be true together with an error, when
// the version is in place but meta.json or the flush failed. knownDigest, when given, must be the
// SHA-256 of `content`, since it is used without being computed again.
BackupOutcome Store::Backup(const std::string& key, const std::string& absPath, std::string_view content,
                            const util::Sha256Digest* knownDigest, std::string_view why) {
  // Nothing is kept that could not be read back.
  if (content.size() > static_cast<size_t>(kMaxVersionBytes)) {
    return {false, Error(fmt::format("{} bytes is more than a version may hold ({} bytes)", content.size(),
                                     kMaxVersionBytes),
                         ErrorKind::TooLarge)};
  }
  const auto held = historyMutex(key);
  std::lock_guard historyLock(*held);
  // meta.json is brought up to date (written unless it holds the same
  // bytes already) on every way out below, once, and the folder is flushed
  // once at the end, covering it and a new entry.
  auto ref = openHistory(key, absPath, true, /*rewriteMeta=*/false);
  if (!ref.ok()) return {false, std::move(ref).error()};
  const DirHandle& dir = ref->root;
  auto found = newestOf(key, dir);

  // meta.json does not depend on what follows: it is written and flushed on
  // a second thread meanwhile. It starts after the newest entry is known:
  // its rename changes the folder, which makes the newest entry be looked
  // up on disk again.
  Status metaWritten = util::okStatus();
  util::SideTask meta([&] { metaWritten = writeMeta(dir, key, absPath, /*syncFolder=*/false); });
  // Waits for meta.json, remembers the newest entry as the folder is left
  // and flushes the folder. The first error, if any.
  const auto finish = [&](std::optional<Entry> newest,
                          std::optional<newestSeen::written> holds) -> std::optional<Error> {
    // metaWritten belongs to the second thread until this returns. The wait also has to come
    // before the folder is remembered, because the rename of meta.json would make the remembered
    // times stale.
    meta.wait();
    rememberNewest(key, dir, std::move(newest), holds);
    auto synced = dir.sync();
    if (!metaWritten.ok()) return std::move(metaWritten).error();
    if (!synced.ok()) return std::move(synced).error();
    return std::nullopt;
  };
  // Nothing is remembered here. If the folder changed, its times no longer match the old record
  // and the next call lists it again. The error passed in is returned even if the flush fails too.
  const auto fail = [&](Error err) -> BackupOutcome {
    meta.wait();
    (void)dir.sync();
    return {false, std::move(err)};
  };

  if (!found.ok()) return fail(std::move(found).error());
  if (*found) noteEntries(key);
  // Points into `found`, which must stay unmoved while this is used.
  const Entry* newest = *found ? &**found : nullptr;
  // The digest of the new content, computed once when needed.
  std::optional<util::Sha256Digest> digest;
  if (knownDigest != nullptr) digest = *knownDigest;
  const auto digestOfContent = [&] {
    if (!digest) digest = util::sha256(content);
    return *digest;
  };
  // Contents of different lengths differ: only an entry of the same size is
  // compared. An entry this store wrote and nobody changed since is known by
  // its digest; any other is read, and equal bytes are equal digests.
  if (newest != nullptr) {
    const auto st = dir.lstatAt(newest->Name);
    // If the entry cannot be examined, it is still tried by reading. A newest version that cannot
    // be read counts as different, so the content is saved rather than skipped.
    if (!st.ok() || st->st_size == static_cast<off_t>(content.size())) {
      const auto known = st.ok() ? writtenNewest(key, newest->Name, *st) : std::nullopt;
      if (known) {
        if (known->digest == digestOfContent()) return {false, finish(*newest, known)};
      } else if (auto previous = readEntry(dir, newest->Name); previous.ok() && *previous == content) {
        // No digest is handed on, so the next save of this length reads the entry again.
        return {false, finish(*newest, std::nullopt)};
      }
    }
  }

  const util::SysTime now = truncateToMillis(clock_.now());
  std::string stamp = formatStamp(now, clock_.offsetAt(now));
  int64_t counter = 0;
  // With a newest entry at 14-03-22-123+0200 and counter 0, a clock showing the same millisecond
  // gives that stamp with "-01". A clock that went back an hour gives the same name, in the newest
  // entry's own zone, so the order of versions never reverses.
  if (newest != nullptr && !Entry::before(*newest, Entry{"", now, 0, 0, 0, {}})) {
    // The clock went back, or this is the same instant: stay after the newest.
    stamp = formatStamp(newest->Time, newest->offsetSeconds);
    counter = newest->Seq + 1;
  }

  // The whole content goes to a temporary file first and then gets its real name in one step, so a
  // reader cannot meet a half-written version. It lies in the same folder because neither a link
  // nor a rename crosses file systems.
  auto tmp = util::WriteTempAt(dir, kTempPrefix, content);
  if (!tmp.ok()) return fail(std::move(tmp).error());
  // Removes the temporary name on every return from here on. After a successful publish it is
  // already gone and the call has no effect.
  struct RemoveTemp {
    const DirHandle& dir;
    const std::string& name;
    ~RemoveTemp() { (void)dir.unlinkAt(name); }
  } removeTemp{dir, *tmp};

  const auto published = [&](const std::string& name) -> BackupOutcome {
    noteEntries(key);
    // Comes before the folder is remembered, because creating the reasons file changes the
    // folder's times.
    if (!why.empty()) noteReason(dir, name, why);
    // The temporary name goes now (it is gone already after a rename), so
    // that the folder is remembered as it is left.
    (void)dir.unlinkAt(*tmp);
    std::optional<newestSeen::written> holds;
    // Read after the temporary name is removed: dropping one of two hard links changes the file's
    // change time, and writtenNewest would not recognise an earlier one.
    if (const auto st = dir.lstatAt(name); st.ok()) {
      holds = newestSeen::written{st->st_ino, st->st_size, st->st_mtim, st->st_ctim, digestOfContent()};
    }
    return {true, finish(entryOf(dir, name, DT_REG, false), holds)};
  };

  int64_t n = counter;
  std::optional<Error> lastLinkError;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt, ++n) {
    const std::string name = entryName(stamp, n);
    // A hard link fails when the name exists, so a version is never overwritten. For a taken name
    // the counter moves on: STAMP.html, then STAMP-01.html.
    auto linked = dir.linkAt(*tmp, name);
    if (linked.ok()) return published(name);
    // Taken from the error before it is moved away on the next line.
    const bool taken = linked.error().sysErrno() == EEXIST;
    lastLinkError = std::move(linked).error();
    if (!taken) break;
  }
  // Hard links are not available here: rename, never over an existing name.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt, ++n) {
    const std::string name = entryName(stamp, n);
    // An ordinary rename replaces its target, so a name found on disk is skipped. The counter
    // carries on from where the links stopped.
    if (dir.lstatAt(name).ok()) continue;
    auto renamed = dir.renameAt(*tmp, name, false);
    if (renamed.ok()) return published(name);
    if (renamed.error().sysErrno() == EEXIST) continue;
    return fail(std::move(renamed).error());
  }
  return fail(lastLinkError ? Error::wrap("cannot publish version", *lastLinkError)
                            : Error("cannot publish version: no free name"));
}

util::Result<std::vector<Entry>> Store::List(const std::string& key, const std::string& absPath) {
  const auto held = historyMutex(key);
  std::lock_guard historyLock(*held);
  auto ref = openHistory(key, absPath, false);
  if (!ref.ok()) {
    // A file that was never saved has an empty list, not an error.
    if (isNoHistory(ref.error()) || ref.error().sysErrno() == ENOENT) return std::vector<Entry>{};
    return std::move(ref).error();
  }
  ASSIGN_OR_RETURN(std::vector<Entry> entries, listEntries(ref->root));
  std::reverse(entries.begin(), entries.end());
  const auto reasons = readReasons(ref->root);
  for (auto& e : entries) {
    if (auto it = reasons.find(e.Name); it != reasons.end()) e.Reason = it->second;
  }
  return entries;
}

util::Result<std::string> Store::Read(const std::string& key, const std::string& absPath, const std::string& name) {
  // The grammar admits no slash and no "..", so a name that passes can only mean a file directly
  // in the history folder.
  RETURN_IF_ERROR(ParseEntryName(name));
  const auto held = historyMutex(key);
  std::lock_guard historyLock(*held);
  ASSIGN_OR_RETURN(historyRef ref, openHistory(key, absPath, false));
  return readEntry(ref.root, name);
}

// Call with the history's mutex held where its key is known. Sizes are not requested, which spares
// a look at each file when the listing gives types. A failed removal is ignored, and the file is
// considered again at the next prune.
void Store::pruneDirLocked(const DirHandle& folder, util::SysTime now) {
  auto entries = listEntries(folder, /*withSizes=*/false);
  if (!entries.ok()) return;
  const auto gone = ThinnedOut(*entries, now);
  for (const std::string& name : gone) (void)folder.unlinkAt(name);
  // The reasons of versions that are gone are left out once they add up.
  const auto st = folder.lstatAt(kReasonsFile);
  if (gone.empty() || !st.ok() || st->st_size < kReasonsCompactAt) return;
  const auto reasons = readReasons(folder);
  const std::set<std::string> removed(gone.begin(), gone.end());
  std::string kept;
  // Going by entries and not by lines drops the reasons of vanished versions and leaves one line
  // for each name.
  for (const auto& e : *entries) {
    if (removed.count(e.Name) != 0) continue;
    if (auto it = reasons.find(e.Name); it != reasons.end()) kept += e.Name + "\t" + it->second + "\n";
  }
  (void)util::WriteFileAtomicallyAt(folder, kTempPrefix, kReasonsFile, kept);
}

void Store::MaybePrune(const std::string& key, const std::string& absPath) {
  const auto held = historyMutex(key);
  std::lock_guard historyLock(*held);
  const util::SysTime now = clock_.now();
  {
    std::lock_guard lock(mu_);
    // A history pruned less than kPruneSpacing ago is left alone, so calling this after each save
    // stays cheap.
    if (auto it = lastPrune_.find(key); it != lastPrune_.end() && now - it->second < kPruneSpacing) return;
  }
  auto ref = openHistory(key, absPath, false);
  if (!ref.ok()) return;
  {
    std::lock_guard lock(mu_);
    // Recorded only once the history has been opened, so a missing one does not delay its first
    // prune.
    lastPrune_[key] = now;
  }
  pruneDirLocked(ref->root, now);
}

// Visits each folder under the root that can be opened. mu_ is held only for the listing, since
// the loop takes history mutexes and those come before mu_. With `load` set the index is filled
// first.
void Store::forEachHistory(bool load, const historyVisit& visit) {
  util::Result<DirHandle> root = Error("not opened");
  util::Result<std::vector<DirHandle::Entry>> entries = Error("not listed");
  {
    std::lock_guard lock(mu_);
    root = openVersionsRootLocked(false);
    if (!root.ok() || (load && !loadLocked(*root).ok())) return;
    entries = root->list();
    if (!entries.ok()) return;
  }
  for (const auto& e : *entries) {
    if (e.type != DT_DIR && e.type != DT_UNKNOWN) continue;
    // The key in meta.json tells which mutex to take, so it must be read before locking. The
    // folder is opened again afterwards because it may have been renamed or removed during the
    // wait.
    auto m = [&]() -> util::Result<meta> {
      ASSIGN_OR_RETURN(DirHandle folder, openVerifiedChild(*root, e.name, false));
      return readMeta(folder);
    }();
    // A history is visited under its own mutex, so that no save writes into
    // its folder meanwhile.
    std::shared_ptr<std::mutex> held;
    // Declared after `held`, so it unlocks before the pointer to the mutex is given up. It stays
    // unlocked for a folder without a usable key, which is still visited.
    std::unique_lock<std::mutex> historyLock;
    if (m.ok() && !m->key.empty()) {
      held = historyMutex(m->key);
      historyLock = std::unique_lock(*held);
    }
    auto folder = openVerifiedChild(*root, e.name, false);
    if (folder.ok()) visit(*root, e.name, *folder, m);
  }
}

int Store::SweepStrays(std::chrono::seconds minAge) {
  int removed = 0;
  forEachHistory(false, [&](const DirHandle&, const std::string&, DirHandle& folder, const util::Result<meta>&) {
    // minAge spares temporary files that a running save may still need. A folder that fails adds
    // nothing to the count.
    if (auto n = util::removeStrays(folder, util::kVersionTemp, minAge); n.ok()) removed += *n;
  });
  return removed;
}

int64_t Store::TotalBytes() {
  int64_t total = 0;
  forEachHistory(false, [&](const DirHandle&, const std::string&, DirHandle& folder, const util::Result<meta>&) {
    if (auto entries = listEntries(folder); entries.ok()) {
      // Only versions are added up; meta.json, reasons and temporary files are not entries.
      for (const auto& e : *entries) total += e.Size;
    }
  });
  return total;
}

void Store::PruneAll() {
  const util::SysTime now = clock_.now();
  forEachHistory(true, [&](const DirHandle& root, const std::string& name, DirHandle& folder,
                           const util::Result<meta>& m) {
    if (m.ok() && m->provisional) {
      // A time that does not parse never counts as expired, so such a history is thinned like the
      // others and not removed.
      const auto updated = parseRFC3339(m->updatedAt);
      if (updated && now - *updated > kProvisionalLifetime) {
        folder.close();
        if (root.removeAllAt(name).ok() && !m->key.empty()) {
          std::lock_guard lock(mu_);
          // The record goes only if it still names this folder, since the key may belong to
          // another one by now.
          if (auto it = index_.find(m->key); it != index_.end() && it->second.folder == name) index_.erase(it);
          newestSeen_.erase(m->key);
        }
        return;
      }
    }
    pruneDirLocked(folder, now);
    if (m.ok() && !m->key.empty()) {
      std::lock_guard lock(mu_);
      // MaybePrune then waits its usual spacing before it looks at this history again.
      lastPrune_[m->key] = now;
    }
  });
}

}  // namespace pageloom::versions
