// Saving on the real application, over HTTP with the headers a browser's
// fetch() sends, in rounds that take turns with their references:
//  - one save of a 100 KB page on a kept-alive connection, against three
//    durable writes of the same bytes in the same folder (temporary file,
//    flush, rename into place, folder flush);
//  - 8 pages of one folder saved at the same moment, one connection each,
//    against one save alone, divided by what the disk itself does: 8 jobs
//    of three durable writes at once against one job;
//  - resident memory over 10,000 saves (the history growing to 10,000
//    versions).
// The save figures are taken in TMPDIR and, when the benchmark runs as root,
// again on a fresh ext4 file system with a journal (a loop-mounted image in
// TMPDIR): flushes of different files are gathered into one journal commit
// there, and each writes its own blocks on a file system without one.
//
// usage: save_bench PAGELOOM_BINARY [TMPDIR]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "real_app.h"
#include "util/durable.h"
#include "util/fs.h"

using namespace pageloom;
using Clock = std::chrono::steady_clock;

namespace {

using bench::durableWrite;

// Whether the history's meta.json is due: its time is to the second, so
// the application writes it at most once a second for a history.
bool metaDue(const std::string& history) {
  static std::mutex mu;
  static std::map<std::string, time_t> written;
  const time_t now = ::time(nullptr);
  std::lock_guard lock(mu);
  auto [it, fresh] = written.try_emplace(history, now);
  if (!fresh && it->second == now) return false;
  it->second = now;
  return true;
}

// What the disk must do for one save, without the application: the page
// replaced durably in its folder while, on a second thread, the version is
// written and flushed under a temporary name and linked to its dated name,
// meta.json (when its second changed) is replaced durably on a third, and
// the history folder is flushed once both are in place. `n` numbers the
// version; the history keeps its newest 20, as the application's does.
void saveFileWork(const std::string& folder, const std::string& name, const std::string& history,
                  const std::string& page, int n) {
  std::thread version([&] {
    std::thread meta([&] {
      if (!metaDue(history)) return;
      durableWrite(history, "meta.json", "{\n  \"name\": \"page.html\",\n  \"updatedAt\": \"" + std::to_string(n) + "\"\n}",
                   /*flushFolder=*/false);
    });
    const std::string tmp = history + "/.version-tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)util::writeAll(fd, page);
    ::fsync(fd);
    ::close(fd);
    (void)::link(tmp.c_str(), (history + "/v" + std::to_string(n) + ".html").c_str());
    ::unlink(tmp.c_str());
    meta.join();
    (void)util::FlushFolder(history);
    ::unlink((history + "/v" + std::to_string(n - 20) + ".html").c_str());
  });
  durableWrite(folder, name, page);
  version.join();
}

std::string tokenOf(const std::string& page) {
  const size_t at = page.find("pageloomtoken=\"");
  return at == std::string::npos ? "" : page.substr(at + 15, 43);
}

// A kept-alive connection of one tab: its page loaded, its token known.
struct tab {
  std::string url, token;
  int fd = -1;
  std::string head;
  tab(const std::string& u) : url(u), fd(bench::dial(bench::portOf(u))) {
    bench::sendAll(fd, bench::navigationHead(url));
    token = tokenOf(bench::readResponse(fd));
    head = bench::fetchPostHead(url, "/_/save/" + token, "text/html");
  }
  ~tab() { ::close(fd); }
  void save(const std::string& page) {
    bench::sendAll(fd, head + "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
    const std::string answer = bench::readResponse(fd);
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0) {
      std::fprintf(stderr, "save failed: %.300s\n", answer.c_str());
      std::exit(1);
    }
  }
};

// A different page each time: a counter changes its last bytes.
std::string variant(std::string page, int n) {
  const std::string tag = std::to_string(n);
  page.replace(page.size() - 30 - tag.size(), tag.size(), tag);
  return page;
}

long rssKiB(pid_t pid) {
  auto status = util::readFile("/proc/" + std::to_string(pid) + "/status");
  if (!status.ok()) return -1;
  const size_t at = status->find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status->substr(at + 6));
}

