/*
 * Decides whether a path is one where a page may lie, opens and reads pages under that rule, and
 * works out the key naming a page's history. Open judges an existing file and FolderStillSafe the
 * folder of one that is gone, both through allowed. The two HistoryKeyLocked forms share the key
 * held on the session::File: once set there, it is returned unchanged.
 */
#include "pages/page_files.h"

#include <fcntl.h>

#include "htmlutil/markers.h"
#include "platform/anchor.h"
#include "session/path_rules.h"
#include "util/durable.h"
#include "util/strings.h"
#include "versions/key.h"

namespace pageloom::pages {
namespace {

bool hasExtensionFold(std::string_view name, std::string_view ext) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && util::toLower(name.substr(dot)) == ext;
}

}  // namespace

PageFiles::PageFiles(std::string home, std::function<bool(const std::string&)> internal, versions::Store* store,
                     logging::Logger& log)
    : home_(std::move(home)), internal_(std::move(internal)), store_(store), log_(log) {}

bool PageFiles::allowed(const std::string& path) const {
  return session::ContainWithinHome(home_, path).second && !internal_(path) &&
         !session::HasHiddenComponent(home_, path);
}

util::Result<util::UniqueFd> PageFiles::Open(const std::string& path) const {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return util::Error::fromErrno("open " + path);
  // The check is made on the descriptor already open, not on `path`, so a link changed after the
  // open cannot alter which file is judged and returned.
  ASSIGN_OR_RETURN(const std::string real, platform::RealPath(fd.get()));
  if (!allowed(util::cleanPath(real))) {
    return util::Error(path + " resolves to a protected location", util::ErrorKind::Refused);
  }
  return fd;
}

util::Result<std::string> PageFiles::Read(const std::string& path) const {
  ASSIGN_OR_RETURN(util::UniqueFd fd, Open(path));
  return util::ReadAll(fd.get(), path);
}

bool PageFiles::FolderStillSafe(const std::string& path) const {
  auto real = util::resolveSymlinks(util::dirName(path));
  if (!real.ok()) return true;  // a missing folder: the write fails by itself
  return allowed(*real);
}

std::pair<std::string, bool> PageFiles::HistoryKeyLocked(session::File& f, std::string_view content) {
  if (!f.HistoryKey().empty()) return {f.HistoryKey(), false};
  if (hasExtensionFold(f.Name, ".pageloom") && store_ != nullptr) {
    auto id = store_->ResolveIdentity(f.AbsPath, htmlutil::ReadPageLoomID(content));
    if (id.ok()) {
      f.SetHistoryKey("id:" + id->identity);
      return {f.HistoryKey(), id->fresh};
    }
    // A failed resolution falls through to the path and content key. That key is then set, so the
    // identity is not tried again for this File.
    log_.Printf("Could not resolve identity for {}: {}", f.RelPath, id.error().message());
  }
  f.SetHistoryKey(versions::Key(f.AbsPath, content));
  return {f.HistoryKey(), false};
}

std::string PageFiles::HistoryKeyLocked(session::File& f) {
  if (!f.HistoryKey().empty()) return f.HistoryKey();
  auto content = util::readFile(f.AbsPath);
  // Returned without being set on the File, so a later call that can read the page still derives
  // the key from its content.
  if (!content.ok()) return versions::Key(f.AbsPath, "");
  f.SetHistoryKey(versions::Key(f.AbsPath, *content));
  return f.HistoryKey();
}

}  // namespace pageloom::pages
