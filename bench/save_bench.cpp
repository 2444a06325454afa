// Saving on the real application, over HTTP with the headers a browser's
// fetch() sends:
//  - one save of a 100 KB page on a kept-alive connection, against three
//    durable writes of the same bytes in the same folder (temporary file,
//    flush, rename into place, folder flush), measured in the same run;
//  - 8 pages of one folder saved at the same moment, one connection each,
//    against one save alone;
//  - resident memory over 10,000 saves (the history growing to 10,000
//    versions).
//
// usage: save_bench PAGELOOM_BINARY [TMPDIR]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

void durableWrite(const std::string& dir, const std::string& name, const std::string& data) {
  const std::string tmp = dir + "/.raw-" + name;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  (void)util::writeAll(fd, data);
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), (dir + "/" + name).c_str());
  (void)util::FlushFolder(dir);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: save_bench PAGELOOM_BINARY [TMPDIR]\n");
    return 2;
  }
  const std::string base = argc > 2 ? argv[2] : "/tmp";
  const int runs = 40;
  std::string page = "<!DOCTYPE html>\n<html><head><title>Notes</title></head><body>\n";
  while (page.size() < 100 * 1024) page += "<p class=\"note\">Meeting notes, ideas and a list of things to do.</p>\n";
  page += "<!-- save counter ------------ --></body></html>\n";

  bench::RealApp app(argv[1], base);
  std::vector<std::string> urls;
  for (int i = 0; i < 8; ++i) urls.push_back(app.open("notes/page" + std::to_string(i) + ".html", page));
  const std::string folder = app.home() + "/notes";

  // One save at a time, on one kept-alive connection.
  int n = 0;
  tab one(urls[0]);
  one.save(variant(page, ++n));  // the first save also keeps what was there before
  const double save = bench::medianOf(runs, [&] { one.save(variant(page, ++n)); });
  const double raw = bench::medianOf(runs, [&] {
    for (int k = 0; k < 3; ++k) durableWrite(folder, "raw" + std::to_string(k) + ".html", variant(page, ++n));
  });

  // Eight pages at the same moment, one connection each.
  std::vector<std::unique_ptr<tab>> tabs;
  for (const auto& u : urls) tabs.push_back(std::make_unique<tab>(u));
  for (auto& t : tabs) t->save(variant(page, ++n));
  const double alone = bench::medianOf(runs / 2, [&] { tabs[0]->save(variant(page, ++n)); });
  const double together = bench::medianOf(runs / 2, [&] {
    std::vector<std::thread> threads;
    const int base = (n += 8);
    for (size_t i = 0; i < tabs.size(); ++i) {
      threads.emplace_back([&, i] { tabs[i]->save(variant(page, base + static_cast<int>(i))); });
    }
    for (auto& t : threads) t.join();
  });

  // What the disk itself does with eight writers: eight jobs of three
  // durable writes at once against one job alone. A save's flushes cannot
  // overlap better than the disk lets these.
  const auto rawJob = [&](int who) {
    for (int k = 0; k < 3; ++k) {
      durableWrite(folder, "raw" + std::to_string(who) + "-" + std::to_string(k) + ".html", variant(page, 100 * who + k));
    }
  };
  const double rawAlone = bench::medianOf(runs / 2, [&] { rawJob(0); });
  const double rawTogether = bench::medianOf(runs / 2, [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(rawJob, i);
    for (auto& t : threads) t.join();
  });

  // Memory over many saves. Freed buffers go back to the system in their
  // own time (the retained live-sync frames of a page alone are several MB,
  // replaced one per save), so the figure at each mark is the median of the
  // figures after each of the last 200 saves before it.
  const auto savesThenRss = [&](int saves) {
    std::vector<double> seen;
    for (int i = 0; i < saves; ++i) {
      one.save(variant(page, ++n));
      if (i >= saves - 200) seen.push_back(static_cast<double>(rssKiB(app.pid())));
    }
    std::sort(seen.begin(), seen.end());
    return std::make_pair(static_cast<long>(seen[seen.size() / 2]), static_cast<long>(seen.back() - seen.front()));
  };
  const auto [rssEarly, spreadEarly] = savesThenRss(1000);
  const auto [rssLate, spreadLate] = savesThenRss(9000);

  std::printf("100 KB pages of the real application in %s, median of %d\n", base.c_str(), runs);
  bench::report("one save (POST /_/save)", save, raw, "3 durable writes", 1.2);
  bench::report("8 pages saved at once", together, alone, "one save alone", 2.0);
  std::printf("the disk alone: 8 jobs of 3 durable writes at once %.3f ms, one job %.3f ms, ratio %.2fx\n",
              rawTogether * 1000, rawAlone * 1000, rawTogether / rawAlone);
  std::printf("resident memory after 1,000 saves %ld KiB, after 10,000 saves %ld KiB (%+ld KiB; from save to save it moved by up to %ld and %ld KiB)\n",
              rssEarly, rssLate, rssLate - rssEarly, spreadEarly, spreadLate);
  return 0;
}
