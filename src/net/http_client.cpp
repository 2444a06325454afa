/*
 * Runs blocking HTTP transfers over libcurl, either on a handle made for one call or on one a
 * Client keeps between calls. perform() sets up the handle and a Transfer on its stack, which the
 * callbacks fill while run() drives the transfer. A callback can only tell libcurl to stop, so it
 * leaves its reason in a Transfer flag, and perform() reads that flag together with the result
 * code to choose between a response and an error.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "net/http.h"
#include "util/strings.h"

namespace pageloom::net {
namespace {

// State of one transfer, shared by the callbacks through their user pointer. It borrows the
// options and the response, so both must outlive the run.
struct Transfer {
  const ClientOptions* opts;
  ClientResponse* resp;
  CURL* curl = nullptr;
  bool tooLarge = false;
  bool stopped = false;
  bool headSeen = false;
  bool headTimedOut = false;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->opts->onData) {
    // With onData set, the bytes go to it alone: the response body stays empty and maxBodyBytes is
    // not applied.
    if (!t->opts->onData(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  if (t->resp->body.size() + len > t->opts->maxBodyBytes) {
    t->tooLarge = true;
    // Returning fewer bytes than were given makes libcurl fail with CURLE_WRITE_ERROR. A body of
    // exactly maxBodyBytes still passes.
    return 0;
  }
  t->resp->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (util::startsWith(line, "HTTP/")) t->resp->headers.clear();  // a new response (after a redirect)
  // The blank line ends a head, by which time its fields have all been collected for onHead.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Interim 1xx heads do not count, so headTimeout keeps running through them. A redirect's head
    // does count and reaches onHead too.
    if (status >= 200) {
      t->headSeen = true;
      if (t->opts->onHead && !t->opts->onHead(status, t->resp->headers)) {
        t->stopped = true;
        return 0;
      }
    }
  }
  // Split at the first colon only, so a value such as "a:80" stays whole; the status line normally
  // has none and adds no field.
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers.emplace_back(std::string(util::trimSpace(line.substr(0, colon))),
                                  std::string(util::trimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // The clock starts when the Transfer is made, so name lookup and connecting count too; a
  // headTimeout of zero or less turns the check off.
  if (!t->headSeen && t->opts->headTimeout.count() > 0 &&
      std::chrono::steady_clock::now() - t->start > t->opts->headTimeout) {
    t->headTimedOut = true;
    return 1;
  }
  return t->opts->cancelled && t->opts->cancelled() ? 1 : 0;
}

}  // namespace

std::string ClientResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return "";
}

namespace {

void globalInit() {
  static std::once_flag init;
  // Both ways to a handle pass here before curl_easy_init, and call_once keeps concurrent first
  // uses from initializing libcurl twice.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs the transfer; with wake descriptors through a multi handle whose
// poll also watches them.
CURLcode run(CURL* c, const ClientOptions& options, Transfer& t) {
  if (options.wakeFds.empty()) return curl_easy_perform(c);
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
  std::vector<curl_waitfd> extra;
  for (const int fd : options.wakeFds) extra.push_back({fd, CURL_WAIT_POLLIN, 0});
  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    // The result has to be read before the handle is removed from the multi handle, which
    // invalidates its messages.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    // A readable wake descriptor ends the poll early so that `cancelled` is asked at once;
    // otherwise the 1000 ms cap bounds how late cancellation or a head time-out is noticed.
    if (curl_multi_poll(multi.get(), extra.data(), static_cast<unsigned>(extra.size()), 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (onProgress(&t, 0, 0, 0, 0) != 0) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
  }
  // Detached before the multi handle is cleaned up, since the easy handle belongs to the caller
  // and may be used again.
  curl_multi_remove_handle(multi.get(), c);
  return result;
}

util::Result<ClientResponse> perform(CURL* c, const std::string& url, const ClientOptions& options) {
  if (c == nullptr) return util::Error("cannot start an HTTP transfer");
  ClientResponse resp;
  Transfer t{&options, &resp, c};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  // libcurl reads 0 as no limit, so a negative timeout also means none.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(0, options.timeout.count())));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (!options.useProxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!options.protocols.empty()) {
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // libcurl calls the progress callback only when this is off; without it neither cancellation nor
  // headTimeout would work in curl_easy_perform.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // A Client's handle keeps its options between calls, so these three lines undo the method of the
  // previous request, such as a HEAD.
  curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  if (options.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (options.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  if (!options.body.empty() || options.method == "POST") {
    // libcurl does not copy the body, which must stay alive until run() returns; the explicit size
    // lets it contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : options.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" pause for larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = run(c, options, t);
  // libcurl uses the list during the transfer without copying it, so it is freed only now.
  curl_slist_free_all(headers);
  // A stop asked for by onHead or onData is a success, returned with the status and whatever was
  // collected so far.
  if (rc == CURLE_WRITE_ERROR && t.stopped) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    return resp;
  }
  if (rc == CURLE_WRITE_ERROR && t.tooLarge) return util::Error("response body too large", util::ErrorKind::TooLarge);
  // Checked before the general abort below, which has the same result code and would report the
  // time-out as a cancellation.
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.headTimedOut) {
    return util::Error("timeout awaiting response headers", util::ErrorKind::Timeout);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return util::Error("request cancelled", util::ErrorKind::Closed);
  if (rc == CURLE_OPERATION_TIMEDOUT) return util::Error(curl_easy_strerror(rc), util::ErrorKind::Timeout);
  if (rc != CURLE_OK) return util::Error(std::string(curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace

// The handle lasts for this call only, so its connection is not kept for a later one.
util::Result<ClientResponse> Fetch(const std::string& url, const ClientOptions& options) {
  globalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  return perform(curl.get(), url, options);
}

Client::Client() {
  globalInit();
  // A failure here is not reported until Fetch, where perform() turns the null handle into an
  // error.
  curl_ = curl_easy_init();
}

Client::~Client() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

util::Result<ClientResponse> Client::Fetch(const std::string& url, const ClientOptions& options) {
  // Using the same handle again lets libcurl reuse open connections, but it must not be used by
  // two threads at once.
  return perform(static_cast<CURL*>(curl_), url, options);
}

}  // namespace pageloom::net
