// Live sync over HTTP: the event stream a tab keeps open for its file, and
// the relay through which a tab sends its unsaved HTML to the other tabs.
#include <charconv>

#include <simdjson.h>

#include "htmlutil/markers.h"
#include "server/responses.h"
#include "server/security.h"
#include "server/server.h"
#include "util/fs.h"
#include "util/strings.h"

namespace pageloom::server {
namespace {

constexpr size_t kMaxRelayBytes = 12582912;  // 12 MiB
constexpr size_t kMaxSenderBytes = 128;
constexpr size_t kMaxResumeID = 128;
constexpr auto kKeepAlive = std::chrono::seconds(25);
constexpr auto kFrameWriteTimeout = std::chrono::seconds(2);
constexpr std::string_view kKeepAliveComment = ": keepalive\n\n";

bool validResumeID(std::string_view id) {
  if (id.empty() || id.size() > kMaxResumeID) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// A resume position: a decimal 64-bit integer with white space around it;
// anything else, or a negative value, is 0.
int64_t parseResumePosition(std::string_view text) {
  const std::string_view t = util::trimSpace(text);
  int64_t v = 0;
  const char* begin = t.data();
  if (!t.empty() && t[0] == '+') ++begin;
  const auto [end, ec] = std::from_chars(begin, t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v < 0) return 0;
  return v;
}

struct parsedURL {
  std::string scheme;
  std::string host;  // with its port, without user information
  std::string path;  // percent-decoded
};

// The parts of an absolute URL that live sync looks at; nullopt when it is
// not one (or a percent escape is malformed).
std::optional<parsedURL> parseAbsoluteURL(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  parsedURL out;
  out.scheme = util::toLower(url.substr(0, colon));
  for (const char c : out.scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!util::startsWith(rest, "//")) return std::nullopt;
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.host = std::string(authority);
  auto path = net::unescape(slash == std::string_view::npos ? std::string_view() : rest.substr(slash), false);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

}  // namespace

std::shared_ptr<session::File> Server::resolvePageURL(const net::Request& r, const std::string& pageURL) const {
  if (pageURL.empty()) return nullptr;
  auto u = parseAbsoluteURL(pageURL);
  if (!u || u->scheme != "http" || u->host != r.host) return nullptr;
  std::string rel = u->path;
  if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  rel = extractFilePath(rel);
  if (rel.empty()) rel = "index.html";
  auto abs = ValidatePath(rel, sessions_->HomeDir());
  if (!abs.ok()) return nullptr;
  auto resolved = util::resolveSymlinks(*abs);
  if (!resolved.ok()) return nullptr;
  return sessions_->LookupByPath(util::cleanPath(*resolved));
}

void Server::broadcastDiskHTML(const std::shared_ptr<session::File>& f, std::string_view content) {
  if (ls_ == nullptr) return;
  ls_->coord().broadcastSaved(f, htmlutil::StripToken(content), "file-system");
}

void Server::announceServerWrite(const std::shared_ptr<session::File>& f, std::string_view content) {
  if (ls_ == nullptr) return;
  ls_->hub().acceptServerReplacement(f->AbsPath);
  broadcastDiskHTML(f, content);
}

void Server::handleLiveSyncStream(net::ResponseWriter& w, net::Request& r) {
  auto f = ls_ == nullptr ? nullptr : resolvePageURL(r, r.QueryValue("page-url"));
  if (!f) {
    net::Error(w, "Not Found", 404);
    return;
  }
  const std::string lane(r.QueryValue("lane") == livesync::kLaneSaved ? livesync::kLaneSaved : livesync::kLaneLive);
  std::string resumeID = r.QueryValue("resume-id");
  if (!validResumeID(resumeID)) {
    resumeID.clear();
    if (logger_ != nullptr) {
      logger_->Printf("live-sync stream for {} has no resume-id; Last-Event-ID recovery only", f->RelPath);
    }
  }
  // The stream outlives the server's general write time-out; each frame
  // gets its own deadline instead.
  w.SetWriteDeadline(std::nullopt);
  std::string last = r.header.Get("Last-Event-ID");
  if (last.empty()) last = r.QueryValue("lastEventId");
  auto sub = std::make_shared<livesync::subscriber>(f->AbsPath, lane, parseResumePosition(last), resumeID);
  if (!sub->wake().valid()) {
    if (logger_ != nullptr) logger_->Printf("live-sync: cannot open stream for {}: out of descriptors", f->RelPath);
    net::Error(w, "Service Unavailable", 503);
    return;
  }
  livesync::streamCoordinator& coord = ls_->coord();
  livesync::hub::Attached attached;
  {
    std::lock_guard lock(f->writeMutex());
    attached = coord.add(sub, f);
  }
  struct detach {
    livesync::streamCoordinator& coord;
    const std::shared_ptr<livesync::subscriber>& sub;
    const std::shared_ptr<session::File>& f;
    ~detach() { coord.remove(sub, f); }
  } detachOnExit{coord, sub, f};

  net::Headers& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-store");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  if (!w.Flush()) {
    if (logger_ != nullptr) logger_->Printf("live-sync: cannot flush stream: {}", "connection lost");
    return;
  }
  const auto writeSSE = [&w](std::string_view bytes) {
    w.SetWriteDeadline(net::Clock::now() + kFrameWriteTimeout);
    return w.Write(bytes) && w.Flush();
  };
  if (!writeSSE(livesync::cursorFrame(attached.position, attached.resync))) return;
  for (const auto& frame : attached.replay) {
    if (!writeSSE(*frame)) return;
  }
  attached.replay.clear();

  auto nextKeepAlive = net::Clock::now() + kKeepAlive;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextKeepAlive - net::Clock::now());
    switch (r.WaitDoneOr(sub->wake().fd(), std::max(left, std::chrono::milliseconds(0)))) {
      case net::Request::Wake::Done:
        return;
      case net::Request::Wake::TimedOut:
        if (!writeSSE(kKeepAliveComment)) return;
        nextKeepAlive += kKeepAlive;
        break;
      case net::Request::Wake::Ready:
        sub->wake().Drain();
        if (sub->stopped()) return;
        while (auto frame = sub->next()) {
          if (!writeSSE(*frame)) return;
        }
        break;
    }
  }
}

