// Talking to the site that serves a file: where it may listen (--port, else
// config.json's remembered ports), trying those places in order, posting a
// frame and staying subscribed to the file's frames. Shared by every
// `pageloom wire` command; touches nothing but config.json and 127.0.0.1.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/event_stream.h"
#include "net/http_client.h"
#include "util/error.h"
#include "wire/frame.h"
#include "wirecli/env.h"

namespace pageloom::wirecli {

struct wireCandidate {
  std::string anchor;  // a remembered folder, or "--port"
  int port = 0;
  bool ancestor = false;
};

// Where the file's site may listen: --port alone, else config.json's
// remembered ports, the file's folder and its ancestors first.
std::vector<wireCandidate> wireResolveCandidates(const wireEnv& env, const std::string& file, int port);

// One answer of a site.
struct wireAnswer {
  long status = 0;
  std::string contentType;
  std::string body;     // up to 64 KiB (empty for a stream that was read)
  bool success = false; // 200 with the expected type
};
// One request to one candidate; an error when nothing answered.
using wireAttempt = std::function<util::Result<wireAnswer>(const wireCandidate&)>;
struct wireTried {
  wireCandidate candidate;
  wireAnswer answer;
};
// Tries the candidates in order: the first success, else the first refusal,
// else the error that says why nothing answered.
util::Result<wireTried> wireTry(const std::vector<wireCandidate>& cands, const wireAttempt& attempt,
                                const Cancel* ctx);
// Reports a failed search on standard error; returns its exit code.
int wireReport(const wireEnv& env, const std::string& file, const util::Error& e);
// The exit code for a site's refusal (404: no site, 409: handler taken).
int wireExitCode(long status);

// POSTs the frame to the candidate's send endpoint (10 s limit), on
// `client`'s kept-alive connection when given. `wakeFds` turn readable when
// `cancelled` may have become true.
util::Result<wireAnswer> wirePost(const wireCandidate& c, const std::string& frame,
                                  std::function<bool()> cancelled, net::Client* client = nullptr,
                                  std::vector<int> wakeFds = {});

// Subscribes to the file's frames at one candidate (in the handler slot with
// `handler`), resuming after `lastID`. When the site accepts, the stream is
// read to its end inside this call: `attached` runs first, then its bytes go
// to `reader` and `lastData` takes the steady clock's time of each arrival;
// without a reader the head alone is the answer. `timeout` bounds the whole
// request (0: no bound).
util::Result<wireAnswer> wireSubscribe(const wireCandidate& c, const std::string& file, bool handler,
                                       const std::string& lastID, std::function<bool()> cancelled,
                                       std::vector<int> wakeFds, const std::function<void()>& attached,
                                       net::EventStreamReader* reader, std::atomic<int64_t>* lastData,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// Stays subscribed to the file, reconnecting with the last event id, and
// hands every frame (raw JSON, decoded) to `onFrame`. Returns the exit code.
using wireFrameFunc = std::function<void(const std::string& raw, const wire::wireEnvelope& frame)>;
int wireStream(const wireEnv& env, const std::string& file, int port, bool handler, const wireFrameFunc& onFrame);

}  // namespace pageloom::wirecli
