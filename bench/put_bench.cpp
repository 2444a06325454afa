// A single-file wiki saving itself with PUT at its own URL, on the real
// application over HTTP with the headers a browser's XMLHttpRequest sends:
// TiddlyWiki's empty wiki (2.5 MB) and the same wiki grown to 20 MB, each
// PUT against three durable writes of the same bytes in the same folder
// (temporary file, flush, rename into place, folder flush), in rounds that
// take turns.
//
// usage: put_bench PAGELOOM_BINARY WIKI_HTML [TMPDIR]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "real_app.h"
#include "util/durable.h"
#include "util/fs.h"

using namespace pageloom;

namespace {

// A different wiki each time, as an autosave after an edit is: a counter in
// a comment after the document changes.
std::string variant(const std::string& wiki, int n) {
  return wiki + "<!-- save " + std::to_string(n) + " -->\n";
}

// The wiki's tab: the page loaded once, then PUTs on a kept-alive connection.
struct wikiTab {
  std::string head;
  int fd;
  explicit wikiTab(const std::string& url) : fd(bench::dial(bench::portOf(url))) {
    bench::sendAll(fd, bench::navigationHead(url));
    (void)bench::readResponse(fd);
    head = bench::fetchHead("PUT", url, bench::targetOf(url), "text/html;charset=UTF-8");
  }
  ~wikiTab() { ::close(fd); }
  void put(const std::string& page) {
    bench::sendAll(fd, head + "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
    const std::string answer = bench::readResponse(fd);
    if (answer.compare(0, 12, "HTTP/1.1 204") != 0) {
      std::fprintf(stderr, "PUT failed: %.300s\n", answer.c_str());
      std::exit(1);
    }
  }
};

void rounds(const std::string& binary, const std::string& base, const std::string& what, const std::string& wiki,
            int count) {
  bench::RealApp app(binary, base);
  const std::string url = app.open("notes/wiki.html", wiki);
  const std::string folder = app.home() + "/notes";
  wikiTab tab(url);
  int n = 0;
  for (int i = 0; i < 3; ++i) tab.put(variant(wiki, ++n));  // the first also keeps what was there
  std::vector<double> put, raw;
  for (int round = -1; round < count; ++round) {
    const std::string page = variant(wiki, ++n);
    const double p = bench::timeOf([&] { tab.put(page); });
    const double r = bench::timeOf([&] {
      for (int k = 0; k < 3; ++k) bench::durableWrite(folder, "raw" + std::to_string(k) + ".html", page);
    });
    if (round < 0) continue;
    put.push_back(p);
    raw.push_back(r);
  }
  std::printf("%s (%.1f MB), %d rounds taking turns in %s\n", what.c_str(), static_cast<double>(wiki.size()) / 1e6,
              count, base.c_str());
  bench::reportRounds("one PUT of the wiki", put, "3 durable writes", raw, 1.2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: put_bench PAGELOOM_BINARY WIKI_HTML [TMPDIR]\n");
    return 2;
  }
  const std::string base = argc > 3 ? argv[3] : "/tmp";
  auto wiki = util::readFile(argv[2]);
  if (!wiki.ok()) {
    std::fprintf(stderr, "put_bench: %s\n", wiki.error().message().c_str());
    return 1;
  }
  rounds(argv[1], base, "TiddlyWiki's empty wiki", *wiki, 30);
  // The same wiki holding 20 MB of tiddlers: a store area of text blocks.
  std::string big = *wiki;
  std::string tiddlers;
  while (big.size() + tiddlers.size() < 20'000'000) {
    tiddlers += "<div title=\"Note " + std::to_string(tiddlers.size()) +
                "\"><pre>Meeting notes, ideas and a list of things to do, kept for years.</pre></div>\n";
  }
  const size_t body = big.rfind("</body>");
  big.insert(body == std::string::npos ? big.size() : body, tiddlers);
  rounds(argv[1], base, "the wiki grown to 20 MB", big, 15);
  return 0;
}
