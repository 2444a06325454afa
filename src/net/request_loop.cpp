// The request loop: the requests that arrived on a connection, served one
// after the other by the worker that took it. Each head is read and parsed
// within the read-header time-out, the handler runs with a Request whose
// body is read when it asks for it, and the answer is completed; then the
// connection waits for its next request, for room for the end of a file
// answer, or closes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <boost/beast/http.hpp>

#include "net/connection.h"
#include "net/peer.h"
#include "net/request_parser.h"
#include "net/response_writer.h"
#include "net/server.h"

namespace pageloom::net {
namespace {

namespace http = boost::beast::http;

// What a handler left unread of a body is read away up to this, so that the
// connection can serve the next request.
constexpr size_t kDiscardLimit = 256 * 1024;

enum class Arrival { Bytes, None, Closed };

// Takes the bytes whose arrival woke the connection into its buffer.
Arrival takeArrival(HttpServer::Conn& c) {
  char chunk[16384];
  const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n == 0) return Arrival::Closed;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    c.drain = false;  // found empty: whatever comes next is reported
    return Arrival::None;
  }
  if (n < 0 && errno == EINTR) {
    c.drain = true;  // nothing read: look again before letting go
    return Arrival::None;
  }
  if (n < 0) return Arrival::Closed;
  if (n == static_cast<ssize_t>(sizeof chunk)) c.drain = true;  // there may be more
  c.buf.append(chunk, static_cast<size_t>(n));
  return Arrival::Bytes;
}

// Feeds the connection's bytes to the parser, reading more until `until`,
// until the head is complete. Returns when the head was complete, or nullopt
// when the connection is to close (a malformed or oversized head has had its
// answer).
std::optional<Clock::time_point> readHead(HttpServer::Conn& c, requestParser& parser, Clock::time_point start,
                                          Clock::time_point until, std::chrono::milliseconds writeTimeout) {
  boost::beast::error_code ec;
  bool waited = false;
  while (!parser.is_header_done()) {
    if (!c.buf.empty()) {
      const size_t used = parser.put(boost::asio::buffer(c.buf.data(), c.buf.size()), ec);
      c.buf.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        writePlainAndClose(c, ec == http::error::header_limit ? 431 : 400, Clock::now() + writeTimeout);
        return std::nullopt;
      }
      if (parser.is_header_done()) break;
    }
    const ssize_t n = readSome(c, c.buf, until);
    if (n <= 0) return std::nullopt;  // closed, timed out or aborted: nothing to answer
    waited = true;
  }
  // Most heads arrive whole: the time they were taken up is the time now.
  return waited ? Clock::now() : start;
}

// Fills in the request's host, raw path, query and decoded path from its
// target; false when the path is not an absolute, well-escaped path.
bool parseTarget(Request& req) {
  req.host = req.header.Get("Host");
  const size_t q = req.target.find('?');
  req.rawPath = req.target.substr(0, q);
  req.rawQuery = q == std::string::npos ? "" : req.target.substr(q + 1);
  auto decoded = unescape(req.rawPath, false);
  if (req.rawPath.empty() || req.rawPath[0] != '/' || !decoded) return false;
  req.path = *decoded;
  return true;
}

// The body of one request, read when the handler asks for it (once), and
// what it left unread after it; "100 Continue" goes first to a client that
// waits for it.
class requestBody {
 public:
  requestBody(HttpServer::Conn& c, requestParser& parser, Deadline readDeadline, std::chrono::milliseconds writeTimeout,
              bool expectContinue)
      : c_(c), parser_(parser), readDeadline_(readDeadline), writeTimeout_(writeTimeout), expectContinue_(expectContinue) {}

  util::Result<std::string> operator()(size_t limit) {
    if (done_) return util::Error("http: body already read", util::ErrorKind::Invalid);
    if (parser_.is_done()) {
      done_ = true;
      return std::move(parser_.body());
    }
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      if (!writeAll(c_, "HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + writeTimeout_)) {
        failed_ = true;
        return util::Error("http: connection lost", util::ErrorKind::Closed);
      }
    }
    if (parser_.content_length() && *parser_.content_length() > limit) return tooLarge();
    parser_.eager(true);
    boost::beast::error_code ec;
    while (!parser_.is_done()) {
      if (!c_.buf.empty()) {
        const size_t used = parser_.put(boost::asio::buffer(c_.buf.data(), c_.buf.size()), ec);
        c_.buf.erase(0, used);
        if (parser_.body().size() > limit) return tooLarge();
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          return fail(util::Error("http: invalid body: " + ec.message(), util::ErrorKind::Invalid));
        }
        if (parser_.is_done()) break;
      }
      const ssize_t n = readSome(c_, c_.buf, readDeadline_);
      if (n <= 0) return fail(util::Error(n == 0 ? "unexpected EOF" : "http: read timed out", util::ErrorKind::Closed));
    }
    done_ = true;
    return std::move(parser_.body());
  }

  bool done() const { return done_; }      // handed out, or failed
  bool failed() const { return failed_; }  // the connection cannot serve another request

 private:
  util::Error fail(util::Error e) {
    failed_ = true;
    done_ = true;
    return e;
  }
  util::Error tooLarge() { return fail(util::Error("http: request body too large", util::ErrorKind::TooLarge)); }

  HttpServer::Conn& c_;
  requestParser& parser_;
  const Deadline readDeadline_;
  const std::chrono::milliseconds writeTimeout_;
  const bool expectContinue_;
  bool done_ = false;
  bool failed_ = false;
  bool continueSent_ = false;
};