// The save figures of the application in `base`.
void saveRounds(const std::string& binary, const std::string& base, const std::string& page, bool memory) {
  constexpr int kRounds = 40;
  bench::RealApp app(binary, base);
  std::vector<std::string> urls;
  for (int i = 0; i < 8; ++i) urls.push_back(app.open("notes/page" + std::to_string(i) + ".html", page));
  const std::string folder = app.home() + "/notes";

  int n = 0;
  std::vector<std::unique_ptr<tab>> tabs;
  for (const auto& u : urls) tabs.push_back(std::make_unique<tab>(u));
  for (auto& t : tabs) t->save(variant(page, ++n));  // the first save also keeps what was there before
  // The application keeps the last 64 live-sync frames of each page for
  // tabs that come back; until a page has that many, every save's frame
  // is memory fresh from the system, which costs page faults that a page
  // saved for a while no longer pays. Rounds measure a page in use.
  for (int i = 0; i < 64; ++i) {
    for (auto& t : tabs) t->save(variant(page, ++n));
  }

  // Three durable writes; `who` names a job's files.
  const auto rawJob = [&](int who) {
    for (int k = 0; k < 3; ++k) {
      durableWrite(folder, "raw" + std::to_string(who) + "-" + std::to_string(k) + ".html", variant(page, ++n));
    }
  };
  const auto atOnce = [](int count, const std::function<void(int)>& job) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(job, i);
    for (auto& t : threads) t.join();
  };
  const std::string history = base + "/floor-history";
  (void)util::removeAll(history);
  ::mkdir(history.c_str(), 0700);
  for (int i = 0; i < 8; ++i) ::mkdir((history + "/" + std::to_string(i)).c_str(), 0700);
  // Page i's file work: its own file and history folder.
  int versions[8] = {};
  const auto fileWork = [&](int i) {
    const int v = ++versions[i];
    saveFileWork(folder, "floor" + std::to_string(i) + ".html", history + "/" + std::to_string(i), variant(page, v), v);
  };
  std::vector<double> save, raw, floor, together, rawTogether, floorTogether;
  for (int round = -2; round < kRounds; ++round) {
    const double s = bench::timeOf([&] { tabs[0]->save(variant(page, ++n)); });
    const double r = bench::timeOf([&] { rawJob(0); });
    const double f = bench::timeOf([&] { fileWork(0); });
    const int from = (n += 8);
    const double t = bench::timeOf([&] { atOnce(8, [&](int i) { tabs[i]->save(variant(page, from + i)); }); });
    const double rt = bench::timeOf([&] { atOnce(8, rawJob); });
    const double ft = bench::timeOf([&] { atOnce(8, fileWork); });
    if (round < 0) continue;
    save.push_back(s);
    raw.push_back(r);
    floor.push_back(f);
    floorTogether.push_back(ft / f);
    together.push_back(t / s);
    rawTogether.push_back(rt / r);
  }
  std::printf("100 KB pages of the real application in %s, %d rounds taking turns\n", base.c_str(), kRounds);
  bench::reportRounds("one save (POST /_/save)", save, "3 durable writes", raw, 1.2);
  // How close the disk lets a save come: its file work alone against the
  // same reference, and the save against its file work.
  bench::reportRounds("floor: a save's file work", floor, "3 durable writes", raw, 0);
  bench::reportRounds("one save / its file work", save, "a save's file work", floor, 0);
  bench::reportRounds("8 saves at once / one save", together, "disk: 8 jobs / one job", rawTogether, 1.3, false);
  bench::reportRounds("floor: 8 saves' file work", floorTogether, "disk: 8 jobs / one job", rawTogether, 0, false);
  (void)util::removeAll(history);
  if (!memory) return;

  // Memory over many saves. Freed buffers go back to the system in their
  // own time (the retained live-sync frames of a page alone are several MB,
  // replaced one per save), so the figure at each mark is the median of the
  // figures after each of the last 200 saves before it.
  const auto savesThenRss = [&](int saves) {
    std::vector<double> seen;
    for (int i = 0; i < saves; ++i) {
      tabs[0]->save(variant(page, ++n));
      if (i >= saves - 200) seen.push_back(static_cast<double>(rssKiB(app.pid())));
    }
    std::sort(seen.begin(), seen.end());
    return std::make_pair(static_cast<long>(seen[seen.size() / 2]), static_cast<long>(seen.back() - seen.front()));
  };
  const auto [rssEarly, spreadEarly] = savesThenRss(1000);
  const auto [rssLate, spreadLate] = savesThenRss(9000);
  std::printf("resident memory after 1,000 saves %ld KiB, after 10,000 saves %ld KiB (%+ld KiB; from save to save it moved by up to %ld and %ld KiB)\n",
              rssEarly, rssLate, rssLate - rssEarly, spreadEarly, spreadLate);
}

// A fresh 512 MB ext4 file system with a journal, loop-mounted under
// `base`; removed again when this goes. Empty when it cannot be made (not
// root, no loop device).
class journaledDisk {
 public:
  explicit journaledDisk(const std::string& base) {
    if (::geteuid() != 0) return;
    std::string templ = base + "/pageloom-journal-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return;
    root_ = templ;
    const std::string image = root_ + "/ext4.img", mount = root_ + "/mnt";
    ::mkdir(mount.c_str(), 0755);
    const std::string make = "truncate -s 512M '" + image + "' && mkfs.ext4 -q -F -O has_journal '" + image +
                             "' && mount -o loop '" + image + "' '" + mount + "'";
    if (std::system(make.c_str()) == 0) mount_ = mount;
  }
  ~journaledDisk() {
    if (!mount_.empty()) (void)std::system(("umount '" + mount_ + "'").c_str());
    if (!root_.empty()) (void)util::removeAll(root_);
  }
  const std::string& path() const { return mount_; }

 private:
  std::string root_, mount_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: save_bench PAGELOOM_BINARY [TMPDIR]\n");
    return 2;
  }
  const std::string base = argc > 2 ? argv[2] : "/tmp";
  std::string page = "<!DOCTYPE html>\n<html><head><title>Notes</title></head><body>\n";
  while (page.size() < 100 * 1024) page += "<p class=\"note\">Meeting notes, ideas and a list of things to do.</p>\n";
  page += "<!-- save counter ------------ --></body></html>\n";

  saveRounds(argv[1], base, page, /*memory=*/true);
  journaledDisk journaled(base);
  if (journaled.path().empty()) {
    std::printf("no journaled file system to compare with (needs root and a loop device)\n");
  } else {
    std::printf("on ext4 with a journal:\n");
    saveRounds(argv[1], journaled.path(), page, /*memory=*/false);
  }
  return 0;
}
