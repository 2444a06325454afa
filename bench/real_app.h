// The real pageloom binary on a temporary home, driven the way a user and a
// browser drive it: a page opened from the command line (a fake browser
// launcher records the URL), requests with the headers Chromium sends.
#pragma once

#include <sys/types.h>

#include <string>

namespace pageloom::bench {

class RealApp {
 public:
  // A fresh home folder under `base`; nothing runs yet.
  RealApp(std::string binary, const std::string& base);
  ~RealApp();
  RealApp(const RealApp&) = delete;
  RealApp& operator=(const RealApp&) = delete;

  const std::string& home() const { return home_; }
  // Writes `content` to HOME/rel, starts the application with that file
  // (or hands it to the running one) and returns the URL it opened.
  std::string open(const std::string& rel, const std::string& content);
  // Stops the application (SIGTERM) and waits for it.
  void stop();
  pid_t pid() const { return pid_; }

 private:
  std::string binary_;
  std::string root_, home_, fakeBin_;
  pid_t pid_ = -1;
};

// The reference a save is measured against: a temporary file in `dir`,
// flushed, renamed to `name`, then (unless the caller flushes the folder
// itself) the folder flushed.
void durableWrite(const std::string& dir, const std::string& name, const std::string& data, bool flushFolder = true);

// Port of an "http://127.0.0.1:PORT/..." URL.
int portOf(const std::string& url);
// Path and query of a URL ("/notes/a.html").
std::string targetOf(const std::string& url);
// A blocking TCP connection to 127.0.0.1:port with TCP_NODELAY; exits the
// process on failure (benchmarks have nobody to report to).
int dial(int port);
// Sends everything or exits.
void sendAll(int fd, const std::string& data);
// Reads one response with a Content-Length or chunked body (or until the
// peer closes).
std::string readResponse(int fd);

// Request heads as Chromium sends them for a page of `url`'s site.
std::string navigationHead(const std::string& url);
std::string eventSourceHead(const std::string& url, const std::string& streamTarget);
// A fetch() POST from the page, without the Content-Length line and the
// blank line that end the head.
std::string fetchPostHead(const std::string& url, const std::string& target, const std::string& contentType);
// The same for another method (a wiki's XMLHttpRequest PUT to its own URL).
std::string fetchHead(const std::string& method, const std::string& url, const std::string& target,
                      const std::string& contentType);

}  // namespace pageloom::bench
