/*
 * Serves a tab's event stream and takes in the edits a tab relays. Both handlers first turn the
 * page URL into a registered file, then work through the one stream coordinator, which is how a
 * relay reaches the subscribers that streams attached. A stream subscribes, sends its cursor,
 * replays missed frames, then stays in the pump until that returns.
 */
#include "server/livesync_routes.h"

#include "htmlutil/markers.h"
#include "net/event_stream.h"
#include "server/livesync_input.h"
#include "server/page_lookup.h"
#include "server/responses.h"
#include "server/security.h"
#include "util/fs.h"
#include "util/strings.h"

namespace pageloom::server {
namespace {

// One byte more, 12582913, already gets the 413 answer.
constexpr size_t kMaxRelayBytes = 12582912;  // 12 MiB

}  // namespace

LiveSyncRoutes::LiveSyncRoutes(session::Manager& sessions, livesync::LiveSync* ls, logging::Logger& log)
    : sessions_(sessions), ls_(ls), log_(log) {}

void LiveSyncRoutes::stream(net::ResponseWriter& w, net::Request& r) {
  auto f = ls_ == nullptr ? nullptr : resolvePageURL(sessions_, r, r.QueryValue("page-url"));
  if (!f) {
    net::Error(w, "Not Found", 404);
    return;
  }
  const std::string lane(r.QueryValue("lane") == livesync::kLaneSaved ? livesync::kLaneSaved : livesync::kLaneLive);
  std::string resumeID = r.QueryValue("resume-id");
  // A missing or malformed id is not an error: it is emptied, and the stream can still resume from
  // its last event id.
  if (!validResumeID(resumeID)) {
    resumeID.clear();
    log_.Printf("live-sync stream for {} has no resume-id; Last-Event-ID recovery only", f->RelPath);
  }
  auto sub = std::make_shared<livesync::subscriber>(f->AbsPath, lane, net::lastEventID(r), resumeID);
  if (!sub->wake().valid()) {
    log_.Printf("live-sync: cannot open stream for {}: out of descriptors", f->RelPath);
    net::Error(w, "Service Unavailable", 503);
    return;
  }
  livesync::streamCoordinator& coord = ls_->coord();
  livesync::hub::Attached attached;
  {
    // Held only to attach and released before the first network write, so a slow tab does not
    // block others that need this file's mutex.
    std::lock_guard lock(f->writeMutex());
    attached = coord.add(sub, f);
  }
  // Undoes the add on every return below, a failed write included. The references stay valid
  // because sub and f are declared earlier and so destroyed later.
  struct detach {
    livesync::streamCoordinator& coord;
    const std::shared_ptr<livesync::subscriber>& sub;
    const std::shared_ptr<session::File>& f;
    ~detach() { coord.remove(sub, f); }
  } detachOnExit{coord, sub, f};

  if (!net::startEventStream(w)) {
    log_.Printf("live-sync: cannot flush stream: {}", "connection lost");
    return;
  }

  // The cursor goes ahead of the replay: a tab resuming at 7 is first told 7, then gets the frames
  // after it.
  if (!net::writeEventFrame(w, livesync::cursorFrame(attached.position, attached.resync))) return;
  for (const auto& frame : attached.replay) {
    if (!net::writeEventFrame(w, *frame)) return;
  }
  attached.replay.clear();

  net::pumpEventStream(w, r, *sub, /*drainOnStop=*/false);
}

void LiveSyncRoutes::relay(net::ResponseWriter& w, net::Request& r) {
  auto f = ls_ == nullptr ? nullptr : resolvePageURL(sessions_, r, r.header.Get("Page-URL"));
  if (!f) {
    writeError(w, 404, "unknown page");
    return;
  }
  auto body = r.ReadBody(kMaxRelayBytes);
  if (!body.ok()) {
    writeError(w, body.error().is(util::ErrorKind::TooLarge) ? 413 : 500,
               body.error().is(util::ErrorKind::TooLarge) ? "body too large (max 12MB)" : "read error");
    return;
  }
  auto relay = parseRelayBody(*body);
  if (!relay.ok()) {
    writeError(w, 400, relay.error().message());
    return;
  }
  ls_->coord().relay(f, livesync::encodedHTML{relay->htmlJSON}, relay->sender, relay->identity);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write("{\"ok\":true}");
}

}  // namespace pageloom::server
