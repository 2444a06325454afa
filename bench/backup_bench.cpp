// Store::Backup of a 100 KB page against the raw cost of writing, fsyncing
// and hard-linking the same bytes in the same folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "util/durable.h"
#include "util/fs.h"
#include "versions/store.h"

using namespace pageloom;

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : ".";
  std::string templ = base + "/pageloom-bench-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so templ must be a writable string, and dir
  // may only be copied from it after the call succeeds.
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = templ;
  auto store = versions::Store::New(dir + "/versions");
  const std::string path = dir + "/page.html";
  const std::string key = versions::Key(path, "");

  std::string page(100 * 1024, 'x');
  const int runs = 40;
  int n = 0;
  // Each backup stores a different page (the counter changes its last bytes).
  const double backup = bench::medianOf(runs, [&] {
    // The page keeps its 102,400 bytes because the tag overwrites as many bytes as it has. Run 9
    // leaves it ending in "x9" and run 10 in "10", so no two runs hand over equal content.
    const std::string tag = std::to_string(++n);
    page.replace(page.size() - tag.size(), tag.size(), tag);
    auto outcome = store->Backup(key, path, page);
    if (!outcome.stored || outcome.error) {
      std::fprintf(stderr, "backup failed\n");
      std::exit(1);
    }
  });

  auto dirResult = store->Dir();
  std::string hist;
  for (const auto& e : *util::DirHandle::open(*dirResult)->list()) hist = *dirResult + "/" + e.name;
  int m = 0;
  // The raw side writes the bytes left by the last backup. Unlinking raw-tmp lets the next run's
  // O_EXCL create succeed, and the counter gives link a new name, since link fails on an existing
  // one.
  const double raw = bench::medianOf(runs, [&] {
    const std::string tmp = hist + "/raw-tmp";
    const std::string name = hist + "/raw-" + std::to_string(++m);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    (void)util::writeAll(fd, page);
    ::fsync(fd);
    ::close(fd);
    ::link(tmp.c_str(), name.c_str());
    ::unlink(tmp.c_str());
    (void)util::FlushFolder(hist);
  });

  std::printf("100 KB page in %s, median of %d runs\n", base.c_str(), runs);
  bench::report("Store::Backup (100 KB)", backup, raw, "write+fsync+link+dir fsync", 2.0);
  (void)util::removeAll(dir);
  return 0;
}
