/*
 * Leads two kinds of request to the trust dialog. A user's navigation to a .pageloom file gets the
 * page with a banner whose nonce stands for the file's path, kept here in memory; the button posts
 * the nonce back, and it must be redeemed before the path goes to the TrustRequest hook. A
 * registered page asks with its token instead. Both run the hook inside runPrompt and record a
 * refusal as the file's folder, each in its own list under openMu_.
 */
#include <unistd.h>

#include <fmt/format.h>
#include <simdjson.h>

#include "htmlutil/markers.h"
#include "server/responses.h"
#include "server/open_trust.h"
#include "server/page_lookup.h"
#include "util/durable.h"
#include "session/path_rules.h"
#include "util/base64.h"
#include "util/fs.h"
#include "util/json_writer.h"
#include "util/random.h"
#include "util/strings.h"

namespace pageloom::server {
namespace {

constexpr size_t kMaxOpenNonces = 512;
constexpr auto kNonceLifetime = std::chrono::minutes(10);
constexpr size_t kMaxOpenRequestBody = 4096;

void writeOpenRefused(net::ResponseWriter& w, const std::string& reason) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(403);
  util::JsonWriter j;
  j.beginObject().key("ok").boolean(false).key("error").string(reason).endObject();
  w.Write(j.take());
}

void writeTrustRefused(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(403);
  w.Write("{\"ok\":false,\"error\":\"denied\"}");
}

util::Result<std::string> generateNonce() {
  auto bytes = util::randomBytes(32);
  if (!bytes.ok()) return util::Error::wrap("cannot generate nonce", std::move(bytes).error());
  return util::base64URLEncode(*bytes);
}

}  // namespace

// The nonce is pasted unescaped into a single-quoted script string within a double-quoted
// attribute. That works for base64url text, which has no quotes, backslashes or ampersands; other
// input would need escaping first. The script's own ampersands are written as entities, which the
// HTML parser decodes before the script runs.
std::string bannerBlock(const std::string& nonce) {
  // Inline styles and handlers only: the page around it stays untouched.
  return htmlutil::WrapBanner(
      "<div style=\"position:fixed;left:0;right:0;bottom:0;z-index:2147483647;display:flex;align-items:center;"
      "gap:12px;padding:10px 16px;background:#1c1c1e;color:#f2f2f7;"
      "font:13px -apple-system,BlinkMacSystemFont,'Segoe UI',system-ui,sans-serif;"
      "box-shadow:0 -2px 12px rgba(0,0,0,0.35);box-sizing:border-box\">"
      "<span style=\"flex:1\">Read-only view. This file was opened from a link.</span>"
      "<button type=\"button\" style=\"background:#0a84ff;color:#fff;border:0;border-radius:6px;padding:6px 12px;"
      "font:inherit;cursor:pointer\" onclick=\"var b=this,t=b.parentNode.firstChild;b.disabled=true;"
      "fetch('/_/open-request',{method:'POST',headers:{'Content-Type':'application/json'},"
      "body:JSON.stringify({nonce:'" + nonce + "'})}).then(function(r){return r.json();}).then(function(d){"
      "if(d&amp;&amp;d.ok&amp;&amp;d.url){window.location.href=d.url;return;}"
      "t.textContent=d&amp;&amp;d.error==='expired'?'This offer expired. Reload the page to ask again.':'Not trusted.';"
      "b.remove();}).catch(function(){b.disabled=false;});\">Trust this folder</button>"
      "<button type=\"button\" style=\"background:#3a3a3c;color:#f2f2f7;border:0;border-radius:6px;padding:6px 12px;"
      "font:inherit;cursor:pointer\" onclick=\"this.parentNode.remove();\">Dismiss</button>"
      "</div>");
}

OpenTrust::OpenTrust(session::Manager& sessions, const Hooks& hooks, broker& prompts, logging::Logger& log)
    : sessions_(sessions), hooks_(hooks), prompts_(prompts), log_(log) {}

