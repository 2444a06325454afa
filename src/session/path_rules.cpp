/*
 * Compares paths by their text and resolves symbolic links where a path is first accepted. The
 * comparisons never look at the disk, so a link must be resolved beforehand; resolveAndValidate
 * does this, then cleans the result and tests it against home. Whether letter case matters comes
 * from caseFolding(), which prefers a value forced by tests and otherwise keeps the result of one
 * probe for the whole process.
 */
#include "session/path_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/random.h"
#include "util/strings.h"

namespace pageloom::session {
namespace {

std::once_flag probeOnce;
// Stays true when the home folder cannot be determined, because the probe then returns without
// setting it.
bool probedFolding = true;
std::atomic<int> testOverride{-1};  // -1: none, 0: false, 1: true

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The views point into the argument's
// text, which must outlive them.
std::vector<std::string_view> split(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

util::Error errOutsideHome() { return util::Error(std::string(kOutsideHome), util::ErrorKind::OutsideHome); }

std::string normalizeHome(const std::string& path) {
  auto r = util::resolveSymlinks(path);
  return r.ok() ? *r : util::cleanPath(path);
}

util::Result<bool> probeCaseInsensitiveDir(const std::string& dir) {
  std::string name;
  util::UniqueFd fd;
  // Only a name that already exists leads to another random try; other failures return at once.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    ASSIGN_OR_RETURN(const uint32_t r, util::randomUint32());
    name = fmt::format(".pageloom-CaseProbe-{}", r);
    // O_EXCL ensures that the file was created here, so removing it later cannot delete someone
    // else's.
    fd.reset(::open(util::joinPath(dir, name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return util::Error::fromErrno("open " + util::joinPath(dir, name));
  }
  if (!fd.valid()) return util::Error("cannot create case probe in " + dir);
  fd.reset();
  const std::string probe = util::joinPath(dir, name);
  // Set up as soon as the file exists, so each return below removes it. It refers to `probe`,
  // which is declared earlier and so outlives it.
  struct RemoveProbe {
    const std::string& path;
    ~RemoveProbe() { ::unlink(path.c_str()); }
  } removeProbe{probe};

  struct stat st {};
  if (::stat(probe.c_str(), &st) != 0) return util::Error::fromErrno("stat " + probe);
  // Swaps ASCII letters only: ".pageloom-CaseProbe-7" becomes ".PAGELOOM-cASEpROBE-7".
  std::string swapped = name;
  for (char& c : swapped) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  struct stat other {};
  const std::string swappedPath = util::joinPath(dir, swapped);
  if (::stat(swappedPath.c_str(), &other) != 0) {
    if (errno == ENOENT) return false;
    return util::Error::fromErrno("stat " + swappedPath);
  }
  // Finding the swapped name is not proof, since a case-sensitive folder could hold a separate
  // file of that name. Device and inode tell whether both names lead to the same file.
  return st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

bool caseFolding() {
  const int forced = testOverride.load();
  // A forced value returns before the probe, so tests that set one do not touch the real home
  // folder.
  if (forced >= 0) return forced == 1;
  std::call_once(probeOnce, [] {
    auto home = util::homeDir();
    if (!home.ok()) return;
    auto r = probeCaseInsensitiveDir(*home);
    // A failed probe counts as case-insensitive.
    probedFolding = !r.ok() || *r;
  });
  return probedFolding;
}

void setCaseFoldingForTesting(std::optional<bool> value) { testOverride.store(value ? (*value ? 1 : 0) : -1); }

std::pair<std::string, bool> ContainWithinHome(const std::string& root, const std::string& path) {
  // `path` must begin with `root` and "/".
  if (path.size() < root.size() + 1 || path[root.size()] != '/') return {"", false};
  const std::string_view head(path.data(), root.size());
  const bool match = caseFolding() ? util::equalFold(head, root) : head == root;
  if (!match) return {"", false};
  // Starts from root's own spelling, so differently cased inputs give one result: with root
  // "/Users/al", "/users/AL/x" becomes "/Users/al/x" when folding.
  std::string contained;
  contained.reserve(path.size());
  contained += root;
  contained += std::string_view(path).substr(root.size());
  return {std::move(contained), true};
}

bool EqualOrUnder(const std::string& a, const std::string& b) {
  if (!caseFolding() && util::isCleanPath(a) && util::isCleanPath(b)) {
    // Clean paths are compared without building new strings. The character after the prefix must
    // be a slash: "/a/bc" begins with "/a/b", but has "c" at index 4.
    return a == b || (a.size() > b.size() && util::startsWith(a, b) && (b == "/" ? false : a[b.size()] == '/'));
  }
  std::string ca = util::cleanPath(a);
  std::string cb = util::cleanPath(b);
  if (caseFolding()) {
    ca = util::toLower(ca);
    cb = util::toLower(cb);
  }
  return ca == cb || util::startsWith(ca, cb + "/");
}

bool SamePathComponent(std::string_view a, std::string_view b) {
  return caseFolding() ? util::equalFold(a, b) : a == b;
}

// Drops the shared leading names, climbs once for each name left in base, then descends into
// target. From "/a/b/c" to "/a/d" only "a" is shared, giving "../../d"; equal paths give ".".
std::string relativePath(const std::string& base, const std::string& target) {
  const std::string cb = util::cleanPath(base);
  const std::string ct = util::cleanPath(target);
  const auto bp = split(cb);
  const auto tp = split(ct);
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  std::string out;
  for (size_t i = common; i < bp.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < tp.size(); ++i) {
    if (!out.empty()) out += '/';
    out += tp[i];
  }
  return out.empty() ? "." : out;
}

bool HasHiddenComponent(const std::string& base, const std::string& target) {
  // Paths that cannot be related, being empty or a mix of absolute and relative, are reported as
  // hidden.
  if (base.empty() || target.empty() || (base[0] == '/') != (target[0] == '/')) return true;
  // The usual case, a clean path beneath a clean base: only what follows the
  // base counts. (The base itself is ".", hidden.)
  if (base != "/" && util::isCleanPath(base) && util::isCleanPath(target) && util::startsWith(target, base) &&
      target.size() > base.size() && target[base.size()] == '/') {
    // `i` stands on each slash in turn. For base "/home/u" and target "/home/u/a/.git" it visits 7
    // and 9, and the dot at 10 decides. When no slash is left, find returns npos, which ends the
    // loop.
    for (size_t i = base.size(); i < target.size(); i = target.find('/', i + 1)) {
      if (i + 1 < target.size() && target[i + 1] == '.') return true;
    }
    return false;
  }
  // Handles the remaining inputs. A target outside base yields a leading "..", and one equal to
  // base yields ".", so both count as hidden by the same dot test.
  const std::string rel = relativePath(base, target);
  for (auto part : split(rel)) {
    if (part[0] == '.') return true;
  }
  return false;
}

util::Result<std::string> resolveAndValidate(const std::string& path, const std::string& home) {
  auto resolved = util::resolveSymlinks(path);
  if (!resolved.ok()) {
    return util::Error::withCause("cannot resolve path " + util::quote(path) + ": " + resolved.error().message(),
                                  std::move(resolved).error());
  }
  const std::string cleaned = util::cleanPath(*resolved);
  // Tested on the resolved path, so a link inside home that points outside is refused.
  auto [contained, ok] = ContainWithinHome(home, cleaned);
  if (ok) return contained;
  // Wrapping keeps the OutsideHome kind, which lets callers tell this refusal from a path that
  // could not be resolved.
  return util::Error::wrap("path " + util::quote(cleaned) + " is outside home directory", errOutsideHome());
}

}  // namespace pageloom::session