void Server::handleLiveSyncSave(net::ResponseWriter& w, net::Request& r) {
  auto f = ls_ == nullptr ? nullptr : resolvePageURL(r, r.header.Get("Page-URL"));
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
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(*body);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS || !(root.is_object() || root.is_null())) {
    writeError(w, 400, "invalid json body");
    return;
  }
  // Member names match without regard to case, the last one winning, as
  // pages written against other servers expect.
  std::string_view html, sender;
  std::optional<simdjson::dom::element> identityMap;
  simdjson::dom::object obj;
  if (root.get_object().get(obj) == simdjson::SUCCESS) {
    for (auto field : obj) {
      std::string_view* target = nullptr;
      if (util::equalFold(field.key, "html")) {
        target = &html;
      } else if (util::equalFold(field.key, "sender")) {
        target = &sender;
      } else if (util::equalFold(field.key, "identityMap")) {
        identityMap = field.value;
        continue;
      } else {
        continue;
      }
      if (field.value.is_null()) continue;
      if (field.value.get_string().get(*target) != simdjson::SUCCESS) {
        writeError(w, 400, "invalid json body");
        return;
      }
    }
  }
  if (html.empty()) {
    writeError(w, 400, "missing html");
    return;
  }
  if (sender.empty() || sender.size() > kMaxSenderBytes) {
    writeError(w, 400, "invalid sender");
    return;
  }
  std::string identity;
  if (identityMap) {
    if (!identityMap->is_object()) {
      writeError(w, 400, "identityMap must be an object");
      return;
    }
    identity = simdjson::to_string(*identityMap);
  }
  ls_->coord().relay(f, html, sender, identity);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write("{\"ok\":true}");
}

}  // namespace pageloom::server
