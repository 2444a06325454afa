// The data API on the real application: one extraction of a 1 MB page (a
// list of records with a few fields each, plus a few scalar fields, by the
// page's own rules tag) through GET /_/api/..., against the same extraction
// written with cheerio and run by Node in the same run. Both must give the
// same values. Uncached: every request names another copy of the page (new
// bytes, so the parsed-page cache cannot help); cached: the same page again
// (its answer is kept with the parsed page); parsed page cached: the same page
// with rules that differ each time (a ?data= query), so only the parse is saved.
//
// usage: dataapi_bench PAGELOOM_BINARY BENCH_DATAAPI_DIR [TMPDIR]
// (BENCH_DATAAPI_DIR holds cheerio_extract.mjs with cheerio installed by npm ci)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "real_app.h"

using namespace pageloom;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCopies = 15;
constexpr int kCachedRounds = 40;
constexpr int kCheerioRounds = 15;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "dataapi_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) die("cannot run " + command);
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) die("failed: " + command);
  return out;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string percentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A fetch() of the page's data as a browser sends it.
std::string apiGet(const std::string& pageURL, const std::string& target) {
  const std::string origin = pageURL.substr(0, pageURL.find('/', 7));
  return "GET " + target + " HTTP/1.1\r\nHost: " + origin.substr(7) +
         "\r\nConnection: keep-alive\r\nAccept: */*\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n"
         "Sec-Fetch-Dest: empty\r\nReferer: " + pageURL + "\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n\r\n";
}

// Sends one request and returns (seconds, body); exits on anything but 200.
std::pair<double, std::string> timedGet(int fd, const std::string& head) {
  const auto start = Clock::now();
  bench::sendAll(fd, head);
  const std::string resp = bench::readResponse(fd);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (resp.compare(0, 12, "HTTP/1.1 200") != 0) die("unexpected answer: " + resp.substr(0, 300));
  return {secs, resp.substr(resp.find("\r\n\r\n") + 4)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: dataapi_bench PAGELOOM_BINARY BENCH_DATAAPI_DIR [TMPDIR]");
  // The client keeps the memory of each answer it read for the next one:
  // left to glibc, it gave the pages of a 342 KB answer back and touched
  // them again on every request, which took longer than a cached answer
  // itself (about 1.2 ms) and came and went with glibc's own limits.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  const std::string script = std::string(argv[2]) + "/cheerio_extract.mjs";
  bench::RealApp app(argv[1], argc > 3 ? argv[3] : "/tmp");
  const std::string dir = app.home() + "/bench";
  const std::string url = app.open("bench/index.html", "<!DOCTYPE html><title>bench</title><h1>bench</h1>");
  run("node " + shellQuote(script) + " pages " + shellQuote(dir) + " " + std::to_string(kCopies));
  const int fd = bench::dial(bench::portOf(url));

  // Uncached: each copy once. Cached: the first copy again and again.
  std::vector<double> uncached;
  std::string ours;
  for (int i = 0; i < kCopies; ++i) {
    auto [secs, body] = timedGet(fd, apiGet(url, "/_/api/bench/page-" + std::to_string(i) + ".html"));
    uncached.push_back(secs);
    if (i == 0) ours = body;
  }
  std::vector<double> cached;
  for (int i = 0; i < kCachedRounds; ++i) {
    auto [secs, body] = timedGet(fd, apiGet(url, "/_/api/bench/page-0.html"));
    if (body != ours) die("a cached answer differs from the first one");
    cached.push_back(secs);
  }
  // The same rules as the page's rules tag, plus a member that makes each
  // query's rules text new.
  std::vector<double> reparsed;
  for (int i = 0; i < kCachedRounds; ++i) {
    const std::string rules =
        "{title: h1, updated: \"#updated\", count: \".summary .count\", records: [\".record\", {name: \".name\", "
        "sku: \"@data-sku\", price: \".price\", stock: \".stock\", link: \"a.more@href\", tags: \".tag[]\"}], "
        "round" + std::to_string(i) + ": \"#none\"}";
    auto [secs, body] = timedGet(fd, apiGet(url, "/bench/page-0.html?data=" + percentEncode(rules)));
    reparsed.push_back(secs);
  }
  ::close(fd);
  app.stop();

  const std::string out =
      run("node " + shellQuote(script) + " run " + shellQuote(dir + "/page-0.html") + " " + std::to_string(kCheerioRounds));
  const size_t nl = out.find('\n');
  const std::string theirs = out.substr(0, nl);
  const double cheerioMs = std::atof(out.c_str() + nl + 1);
  const bool same = theirs == ours;

  const double uncachedMs = median(uncached) * 1e3, cachedMs = median(cached) * 1e3;
  std::printf("data API, 1 MB page, %zu bytes of JSON, same values as cheerio: %s\n", ours.size(), same ? "yes" : "NO");
  std::printf("%-44s %9.3f ms\n", "cheerio (Node): load + extract", cheerioMs);
  std::printf("%-44s %9.3f ms   cheerio/ours %6.1fx   goal >= 3x %s\n", "pageloom GET /_/api/... uncached", uncachedMs,
              cheerioMs / uncachedMs, cheerioMs / uncachedMs >= 3 ? "(met)" : "(NOT met)");
  std::printf("%-44s %9.3f ms   cheerio/ours %6.1fx   goal >= 20x %s\n", "pageloom GET /_/api/... cached", cachedMs,
              cheerioMs / cachedMs, cheerioMs / cachedMs >= 20 ? "(met)" : "(NOT met)");
  const double reparsedMs = median(reparsed) * 1e3;
  std::printf("%-44s %9.3f ms   cheerio/ours %6.1fx\n", "pageloom ?data=, parsed page cached", reparsedMs,
              cheerioMs / reparsedMs);
  if (!same) {
    std::printf("ours:    %.300s\ncheerio: %.300s\n", ours.c_str(), theirs.c_str());
    return 1;
  }
  return 0;
}
