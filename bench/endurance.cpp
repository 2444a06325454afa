// Load and endurance on the real application: 500 kept-alive connections
// asking for a stylesheet, 200 live-sync streams over 20 pages with a relay
// every 100 ms, and a save every 50 ms, for a set time (10 minutes unless
// given). Prints error answers, streams lost, resident memory and open
// descriptors over time, and checks at the end that every save is on disk
// and in the version store.
//
// usage: endurance PAGELOOM_BINARY [SECONDS] [TMPDIR]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "real_app.h"
#include "util/fs.h"

using namespace pageloom;
using Clock = std::chrono::steady_clock;

namespace {

// The worker threads divide these: kStreams / kPages gives ten streams a page, and kAssetConns / 4
// gives each asking thread 125 connections.
constexpr int kPages = 20, kStreams = 200, kAssetConns = 500;

// Reads the number after `key` in the process's status file. stol skips the blanks before it and
// stops at the unit, so "VmRSS:   5120 kB" gives 5120. An unreadable file or absent key gives -1.
long procValue(pid_t pid, const char* key) {
  auto status = util::readFile("/proc/" + std::to_string(pid) + "/status");
  if (!status.ok()) return -1;
  const size_t at = status->find(key);
  return at == std::string::npos ? -1 : std::stol(status->substr(at + std::string(key).size()));
}

// Counts the entries of the process's fd folder, one per open descriptor, passing over "." and
// "..". A folder that can't be opened counts as 0.
int openFds(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The marker is 15 characters long, so the 43 characters of the token start right after its
// opening quote. A page without the marker gives an empty token.
std::string tokenOf(const std::string& page) {
  const size_t at = page.find("pageloomtoken=\"");
  return at == std::string::npos ? "" : page.substr(at + 15, 43);
}

// Returns full paths in whatever order readdir gives, without names that start with a dot. A
// folder that can't be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: endurance PAGELOOM_BINARY [SECONDS] [TMPDIR]\n");
    return 2;
  }
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 600;
  bench::RealApp app(argv[1], argc > 3 ? argv[3] : "/tmp");
  std::vector<std::string> urls;
  for (int i = 0; i < kPages; ++i) {
    urls.push_back(app.open("notes/page" + std::to_string(i) + ".html",
                            "<!DOCTYPE html>\n<html><body><p>page " + std::to_string(i) + "</p></body></html>\n"));
  }
  {
    const int fd = ::open((app.home() + "/notes/style.css").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)util::writeAll(fd, std::string(4096, 'a'));
    ::close(fd);
  }
  const int port = bench::portOf(urls[0]);
  std::vector<std::string> tokens;
  // Each page is loaded once as a navigation because its save token is read from the served HTML;
  // the saver later puts that token in the request path.
  for (const auto& u : urls) {
    const int fd = bench::dial(port);
    bench::sendAll(fd, bench::navigationHead(u));
    tokens.push_back(tokenOf(bench::readResponse(fd)));
    ::close(fd);
  }

  // Two flags, because the threads must end in order: `stop` ends those that send requests, and
  // `stopReading` ends the stream reader only after the last relays have had time to arrive.
  std::atomic<bool> stop{false}, stopReading{false};
  std::atomic<long> errors{0}, assetRequests{0}, saves{0};
  std::vector<std::atomic<long>> relays(kPages);