bool OpenTrust::offerTrust(net::ResponseWriter& w, const net::Request& r, int fd, const std::string& realPath) {
  if (!shouldOfferOpen(r, realPath)) return false;
  serveReadOnlyWithBanner(w, fd, realPath);
  return true;
}

// Takes openMu_ itself, so a caller must not hold it: one thread cannot lock a std::mutex twice.
// The list comes by reference and is read only once the lock is taken.
bool OpenTrust::deniedCovers(const std::vector<std::string>& list, const std::string& path) {
  std::lock_guard lock(openMu_);
  for (const auto& folder : list) {
    if (session::EqualOrUnder(path, folder)) return true;
  }
  return false;
}

bool OpenTrust::shouldOfferOpen(const net::Request& r, const std::string& realPath) {
  if (!hooks_.TrustRequest || r.method != "GET") return false;
  const std::string name = util::baseName(realPath);
  const size_t dot = name.rfind('.');
  // The last extension decides, in any letter case: Notes.PAGELOOM qualifies, notes.pageloom.bak
  // does not.
  if (dot == std::string::npos || util::toLower(name.substr(dot)) != ".pageloom") return false;
  // Browsers send ?1 only for a navigation the user set off, so script fetches and clients without
  // these headers get no offer.
  if (r.header.Get("Sec-Fetch-Dest") != "document" || r.header.Get("Sec-Fetch-User") != "?1") return false;
  return !deniedCovers(openDenied_, realPath);
}

util::Result<std::string> OpenTrust::mintOpenNonce(const std::string& realPath) {
  ASSIGN_OR_RETURN(std::string nonce, generateNonce());
  std::lock_guard lock(openMu_);
  const auto now = std::chrono::steady_clock::now();
  // Offers that are never redeemed are swept only here, and before the count, so that stale ones
  // do not use up the cap.
  std::erase_if(openNonces_, [&](const auto& e) { return e.second.expires < now; });
  if (openNonces_.size() >= kMaxOpenNonces) return util::Error("open-nonce cap reached");
  openNonces_[nonce] = openNonce{realPath, now + kNonceLifetime};
  return nonce;
}

std::optional<std::string> OpenTrust::redeemOpenNonce(const std::string& nonce) {
  std::lock_guard lock(openMu_);
  const auto it = openNonces_.find(nonce);
  if (it == openNonces_.end()) return std::nullopt;
  const openNonce entry = it->second;
  // Erased before the expiry test and under the same lock, so of two posts with one nonce only the
  // first gets the path, and an expired nonce is spent as well. The entry was copied because
  // erasing destroys it.
  openNonces_.erase(it);
  if (entry.expires < std::chrono::steady_clock::now()) return std::nullopt;
  return entry.realPath;
}

void OpenTrust::serveReadOnlyWithBanner(net::ResponseWriter& w, int fd, const std::string& realPath) {
  auto read = util::ReadAll(fd, realPath);
  if (!read.ok()) {
    net::Error(w, "Not Found", 404);
    return;
  }
  std::string content = std::move(*read);
  // A failed mint, from the random source or the cap of 512, costs only the banner: the file is
  // still served with 200.
  auto nonce = mintOpenNonce(realPath);
  if (!nonce.ok()) {
    log_.Printf("No open banner for {}: {}", realPath, nonce.error().message());
  } else {
    content = htmlutil::InjectBanner(content, bannerBlock(*nonce));
  }
  // Each banner carries its own nonce; a cached copy could offer one that is spent already.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(content);
}

