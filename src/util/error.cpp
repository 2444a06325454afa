/*
 * Builds errors as chains and reads them back. fromErrno turns an errno into text and a kind,
 * withCause links an error above its cause, and wrap does the same with the cause's text appended.
 * The lookups walk from the outermost error inwards, so the nearest one with something to tell
 * wins.
 */
#include "util/error.h"

#include <cctype>
#include <cstring>

namespace pageloom::util {

Error::Error(std::string message, ErrorKind kind, int sys_errno)
    : message_(std::move(message)), kind_(kind), errno_(sys_errno) {}

Error Error::fromErrno(std::string_view op, int sys_errno) {
  std::string msg(op);
  msg += ": ";
  msg += errnoText(sys_errno);
  return Error(std::move(msg), kindForErrno(sys_errno), sys_errno);
}

Error Error::wrap(std::string_view context, Error cause, ErrorKind kind) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  // `msg` already holds a copy of the cause's text, so the cause can be moved away here.
  Error e = withCause(std::move(msg), std::move(cause));
  e.kind_ = kind;
  return e;
}

Error Error::withCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // An error wrapped without a kind is Unknown and so lets its cause's kind show through.
    if (e->kind_ != ErrorKind::Unknown) return e->kind_;
  }
  return ErrorKind::Unknown;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

std::string errnoText(int sys_errno) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(sys_errno, buf, sizeof buf);
  // Lowers only a first capital that no second capital follows: "No such file" becomes "no such
  // file", while a text opening with an acronym keeps it.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

ErrorKind kindForErrno(int sys_errno) {
  switch (sys_errno) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::Exists;
    case EACCES:
    case EPERM:
      return ErrorKind::Permission;
    case ETIMEDOUT:
    case EAGAIN:
      return ErrorKind::Timeout;
    case EPIPE:
    case ECONNRESET:
    case EBADF:
      return ErrorKind::Closed;
    default:
      return ErrorKind::Unknown;
  }
}

}  // namespace pageloom::util