  // 200 streams, ten per page, read by one thread.
  struct stream {
    int fd, page;
    long frames = 0;
    bool ended = false;
    std::string carry;
  };
  // Filled completely before the reader starts and never resized afterwards, since the reader
  // matches its poll entries to streams by index and holds references into this vector.
  std::vector<stream> streams;
  for (int i = 0; i < kStreams; ++i) {
    const int page = i % kPages;
    const int fd = bench::dial(port);
    const std::string target = "/_/live-sync/stream?page-url=" + net::escapePath(urls[page]) + "&lane=live";
    bench::sendAll(fd, bench::eventSourceHead(urls[page], target));
    streams.push_back({fd, page, 0, false, {}});
  }
  std::thread reader([&] {
    std::vector<pollfd> fds;
    for (const auto& s : streams) fds.push_back({s.fd, POLLIN, 0});
    char buf[65536];
    const std::string needle = "data: {\"html\"";
    while (!stopReading) {
      // The 100 ms timeout brings the loop back to check stopReading even when no stream has data.
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        stream& s = streams[i];
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            s.ended = true;
            // poll ignores an entry with a negative descriptor. Left in place, an ended socket
            // would be reported ready on every pass and keep this loop spinning.
            fds[i].fd = -1;
          }
          continue;
        }
        std::string text = s.carry + std::string(buf, static_cast<size_t>(n));
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++s.frames;
        // The needle is 13 bytes, so the last 12 bytes of a longer text are carried over. That
        // finds a needle split between two reads, yet can't hold a whole one that would be counted
        // again.
        s.carry = text.size() > needle.size() ? text.substr(text.size() - needle.size() + 1) : text;
      }
    }
  });

  // A relay every 100 ms, to the pages in turn.
  std::thread relayer([&] {
    const int fd = bench::dial(port);
    for (int i = 0; !stop; ++i) {
      const int page = i % kPages;
      const std::string body = "{\"html\":\"<p>edit " + std::to_string(i) + std::string(1000, '.') + "</p>\",\"sender\":\"bench\"}";
      bench::sendAll(fd, bench::fetchPostHead(urls[page], "/_/live-sync/save", "application/json") +
                             "Page-URL: " + urls[page] + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body);
      // Only relays answered with 200 are counted, because the final check expects each stream of
      // the page to have read exactly this many frames.
      if (bench::readResponse(fd).compare(0, 12, "HTTP/1.1 200") == 0) {
        ++relays[page];
      } else {
        ++errors;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
  });

  // A save every 50 ms, to the pages in turn; the last document of each page.
  std::vector<std::string> lastSaved(kPages);
  // Holds each accepted document whole, so memory grows with the run: 600 seconds at 20 saves a
  // second is up to 12,000 documents of about 20 KB, some 240 MB. Only the saver touches it and
  // lastSaved until it is joined.
  std::set<std::string> allSaved;
  std::thread saver([&] {
    std::vector<int> fds;
    for (int p = 0; p < kPages; ++p) fds.push_back(bench::dial(port));
    const auto begin = Clock::now();
    for (int i = 0; !stop; ++i) {
      const int page = i % kPages;
      // The save number makes every document different, so a version missing from the store can't
      // be hidden by an equal one from another save.
      std::string doc = "<!DOCTYPE html>\n<html><body><p>page " + std::to_string(page) + " save " + std::to_string(i) + "</p>";
      while (doc.size() < 20000) doc += "<p>notes, notes and more notes</p>\n";
      doc += "</body></html>\n";
      bench::sendAll(fds[page], bench::fetchPostHead(urls[page], "/_/save/" + tokens[page], "text/html") +
                                    "Content-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc);
      if (bench::readResponse(fds[page]).compare(0, 12, "HTTP/1.1 200") == 0) {
        lastSaved[page] = doc;
        allSaved.insert(doc);
        ++saves;
      } else {
        ++errors;
      }
      // Deadlines count from `begin`, so a slow answer doesn't push back the later saves: save 9
      // is followed by a wait until 500 ms. When already late, the call returns at once and the
      // saver catches up.
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(50) * (i + 1));
    }
    for (int fd : fds) ::close(fd);
  });

  // 500 kept-alive connections, each asking for the stylesheet in turn.
  std::vector<std::thread> askers;
  // Each thread waits for one answer before its next request, so 500 connections stay open while
  // at most four stylesheet requests are in flight.
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&, t] {
      std::vector<int> fds;
      for (int i = 0; i < kAssetConns / 4; ++i) fds.push_back(bench::dial(port));
      const std::string origin = urls[0].substr(0, urls[0].find('/', 7));
      std::string head = "GET /notes/style.css HTTP/1.1\r\nHost: " + origin.substr(7) +
                         "\r\nAccept: text/css,*/*;q=0.1\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\n"
                         "Sec-Fetch-Dest: style\r\nReferer: " + urls[0] + "\r\n\r\n";
      while (!stop) {
        for (int fd : fds) {
          bench::sendAll(fd, head);
          if (bench::readResponse(fd).compare(0, 12, "HTTP/1.1 200") == 0) {
            ++assetRequests;
          } else {
            ++errors;
          }
          // Checked after every answer too, so that stopping doesn't wait for the rest of a round
          // of 125 requests.
          if (stop) break;
        }
        (void)t;
      }
      for (int fd : fds) ::close(fd);
    });
  }

  std::printf("%d s: %d kept-alive connections, %d live-sync streams over %d pages, a relay every 100 ms, a save every 50 ms\n",
              seconds, kAssetConns, kStreams, kPages);
  std::printf("%8s %12s %10s %8s %8s %12s %8s\n", "time", "asset reqs", "saves", "errors", "lost", "RSS KiB", "fds");
  const auto start = Clock::now();
  long firstRSS = -1;
  int firstFds = -1;
  long maxRSS = 0;
  int maxFds = 0;
  for (int tick = 1;; ++tick) {
    // Rows fall on multiples of ten seconds from the start, and the length is checked only after a
    // row. A run of 25 seconds therefore ends at the 30-second row.
    std::this_thread::sleep_until(start + std::chrono::seconds(10 * tick));
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    const long rss = procValue(app.pid(), "VmRSS:");
    const int fds = openFds(app.pid());
    if (firstRSS < 0) {
      firstRSS = rss;
      firstFds = fds;
    }
    maxRSS = std::max(maxRSS, rss);
    maxFds = std::max(maxFds, fds);
    int lost = 0;
    for (const auto& s : streams) lost += s.ended;
    std::printf("%7lds %12ld %10ld %8ld %8d %12ld %8d\n", static_cast<long>(elapsed), assetRequests.load(), saves.load(),
                errors.load(), lost, rss, fds);
    std::fflush(stdout);
    if (elapsed >= seconds) break;
  }
  // Joining the senders first fixes the relay counts and saved documents, so the comparisons below
  // read values that no longer change.
  stop = true;
  relayer.join();
  saver.join();
  for (auto& t : askers) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the last relays reach the streams
  stopReading = true;
  reader.join();

  // Every stream got every relay of its page; every save is on disk and kept.
  int short_ = 0, lost = 0;
  for (const auto& s : streams) {
    lost += s.ended;
    // Extra frames count as a mismatch as well as missing ones: after 30 accepted relays to a
    // page, each of its ten streams must have counted exactly 30.
    short_ += s.frames != relays[static_cast<size_t>(s.page)].load();
  }
  int pagesWrong = 0;
  for (int p = 0; p < kPages; ++p) {
    auto onDisk = util::readFile(app.home() + "/notes/page" + std::to_string(p) + ".html");
    pagesWrong += !onDisk.ok() || *onDisk != lastSaved[static_cast<size_t>(p)];
  }
  // Saves are looked up by their full bytes, so the check doesn't depend on how the store names
  // its files.
  std::set<std::string> versions;
  const std::string store = app.home() + "/.config/pageloom/versions";
  for (const auto& history : filesIn(store)) {
    for (const auto& v : filesIn(history)) {
      // These two names sit beside the stored versions in a history folder and are left out of the
      // comparison.
      if (util::baseName(v) == "meta.json" || util::baseName(v) == "reasons") continue;
      if (auto bytes = util::readFile(v); bytes.ok()) versions.insert(*bytes);
    }
  }
  long missing = 0;
  for (const auto& d : allSaved) missing += versions.count(d) == 0;
  std::printf("error answers: %ld; streams lost: %d; streams missing relays: %d; pages not as last saved: %d; "
              "saves missing from the version store: %ld of %zu\n",
              errors.load(), lost, short_, pagesWrong, missing, allSaved.size());
  std::printf("resident memory: %ld KiB after 10 s, %ld KiB at most; descriptors: %d after 10 s, %d at most\n", firstRSS,
              maxRSS, firstFds, maxFds);
  for (auto& s : streams) ::close(s.fd);
  // Memory and descriptor figures are printed for the reader but don't decide the result or the
  // exit status.
  const bool ok = errors == 0 && lost == 0 && short_ == 0 && pagesWrong == 0 && missing == 0;
  std::printf("%s\n", ok ? "OK" : "FAILED");
  return ok ? 0 : 1;
}