void OpenTrust::handleOpenRequest(net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadBody(kMaxOpenRequestBody);
  if (!body.ok()) {
    writeOpenRefused(w, "denied");
    return;
  }
  std::string nonce;
  {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(*body);
    simdjson::dom::object obj;
    bool valid = parser.parse(padded).get_object().get(obj) == simdjson::SUCCESS;
    if (valid) {
      for (auto field : obj) {
        // The last non-null match wins: {"nonce":"a","NONCE":"b"} yields b. A match that is not a
        // string makes the whole body invalid.
        if (!util::equalFold(field.key, "nonce") || field.value.is_null()) continue;
        std::string_view s;
        if (field.value.get_string().get(s) != simdjson::SUCCESS) {
          valid = false;
          break;
        }
        // Copied out, because the view points into memory the parser owns, which goes away with
        // this block.
        nonce.assign(s);
      }
    }
    if (!valid || nonce.empty()) {
      writeError(w, 400, "missing nonce");
      return;
    }
  }
  const auto realPath = redeemOpenNonce(nonce);
  if (!realPath) {
    writeOpenRefused(w, "expired");
    return;
  }
  // Asked again because the folder may have been refused after the banner was served. The nonce is
  // spent by now in either case.
  if (deniedCovers(openDenied_, *realPath) || !hooks_.TrustRequest) {
    writeOpenRefused(w, "denied");
    return;
  }
  std::pair<std::string, bool> outcome{"", false};
  // The callback writes to locals by reference, so it has to finish before runPrompt returns. A
  // refusal of /a/b/x.pageloom stores /a/b.
  const bool ran = prompts_.runPrompt([&] {
    outcome = hooks_.TrustRequest(*realPath, false);
    if (!outcome.second) {
      std::lock_guard lock(openMu_);
      openDenied_.push_back(util::dirName(*realPath));
    }
  });
  if (!ran) {
    writeOpenRefused(w, "denied");
    return;
  }
  if (outcome.second) {
    log_.Printf("Trust request from the banner approved for {}", *realPath);
    noStoreJSON(w);
    w.WriteHeader(200);
    util::JsonWriter j;
    j.beginObject().key("ok").boolean(true).key("url").string(outcome.first).endObject();
    w.Write(j.take());
    return;
  }
  log_.Printf("Trust request from the banner denied for {}; directory suppressed for this session", *realPath);
  writeOpenRefused(w, "denied");
}

void OpenTrust::handleTrustRequest(net::ResponseWriter& w, net::Request& r) {
  auto f = lookupToken(w, r, sessions_);
  if (!f) return;
  if (!hooks_.TrustRequest) {
    writeTrustRefused(w);
    return;
  }
  const auto approved = [&] {
    noStoreJSON(w);
    w.WriteHeader(200);
    w.Write("{\"ok\":true}");
  };
  if (hooks_.TrustedLive && hooks_.TrustedLive(f->AbsPath)) {
    approved();
    return;
  }
  // Via is a set of bits: a file that lacks ViaOpen is refused here before any dialog, whatever
  // other bits it has.
  if ((sessions_.Via(f->AbsPath) & session::ViaOpen) == 0) {
    log_.Printf("Trust request refused for {}: the user never opened this file", f->RelPath);
    writeTrustRefused(w);
    return;
  }
  if (deniedCovers(trustDenied_, f->AbsPath)) {
    writeTrustRefused(w);
    return;
  }
  // Tells a callback that left early from a user who said no: both leave ok false, but only the
  // second is logged and recorded.
  bool asked = false;
  bool ok = false;
  const bool ran = prompts_.runPrompt([&] {
    if (deniedCovers(trustDenied_, f->AbsPath)) return;  // refused while this one waited its turn
    asked = true;
    ok = hooks_.TrustRequest(f->AbsPath, true).second;
    if (!ok) {
      // Recorded before the next dialog may start, so a request that waited
      // for this one sees the refusal.
      std::lock_guard lock(openMu_);
      trustDenied_.push_back(util::dirName(f->AbsPath));
    }
  });
  if (!ran || !asked) {
    writeTrustRefused(w);
    return;
  }
  if (ok) {
    approved();
    return;
  }
  log_.Printf("Trust request denied for {}; folder suppressed for this session", f->RelPath);
  writeTrustRefused(w);
}

}  // namespace pageloom::server