// Request::doneWaiter for a request on `c`: the client went away or the
// server is closing (Done), `extra` turned readable (Ready), or neither
// within the time.
std::function<Request::Wake(int, std::chrono::milliseconds)> doneWaiterFor(HttpServer::Conn& c) {
  return [&c](int extra, std::chrono::milliseconds d) {
    using Wake = Request::Wake;
    if (c.aborted) return Wake::Done;
    pollfd fds[3] = {{c.fd.get(), POLLRDHUP, 0}, {c.wake.get(), POLLIN, 0}, {extra, POLLIN, 0}};
    int n;
    do {
      n = ::poll(fds, 3, static_cast<int>(d.count()));
    } while (n < 0 && errno == EINTR);
    if (n < 0 || c.aborted) return Wake::Done;
    if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || (fds[1].revents & POLLIN) != 0) return Wake::Done;
    if ((fds[2].revents & POLLIN) != 0) return Wake::Ready;
    return Wake::TimedOut;
  };
}

}  // namespace

HttpServer::Next HttpServer::serveRequests(Conn& c) {
  if (c.first && opts_.ownerOnly) {
    // Anyone on this machine can reach a loopback port; only this user's
    // programs (their browser among them) may talk to it.
    if (auto uid = loopbackPeerUID(c.fd.get()); uid && *uid != ::geteuid()) {
      if (onForeignPeer_) onForeignPeer_(*uid);
      return Next::Close;
    }
  }
  for (;;) {
    // The request that woke the connection (a shutdown closes it instead).
    if (c.buf.empty()) {
      if (shuttingDown_) return Next::Close;
      switch (takeArrival(c)) {
        case Arrival::Closed: return Next::Close;
        case Arrival::None: return Next::Read;
        case Arrival::Bytes: break;
      }
    }
    c.first = false;
    if (const auto next = serveOne(c)) return *next;
  }
}

std::optional<HttpServer::Next> HttpServer::serveOne(Conn& c) {
  const auto start = Clock::now();
  const Deadline readDeadline = start + opts_.readTimeout;
  Request req;
  requestParser parser(req);
  parser.header_limit(static_cast<std::uint32_t>(opts_.maxHeaderBytes));
  parser.body_limit(boost::none);  // each reader sets its own limit; see requestBody
  parser.eager(false);
  const auto headDone =
      readHead(c, parser, start, std::min(start + opts_.readHeaderTimeout, *readDeadline), opts_.writeTimeout);
  if (!headDone) return Next::Close;
  if (!parseTarget(req)) {
    writePlainAndClose(c, 400, Clock::now() + opts_.writeTimeout);
    return Next::Close;
  }
  requestBody body(c, parser, readDeadline, opts_.writeTimeout, equalFoldASCII(req.header.Get("Expect"), "100-continue"));
  req.bodyReader = std::ref(body);
  req.doneWaiter = doneWaiterFor(c);

  const bool closeAfter = !parser.keep_alive() || shuttingDown_;
  connWriter w(c, req.method == "HEAD", closeAfter, *headDone + opts_.writeTimeout);
  try {
    handler_(w, req);
  } catch (...) {
    // A handler that throws gets no answer beyond what it sent; the
    // connection closes so the client notices.
    return Next::Close;
  }
  // Drain a body the handler left unread, so the connection can be reused.
  if (!body.done() && !parser.is_done()) {
    auto rest = body(kDiscardLimit);
    if (!rest.ok()) w.Header().Set("Connection", "close");
  }
  const bool keep = w.finish() && !body.failed() && !equalFoldASCII(w.Header().Get("Connection"), "close");
  if (!keep) {
    (void)w.completeDeferred();
    if (body.failed() || !parser.is_done()) lingerBeforeClose(c);
    return Next::Close;
  }
  if (w.deferred()) {
    // The next request waits until the socket took the rest of this one.
    const auto d = w.deadline();
    c.deadline = (d ? *d : Clock::time_point::max()).time_since_epoch().count();
    return Next::Write;
  }
  // A client sends its next request once it has this answer: it is not
  // there yet, and looking would cost a call for nothing.
  if (c.buf.empty()) return Next::Read;
  return std::nullopt;
}

HttpServer::Next HttpServer::sendRest(Conn& c) {
  if (c.aborted) return Next::Close;
  switch (sendFileRange(c.fd.get(), c.sendFd.get(), c.sendOff, c.sendEnd)) {
    case Sent::Again: return Next::Write;
    case Sent::Failed: return Next::Close;
    case Sent::All: break;
  }
  c.sendFd.reset();
  return serveRequests(c);
}

}  // namespace pageloom::net
