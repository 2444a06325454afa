// Serves the files of one folder over the project's HTTP layer, for the
// HTTP benchmark: `static_server FOLDER` prints its port, then serves until
// killed.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "net/server.h"
#include "net/static_content.h"
#include "util/fs.h"

using namespace pageloom;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: static_server FOLDER\n");
    return 2;
  }
  const std::string root = argv[1];
  net::HttpServer server([&](net::ResponseWriter& w, net::Request& r) {
    const std::string path = util::joinPath(root, util::cleanPath("/" + r.path));
    // The descriptor stays open until the handler returns, which covers the ServeContent call that
    // is given its raw number.
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // fstat asks about the open descriptor, not the path, so type, size and time belong to the
    // very file being sent. Folders and missing files both end as 404.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      net::Error(w, "404 page not found", 404);
      return;
    }
    net::ServeContent(w, r, path, std::chrono::system_clock::from_time_t(st.st_mtime),
                      net::ContentSource::fromFd(fd.get(), st.st_size));
  });
  // Port 0 lets the system pick a free port, which is why it has to be printed.
  auto listener = net::listenLoopback(0);
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", listener->port);
  // Output to a pipe is buffered, and Serve blocks, so without this flush a parent process would
  // keep waiting for the port.
  std::fflush(stdout);
  auto st = server.Serve(listener->fd.get());
  return st.ok() ? 0 : 1;
}
