// Held ports: while no site serves an anchor whose port is remembered, the
// port is held by a small server that answers with a recovery page, so that
// no other program takes it and an old tab explains itself.
#include <fmt/format.h>

#include "app/app.h"
#include "server/security.h"

namespace pageloom::app {

// The styles are inline because the handler below answers every path with this same page, so a
// separate stylesheet request would get HTML back.
const std::string_view kRecoveryPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Page Loom</title>
<style>
  :root { color-scheme: light dark; }
  body { margin: 0; font: 16px/1.55 -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif; background: #f5f5f7; color: #1d1d1f; }
  main { max-width: 29rem; margin: 12vh auto 0; padding: 0 1.25rem; }
  h1 { font-size: 1.6rem; margin: 0 0 0.75rem; letter-spacing: -0.01em; }
  p { margin: 0 0 1rem; color: #3a3a3c; }
  ul { margin: 0; padding-left: 1.2rem; color: #3a3a3c; }
  li { margin: 0.45rem 0; }
  @media (prefers-color-scheme: dark) {
    body { background: #111318; color: #f2f2f7; }
    p, ul { color: #c7c7cc; }
  }
</style>
</head>
<body>
<main>
  <h1>Nothing is open at this address</h1>
  <p>Page Loom is running and is holding this address for you, but no file is being served here right now.</p>
  <ul>
    <li>Open the file again from Finder or your file manager; this address will then work again.</li>
    <li>To make it work for good, add the file's folder under <b>Trusted Folders</b> in the Page Loom menu: files in a trusted folder always open at the same address.</li>
  </ul>
</main>
</body>
</html>
)PAGE";

// The order matters: closing the server ends Serve, which lets the join return, and the descriptor
// is released only when the thread no longer uses it. unpark calls this before the destructor
// does, and the second pass finds no thread left to join.
void parked::close() {
  if (srv) srv->Close();
  if (serving.joinable()) serving.join();
  ln.fd.reset();
}

parked::~parked() { close(); }

// Binding comes first. If another program has the port, nothing is parked and the port stays
// remembered in the config, so a later start can try it again.
void app::parkPort(const std::string& anchor, int port) {
  auto ln = net::listenLoopback(port);
  if (!ln.ok()) {
    rt_.logger->Printf("Remembered port {} for {} is taken; not holding it", port, anchor);
    return;
  }
  auto p = std::make_unique<parked>();
  p->anchor = anchor;
  p->port = port;
  p->ln = std::move(*ln);
  net::ServerOptions opts;
  opts.readHeaderTimeout = std::chrono::seconds(10);
  opts.readTimeout = std::chrono::seconds(30);
  opts.writeTimeout = std::chrono::seconds(30);
  opts.idleTimeout = std::chrono::seconds(60);
  // The Host check wraps the handler, so the recovery page is given only to requests that pass it.
  // Status 404 tells programs that no file is here, and no-store keeps a browser from showing this
  // page once the address works again.
  p->srv = std::make_unique<net::HttpServer>(
      server::HostValidationMiddleware(port,
                                       [](net::ResponseWriter& w, net::Request&) {
                                         w.Header().Set("Cache-Control", "no-store");
                                         w.Header().Set("Content-Type", "text/html; charset=utf-8");
                                         w.WriteHeader(404);
                                         w.Write(kRecoveryPage);
                                       }),
      opts);
  // Taken before p is moved into parked_. The object itself does not move with the unique_ptr, so
  // the pointer stays valid for the thread.
  parked* raw = p.get();
  {
    std::lock_guard lock(mu_);
    // Here p still owns the entry. It is destroyed on return, after the inner lock is released,
    // and its destructor gives the port back.
    if (stopping_) return;  // closed on the way out
    parked_.push_back(std::move(p));
  }
  logging::Logger* logger = rt_.logger.get();
  raw->serving = std::thread([raw, logger] {
    auto st = raw->srv->Serve(raw->ln.fd.get());
    if (!st.ok()) logger->Printf("Recovery listener error on {}: {}", raw->anchor, st.error().message());
  });
  rt_.logger->Printf("Holding remembered port {} for {} (recovery page)", port, anchor);
}

// The entry is taken out under the lock but closed outside it, because close waits for the serving
// thread. When this returns the port has been given up, which route relies on to bind it next. An
// anchor with no held port is ignored.
void app::unpark(const std::string& anchor) {
  std::unique_ptr<parked> released;
  {
    std::lock_guard lock(mu_);
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if ((*it)->anchor == anchor) {
        released = std::move(*it);
        parked_.erase(it);
        break;
      }
    }
  }
  if (!released) return;
  released->close();
  rt_.logger->Printf("Released remembered port {} for {}", released->port, anchor);
}

void app::reparkRemembered(const std::string& anchor) {
  // Port 0 is the config's answer for an anchor with no remembered port, so there is nothing to
  // hold.
  if (const int port = rt_.cfg->SitePort(anchor); port != 0) parkPort(anchor, port);
}

}  // namespace pageloom::app
