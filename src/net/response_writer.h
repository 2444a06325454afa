// The response writer of one request on one connection: buffers a small
// answer and sends head and body in one write; streams a larger or flushed
// one (chunked without a Content-Length); sends files from their descriptor,
// leaving the end of a large one to go out later while the connection's
// worker serves others. Internal to the server's request loop.
//
// Thread-safety: the worker serving the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/connection.h"
#include "net/http.h"

namespace pageloom::net {

class connWriter final : public ResponseWriter {
 public:
  connWriter(HttpServer::Conn& c, bool head, bool closeAfter, Deadline deadline)
      : c_(c), head_(head), closeAfter_(closeAfter), deadline_(deadline) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  int Status() const override { return status_; }
  void SetWriteDeadline(std::optional<Clock::time_point> d) override { deadline_ = d; }
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool SendFile(int fd, int64_t offset, int64_t length) override;

  // Sends what was left for later now, waiting as long as it takes.
  bool completeDeferred();
  // Whether the body's end is still to be sent (see SendFile).
  bool deferred() const { return deferred_; }
  Deadline deadline() const { return deadline_; }
  // Completes the response. False when the connection must close.
  bool finish();
  bool closing() const { return closeAfter_; }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  bool startStreaming();
  // Sends what is buffered, then `more`, as one chunk when chunked.
  bool sendPending(std::string_view more = {});
  bool sendHead();
  // The status line and header fields, Date and Content-Type filled in.
  std::string headText();

  HttpServer::Conn& c_;
  const bool head_;
  const bool closeAfter_;
  Deadline deadline_;
  Headers header_;
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool deferred_ = false;  // the connection holds the end of the body
  size_t written_ = 0;
  std::string pending_;
};

}  // namespace pageloom::net
