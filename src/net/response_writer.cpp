#include "net/response_writer.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "net/sniff.h"
#include "net/static_content.h"

namespace pageloom::net {
namespace {

constexpr size_t kStreamThreshold = 64 * 1024;

// The Date header's value, written out once a second by each thread.
const std::string& httpDate() {
  thread_local time_t at = -1;
  thread_local std::string text;
  const time_t now = ::time(nullptr);
  if (now != at) {
    text = formatHTTPDate(std::chrono::system_clock::from_time_t(now));
    at = now;
  }
  return text;
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

}  // namespace

bool connWriter::Write(std::string_view data) {
  if (failed_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed(status_) || data.empty()) return true;
  if (!completeDeferred()) return false;
  written_ += data.size();
  if (head_) return true;
  // A large piece of a body already streaming goes out as it is, with what
  // waits before it, without being copied.
  if (headerSent_ && pending_.size() + data.size() >= kStreamThreshold) return sendPending(data);
  pending_.append(data);
  if (!headerSent_ && pending_.size() > kStreamThreshold) return startStreaming();
  return true;
}

bool connWriter::Flush() {
  if (failed_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!completeDeferred()) return false;
  if (!headerSent_) return startStreaming();
  return sendPending();
}

bool connWriter::SendFile(int fd, int64_t offset, int64_t length) {
  if (failed_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed(status_) || length <= 0) return true;
  if (!completeDeferred()) return false;
  if (head_) {
    written_ += static_cast<size_t>(length);
    return true;
  }
  if (!header_.Has("Content-Length") || chunked_) return ResponseWriter::SendFile(fd, offset, length);
  // Head and what is buffered leave first, then the file's bytes go from
  // the page cache to the socket. The head is not held back (MSG_MORE) to
  // share a segment with the file: on loopback that made each 100 KB
  // answer cost the kernel half as much again.
  if (!headerSent_) {
    const std::string head = headText();
    const bool sent = writeAll(c_, head, pending_, deadline_);
    pending_.clear();
    if (!sent) return fail();
  } else if (!sendPending()) {
    return false;
  }
  off_t off = static_cast<off_t>(offset);
  const off_t end = off + static_cast<off_t>(length);
  written_ += static_cast<size_t>(length);
  for (;;) {
    switch (sendFileRange(c_.fd.get(), fd, off, end)) {
      case Sent::All: return true;
      case Sent::Failed: return fail();
      case Sent::Again: break;
    }
    // The socket is full. On a connection that stays open, the rest is
    // sent later from a copy of the descriptor while the worker serves
    // others; anything written after it waits for it.
    if (!closeAfter_ && !deferred_) {
      util::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (copy.valid()) {
        c_.sendFd = std::move(copy);
        c_.sendOff = off;
        c_.sendEnd = end;
        deferred_ = true;
        return true;
      }
    }
    if (waitFor(c_, POLLOUT, deadline_) != Wait::Ready) return fail();
  }
}

bool connWriter::completeDeferred() {
  if (!deferred_) return !failed_;
  deferred_ = false;
  for (;;) {
    switch (sendFileRange(c_.fd.get(), c_.sendFd.get(), c_.sendOff, c_.sendEnd)) {
      case Sent::All: c_.sendFd.reset(); return true;
      case Sent::Failed: c_.sendFd.reset(); return fail();
      case Sent::Again: break;
    }
    if (waitFor(c_, POLLOUT, deadline_) != Wait::Ready) {
      c_.sendFd.reset();
      return fail();
    }
  }
}

bool connWriter::finish() {
  if (failed_) return false;
  if (deferred_) return true;  // only on a connection that stays open; see SendFile
  if (status_ == 0) WriteHeader(200);
  if (!headerSent_) {
    if (bodyAllowed(status_) && !header_.Has("Content-Length") && (!head_ || written_ > 0)) {
      header_.Set("Content-Length", std::to_string(written_));
    }
    if (!bodyAllowed(status_)) header_.Del("Content-Length");
    // Head and body in one write: small responses leave in one segment.
    const std::string head = headText();
    const bool sent = writeAll(c_, head, pending_, deadline_);
    pending_.clear();
    if (!sent) return fail();
  } else {
    if (!sendPending()) return false;
    if (chunked_ && !head_ && !writeAll(c_, "0\r\n\r\n", deadline_)) return fail();
  }
  return !closeAfter_;
}

bool connWriter::startStreaming() {
  chunked_ = bodyAllowed(status_) && !header_.Has("Content-Length");
  if (chunked_) header_.Set("Transfer-Encoding", "chunked");
  if (!sendHead()) return false;
  return sendPending();
}

bool connWriter::sendPending(std::string_view more) {
  if ((pending_.empty() && more.empty()) || head_) {
    pending_.clear();
    return true;
  }
  bool sent;
  if (chunked_) {
    const std::string size = fmt::format("{:x}\r\n", pending_.size() + more.size());
    sent = writeAll(c_, {size, pending_, more, "\r\n"}, deadline_);
  } else {
    sent = writeAll(c_, pending_, more, deadline_);
  }
  pending_.clear();
  return sent || fail();
}

bool connWriter::sendHead() {
  if (!writeAll(c_, headText(), deadline_)) return fail();
  return true;
}

std::string connWriter::headText() {
  headerSent_ = true;
  if (bodyAllowed(status_) && !header_.Has("Content-Type") && (!pending_.empty())) {
    header_.Set("Content-Type", DetectContentType(pending_));
  }
  std::string head;
  head.reserve(512);
  head += "HTTP/1.1 ";
  head += fmt::format_int(status_).c_str();
  head += ' ';
  head += statusText(status_);
  head += "\r\n";
  if (!header_.Has("Date")) {
    head += "Date: ";
    head += httpDate();
    head += "\r\n";
  }
  if (closeAfter_) header_.Set("Connection", "close");
  for (const auto& [k, v] : header_.fields()) {
    head += k;
    head += ": ";
    const size_t at = head.size();
    head += v;
    // Header values never carry line breaks onto the wire.
    if (v.find_first_of("\r\n") != std::string::npos) {
      std::replace(head.begin() + static_cast<std::ptrdiff_t>(at), head.end(), '\r', ' ');
      std::replace(head.begin() + static_cast<std::ptrdiff_t>(at), head.end(), '\n', ' ');
    }
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace pageloom::net
