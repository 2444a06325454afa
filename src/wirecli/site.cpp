/*
 * Finds the local site that serves a file and exchanges frames with it over HTTP on 127.0.0.1.
 * wireResolveCandidates lists the ports, wireTry runs one request against them in turn, and that
 * request is a wirePost or a wireSubscribe, which both fill a wireAnswer from the client's head
 * and data callbacks. The head must be recorded before the data, since a subscription decides by
 * its success flag whether bytes go to the event reader or into the stored body. wireStream joins
 * these in a reconnect loop that carries the last event id from one connection to the next.
 */
#include "wirecli/site.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <simdjson.h>

#include "net/event_stream.h"
#include "net/http.h"
#include "session/path_rules.h"
#include "util/fs.h"

namespace pageloom::wirecli {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wire::wireEnvelope;

namespace {

constexpr size_t kMaxAnswerBody = 64 * 1024;
constexpr auto kHeadTimeout = 5s;
constexpr auto kPostTimeout = 10s;
constexpr auto kIdle = 90s;

// wireReport picks the exit code by comparing an error's message with these texts, so a message
// that is wrapped or extended on its way there would end as kExitNotRunning.
const char* const kErrRecovery = "this address is held by Page Loom's recovery page, so nothing is open here";
const char* const kErrNoSite = "no Page Loom site is serving this file; open it first";
const char* const kErrNotRunning = "Page Loom is not running, or has never served this file's folder";

enum class answerClass { Success, Refusal, Recovery, NoSite, NotOurs };

// The content type splits a 404: text/html means Recovery, anything else NoSite. A 302 is NotOurs,
// while a 409 or 500 is a Refusal. The type is searched for as a substring, so "text/event-stream;
// charset=utf-8" still matches "text/event-stream".
answerClass classify(long status, const std::string& contentType, std::string_view expected) {
  if (status == 404) {
    return contentType.find("text/html") != std::string::npos ? answerClass::Recovery : answerClass::NoSite;
  }
  if (status >= 300 && status <= 399) return answerClass::NotOurs;
  if (status == 200) {
    return contentType.find(expected) != std::string::npos ? answerClass::Success : answerClass::NotOurs;
  }
  return answerClass::Refusal;
}

// Header names compare without regard to ASCII case and the first match wins. A missing header
// gives "", which classify reads as NoSite on a 404 and as NotOurs on a 200 with a type expected.
std::string headerOf(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (net::equalFoldASCII(k, name)) return v;
  }
  return "";
}

// The options every request to a site shares.
net::ClientOptions siteOptions(std::function<bool()> cancelled, std::vector<int> wakeFds,
                               std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.headTimeout = kHeadTimeout;
  o.timeout = timeout;
  o.cancelled = std::move(cancelled);
  o.wakeFds = std::move(wakeFds);
  return o;
}

// Takes the answer's status and type; a success is a 200 of the `expected` type.
void recordHead(wireAnswer& ans, long status, const std::vector<std::pair<std::string, std::string>>& headers,
                std::string_view expected) {
  ans.status = status;
  ans.contentType = headerOf(headers, "Content-Type");
  ans.success = classify(status, ans.contentType, expected) == answerClass::Success;
}

// Keeps the answer's body up to its limit; false once it is reached.
bool recordBody(wireAnswer& ans, std::string_view bytes) {
  // The inner min keeps the unsigned subtraction from wrapping. With 65000 bytes held and 1000
  // arriving, 65536 - 65000 = 536 are kept, and the full body then gives false.
  ans.body.append(bytes.substr(0, kMaxAnswerBody - std::min(kMaxAnswerBody, ans.body.size())));
  return ans.body.size() < kMaxAnswerBody;
}

std::string escapeQuery(std::string_view s) {
  std::string out;
  // The unsigned type matters: a negative char would be outside isalnum's domain and would not
  // format as two hex digits. "/a b" becomes "%2Fa+b", and a UTF-8 character is escaped byte by
  // byte.
  for (const unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

util::Result<wireAnswer> wireSubscribe(const wireCandidate& c, const std::string& file, bool handler,
                                       const std::string& lastID, std::function<bool()> cancelled,
                                       std::vector<int> wakeFds, const std::function<void()>& attached,
                                       net::EventStreamReader* reader, std::atomic<int64_t>* lastData,
                                       std::chrono::milliseconds timeout) {
  std::string url = fmt::format("http://127.0.0.1:{}/_/wire/subscribe?file={}", c.port, escapeQuery(file));
  if (handler) url += "&role=handler";
  net::ClientOptions o = siteOptions(std::move(cancelled), std::move(wakeFds), timeout);
  o.headers.emplace_back("Accept", "text/event-stream");
  if (!lastID.empty()) o.headers.emplace_back("Last-Event-ID", lastID);
  wireAnswer ans;
  o.onHead = [&](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    recordHead(ans, status, headers, "text/event-stream");
    if (ans.success && attached) attached();
    // False ends the request at the head of an accepted stream that has no reader. The data
    // callback uses `reader` without a null check and relies on this; a refusal goes on, so that
    // its body is recorded.
    return !(ans.success && reader == nullptr);
  };
  o.onData = [&](std::string_view bytes) {
    if (!ans.success) return recordBody(ans, bytes);
    // Stored as the clock's raw tick count, which wireStream turns back into a time point. Any
    // arriving bytes count as activity, even if they complete no event.
    if (lastData != nullptr) lastData->store(Clock::now().time_since_epoch().count());
    return reader->feed(bytes);
  };
  auto r = net::Fetch(url, o);
  // A stream that ended, for whatever reason, after it was attached is an
  // answer; before the head arrived nothing answered.
  if (!r.ok() && ans.status == 0) return r.error();
  return ans;
}

int wireExitCode(long status) {
  if (status == 404) return kExitNoSite;
  if (status == 409) return kExitHandlerTaken;
  return kExitRefused;
}

std::vector<wireCandidate> wireResolveCandidates(const wireEnv& env, const std::string& file, int port) {
  // A given port rules out the remembered ones: config.json is not even read, so a wrong --port
  // has no fallback.
  if (port > 0) return {wireCandidate{"--port", port, true}};
  std::vector<wireCandidate> ancestors, others;
  auto bytes = util::readFile(env.configPath);
  if (!bytes.ok()) return {};
  simdjson::dom::parser parser;
  // simdjson reads beyond the end of its input, hence the padded copy. `root` and `ports` refer to
  // memory the parser owns, so it has to outlive the loop below.
  const simdjson::padded_string padded(*bytes);
  simdjson::dom::element root;
  simdjson::dom::object ports;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS || !root.is_object()) return {};
  if (root["sitePorts"].get_object().get(ports) != simdjson::SUCCESS) return {};
  const std::string folder = util::dirName(file);
  for (auto field : ports) {
    int64_t p = 0;
    // The range is checked while the value is still 64 bits wide, before the cast to int; a bad
    // entry is skipped without losing the others.
    if (field.value.get_int64().get(p) != simdjson::SUCCESS || p < 1 || p > 65535) continue;
    wireCandidate c{std::string(field.key), static_cast<int>(p), false};
    c.ancestor = session::EqualOrUnder(folder, c.anchor);
    (c.ancestor ? ancestors : others).push_back(std::move(c));
  }
  // Shorter anchors come first, so for a file in /w/site/a the anchor /w is tried before /w/site.
  // Falling back to the text keeps the order fixed whatever the order in config.json.
  std::sort(ancestors.begin(), ancestors.end(), [](const wireCandidate& a, const wireCandidate& b) {
    return a.anchor.size() != b.anchor.size() ? a.anchor.size() < b.anchor.size() : a.anchor < b.anchor;
  });
  std::sort(others.begin(), others.end(),
            [](const wireCandidate& a, const wireCandidate& b) { return a.anchor < b.anchor; });
  ancestors.insert(ancestors.end(), others.begin(), others.end());
  return ancestors;
}

util::Result<wireTried> wireTry(const std::vector<wireCandidate>& cands, const wireAttempt& attempt,
                                const Cancel* ctx) {
  std::optional<wireTried> refusal;
  bool ancestorRecovery = false, noSite = false, any404 = false;
  for (const auto& c : cands) {
    // Leaves the loop with what was gathered so far. If that is nothing, the result reads as
    // kErrNotRunning, so a caller that can be cancelled must check for that first, as wireStream
    // does.
    if (ctx != nullptr && ctx->cancelled()) break;
    auto ans = attempt(c);
    if (!ans.ok()) continue;
    // The attempt has already judged the type it expected, which is unknown here. A 200 without
    // success must be sorted out before classify is called, because searching for "" matches any
    // type and would turn it into a Success.
    const answerClass cls = ans->success         ? answerClass::Success
                            : ans->status == 200 ? answerClass::NotOurs
                                                 : classify(ans->status, ans->contentType, "");
    switch (cls) {
      case answerClass::Success:
        return wireTried{c, std::move(*ans)};
      case answerClass::Refusal:
        // Only the first refusal is kept, and the search goes on because a later candidate may
        // still succeed.
        if (!refusal) refusal = wireTried{c, std::move(*ans)};
        break;
      case answerClass::Recovery:
        any404 = true;
        ancestorRecovery = ancestorRecovery || c.ancestor;
        break;
      case answerClass::NoSite:
        any404 = true;
        noSite = true;
        break;
      case answerClass::NotOurs:
        break;
    }
  }
  if (refusal) return std::move(*refusal);
  // A recovery page on an ancestor's port outranks a NoSite answer from elsewhere; one on an
  // unrelated port counts only if no candidate said NoSite. Without any 404, be it failed
  // connections or foreign answers, the verdict is kErrNotRunning.
  if (ancestorRecovery) return util::Error(kErrRecovery);
  if (noSite) return util::Error(kErrNoSite, util::ErrorKind::NotFound);
  if (!any404) return util::Error(kErrNotRunning);
  return util::Error(kErrRecovery);
}

int wireReport(const wireEnv& env, const std::string& file, const util::Error& e) {
  writeText(env.err, fmt::format("pageloom wire: {} ({})\n", e.message(), file));
  if (e.message() == kErrNoSite) return kExitNoSite;
  if (e.message() == kErrRecovery) return kExitRecovery;
  writeText(env.err, "pageloom wire: if the page is open, its port is in the browser's address bar; pass it with --port\n");
  return kExitNotRunning;
}

util::Result<wireAnswer> wirePost(const wireCandidate& c, const std::string& frame, std::function<bool()> cancelled,
                                  net::Client* client, std::vector<int> wakeFds) {
  net::ClientOptions o = siteOptions(std::move(cancelled), std::move(wakeFds), kPostTimeout);
  o.method = "POST";
  o.body = frame;
  o.headers.emplace_back("Content-Type", "application/json");
  wireAnswer ans;
  o.onHead = [&](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    recordHead(ans, status, headers, "application/json");
    return true;
  };
  o.onData = [&](std::string_view bytes) { return recordBody(ans, bytes); };
  const std::string url = fmt::format("http://127.0.0.1:{}/_/wire/send", c.port);
  auto r = client != nullptr ? client->Fetch(url, o) : net::Fetch(url, o);
  // Once a status has arrived, a later failure still yields an answer, so a transfer that breaks
  // off in the body keeps its status and type.
  if (!r.ok() && ans.status == 0) return r.error();
  return ans;
}

int wireStream(const wireEnv& env, const std::string& file, int port, bool handler, const wireFrameFunc& onFrame) {
  const std::string role = handler ? "handler" : "observer";
  std::string lastID;
  bool attached = false;
  auto delay = 250ms;
  for (;;) {
    std::atomic<int64_t> lastData{Clock::now().time_since_epoch().count()};
    const auto cancelled = [&] {
      if (env.ctx != nullptr && env.ctx->cancelled()) return true;
      // Silence longer than kIdle looks like a cancellation to the client, which ends a dead
      // connection. `stopping` below asks env.ctx alone, so this case reconnects instead of
      // exiting.
      return Clock::now() - Clock::time_point(Clock::duration(lastData.load())) > kIdle;
    };
    net::EventStreamReader reader([&](const std::string&, const std::string& raw) {
      auto f = wire::decodeFrame(raw);
      if (f.ok()) onFrame(raw, *f);
      return f.ok();
    });
    // Resolved anew in each round, so a port that changed in config.json is picked up on
    // reconnecting.
    const auto cands = wireResolveCandidates(env, file, port);
    const auto attempt = [&](const wireCandidate& c) {
      // Restarts the idle clock for each candidate, so time spent on earlier ones is not held
      // against it.
      lastData.store(Clock::now().time_since_epoch().count());
      return wireSubscribe(
          c, file, handler, lastID, cancelled, env.ctx != nullptr ? env.ctx->fds() : std::vector<int>(),
          [&] {
            writeText(env.err, fmt::format("[wire] attached as {} to http://127.0.0.1:{} ({})\n", role, c.port, file));
          },
          &reader, &lastData);
    };
    auto tried = wireTry(cands, attempt, env.ctx);
    // The reader is new in each round. A connection that dropped before its first event id must
    // not wipe the resume point of an earlier one.
    if (!reader.lastID().empty()) lastID = reader.lastID();
    const bool stopping = env.ctx != nullptr && env.ctx->cancelled();
    if (!tried.ok()) {
      if (stopping) return kExitOK;
      // Until one stream has been accepted, a failure ends the command with an exit code; after
      // that, failures are only logged and retried.
      if (!attached) return wireReport(env, file, tried.error());
      writeText(env.err, fmt::format("[wire] {}; retrying\n", tried.error().message()));
    } else if (tried->answer.success) {
      if (stopping) return kExitOK;
      writeText(env.err, "[wire] stream closed; reconnecting\n");
      attached = true;
      delay = 250ms;
    } else {
      const std::string text(net::statusText(static_cast<int>(tried->answer.status)));
      if (!attached) {
        writeText(env.err, fmt::format("pageloom wire: {} refused the {} subscription: {}\n", tried->candidate.anchor,
                                       role, text));
        return wireExitCode(tried->answer.status);
      }
      writeText(env.err, fmt::format("[wire] {} refused the {} subscription: {}; retrying\n", tried->candidate.anchor,
                                     role, text));
    }
    // A cancelled sleep returns true and ends the loop; the comma expression gives the plain sleep
    // the value false. After a stream closes, the waits run 250 ms, 500 ms, 1 s, 2 s, 4 s, then 5
    // s each until the next success.
    if (env.ctx != nullptr ? env.ctx->sleepFor(delay) : (std::this_thread::sleep_for(delay), false)) return kExitOK;
    delay = std::min<std::chrono::milliseconds>(delay * 2, 5s);
  }
}

}  // namespace pageloom::wirecli
