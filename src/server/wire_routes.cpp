/*
 * Carries wire frames over HTTP: an event stream delivers them and a POST submits them. Each
 * request first passes the caller guard, and both routes then classify the caller again, because a
 * page names its file by URL and a process by path. Either way the request ends up at a registered
 * file, whose absolute path is the key under which the hub connects senders and subscribers. A
 * stream attaches to the hub before it sends anything and detaches when its function returns, by
 * whichever path.
 */
#include "server/wire_routes.h"

#include <charconv>

#include <fmt/format.h>

#include "net/event_stream.h"
#include "server/responses.h"
#include "server/security.h"
#include "server/page_lookup.h"
#include "session/path_rules.h"
#include "util/fs.h"
#include "util/strings.h"
#include "versions/key.h"
#include "wire/hub.h"

namespace pageloom::server {
namespace {

constexpr size_t kMaxWireBody = 1048576;  // 1 MiB

}  // namespace

wireCaller classifyWireCaller(const net::Request& r) {
  const std::string site = r.header.Get("Sec-Fetch-Site");
  const std::string origin = r.header.Get("Origin");
  if (site.empty() && origin.empty()) return {false, true};
  if (!site.empty() && site != "same-origin") return {true, false};
  if (!origin.empty() && origin != "http://" + r.host) return {true, false};
  return {true, true};
}

// The route lambdas capture this, so the object must stay at its address while the router is in
// use. ls may be null, which turns off leases and watcher pokes.
WireRoutes::WireRoutes(session::Manager& sessions, pages::PageFiles& files, pages::PageWriter& writer,
                       wire::wireHub& hub, livesync::LiveSync* ls, logging::Logger& log)
    : sessions_(sessions), files_(files), writer_(writer), hub_(hub), ls_(ls), log_(log) {
  router_.Handle("GET /_/wire/subscribe", [this](net::ResponseWriter& w, net::Request& r) { subscribe(w, r); });
  router_.Handle("POST /_/wire/send", [this](net::ResponseWriter& w, net::Request& r) { send(w, r); });
}

void WireRoutes::handle(net::ResponseWriter& w, net::Request& r) {
  if (!classifyWireCaller(r).allowed) {
    net::Error(w, "Forbidden", 403);
    return;
  }
  router_.ServeHTTP(w, r);
}

std::shared_ptr<session::File> WireRoutes::target(const net::Request& r, bool isPage, const std::string& file) const {
  if (isPage) {
    std::string pageURL = r.header.Get("Page-URL");
    // A browser's EventSource cannot set request headers, so a page opening a stream passes its
    // URL in the query instead.
    if (pageURL.empty()) pageURL = r.QueryValue("page-url");
    return resolvePageURL(sessions_, r, pageURL);
  }
  if (file.empty() || file[0] != '/' || file.find('\0') != std::string::npos) return nullptr;
  // Dot segments are resolved before the containment check, so home + "/../x.html" is judged as
  // the path outside home that it really names.
  auto [contained, inside] = session::ContainWithinHome(sessions_.HomeDir(), util::cleanPath(file));
  if (!inside || !files_.allowed(contained)) return nullptr;
  return sessions_.LookupByPath(contained);
}

void WireRoutes::subscribe(net::ResponseWriter& w, net::Request& r) {
  const wireCaller caller = classifyWireCaller(r);
  const bool handler = r.QueryValue("role") == "handler";
  if (caller.isPage && handler) {
    net::Error(w, "Forbidden", 403);
    return;
  }
  auto f = target(r, caller.isPage, r.QueryValue("file"));
  if (!f) {
    net::Error(w, "Not Found", 404);
    return;
  }
  auto sub = std::make_shared<wire::wireSub>(f->AbsPath, handler);
  if (!sub->wake().valid()) {
    log_.Printf("wire: cannot open stream for {}: out of descriptors", f->RelPath);
    net::Error(w, "Service Unavailable", 503);
    return;
  }
  auto replay = hub_.add(sub, net::lastEventID(r));
  if (!replay.ok()) {
    const std::string& msg = replay.error().message();
    // The status is chosen by the hub's message text, so these strings must match the hub's
    // wording exactly; any other message becomes 503.
    if (msg == "a handler is already attached") {
      net::Error(w, "Conflict", 409);
    } else if (msg == "too many wire subscribers") {
      net::Error(w, "Too Many Requests", 429);
    } else {
      net::Error(w, "Service Unavailable", 503);
    }
    return;
  }
  bool leased = false;
  // Created once the hub holds sub, so every later return removes it. leased is held by reference
  // because it is set further down, and the struct is declared after sub and f so that it is
  // destroyed before them.
  struct detach {
    WireRoutes* s;
    const std::shared_ptr<wire::wireSub>& sub;
    const std::shared_ptr<session::File>& f;
    const bool& leased;
    ~detach() {
      s->hub_.remove(sub);
      if (leased) s->ls_->coord().unlease(f);
    }
  } detachOnExit{this, sub, f, leased};

  if (handler) {
    // Runs before the stream starts, while a failure can still be answered with a status code.
    if (auto st = writer_.Baseline(f); !st.ok()) {
      log_.Printf("wire: cannot open history for {}: {}", f->RelPath, st.error().message());
      net::Error(w, "Service Unavailable", 503);
      return;
    }
    if (ls_ != nullptr) {
      ls_->coord().lease(f);
      leased = true;
    }
  }

  if (!net::startEventStream(w)) return;
  // Firefox reports an event stream open only once body bytes arrive, and
  // the page script sends its request on open: the first bytes go out now,
  // not with the first frame or keep-alive.
  if (!net::writeEventFrame(w, net::kKeepAliveComment)) return;

  for (const auto& frame : *replay) {
    if (!net::writeEventFrame(w, *frame)) return;
  }
  // Lets go of the replayed frames, which this local would otherwise keep for as long as the
  // stream stays open.
  replay->clear();

  // The hub's closing event and the subscriber's own wake-up both end up
  // on the subscriber: shutdown stops every subscriber it holds.
  net::pumpEventStream(w, r, *sub, /*drainOnStop=*/true);
}

void WireRoutes::send(net::ResponseWriter& w, net::Request& r) {
  const wireCaller caller = classifyWireCaller(r);
  if (!isJSONContentType(r.header.Get("Content-Type"))) {
    writeError(w, 415, "expected application/json");
    return;
  }
  auto body = r.ReadBody(kMaxWireBody);
  if (!body.ok()) {
    if (body.error().is(util::ErrorKind::TooLarge)) {
      writeError(w, 413, "wire frame too large");
    } else {
      writeError(w, 400, "could not read body");
    }
    return;
  }
  auto frame = wire::decodeFrame(*body);
  if (!frame.ok()) {
    writeError(w, 400, "invalid JSON");
    return;
  }
  if (!util::startsWith(frame->type, "wire/") || frame->type.size() > wire::kMaxTypeBytes) {
    writeError(w, 400, "invalid type");
    return;
  }
  if (frame->id.empty() || frame->id.size() > wire::kMaxIDBytes) {
    writeError(w, 400, "invalid id");
    return;
  }
  // An overlong text is shortened and still sent, whereas an overlong type or id is refused.
  frame->text = wire::cutText(frame->text, wire::kMaxTextBytes);
  auto f = target(r, caller.isPage, frame->file);
  if (!f) {
    writeError(w, 404, "unknown file");
    return;
  }
  frame->v = 1;
  // Replaces whatever spelling the sender used with the registered path, so subscribers see one
  // name per file.
  frame->file = f->AbsPath;
  frame->from = caller.isPage ? "page" : "process";
  // A handler usually writes the file before it reports completion; the
  // poke gets that change confirmed without the watcher's usual wait.
  if (wire::isTerminal(frame->type) && !caller.isPage && ls_ != nullptr) ls_->coord().pokeWatcher(f->AbsPath);
  const auto d = hub_.publish(f->AbsPath, *frame);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(fmt::format("{{\"delivered\":{},\"observers\":{},\"ok\":true}}\n", d.handler, d.observers));
}

}  // namespace pageloom::server
