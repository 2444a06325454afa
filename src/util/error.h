// Errors as values: util::Error carries a message, an optional wrapped cause,
// a kind and the errno it came from; util::Result<T> holds a value or an Error.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pageloom::util {

// What went wrong, for callers that must react to a class of failure rather
// than to a message. Kinds are found through the whole chain of causes.
enum class ErrorKind {
  Unknown,
  NotFound,     // no such file or entry
  Exists,       // the entry already exists
  Permission,   // access denied by the system
  OutsideHome,  // a path resolves outside the home folder
  Invalid,      // malformed input
  Timeout,      // a deadline passed
  Closed,       // the peer or the object went away
  TooLarge,     // more data than allowed
  Refused,      // a location Page Loom never reads or writes for a page
  Aborted,      // stopped before changing anything: a step that makes the change safe failed
  Link,         // a symbolic link where Page Loom writes only into a real folder
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Unknown, int sys_errno = 0);

  // An error for a failed system call: "OP: no such file or directory".
  // The kind follows from the errno.
  static Error fromErrno(std::string_view op, int sys_errno = errno);

  // "CONTEXT: CAUSE", keeping the cause (and its kind and errno) testable;
  // `kind`, when given, is this error's own.
  static Error wrap(std::string_view context, Error cause, ErrorKind kind = ErrorKind::Unknown);

  // MESSAGE as given, with CAUSE kept for is()/sysErrno() but not appended.
  static Error withCause(std::string message, Error cause);

  const std::string& message() const { return message_; }
  // The kind given to this very error, not to a cause.
  ErrorKind ownKind() const { return kind_; }
  // The kind of this error or, when it has none, of the nearest cause that has one.
  ErrorKind kind() const;
  // True when this error or any cause has the kind.
  bool is(ErrorKind kind) const;
  // The errno of this error or of the nearest cause that has one; 0 if none.
  int sysErrno() const;
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  ErrorKind kind_;
  int errno_;
  std::shared_ptr<const Error> cause_;
};

// The lower-case text of an errno, as error messages print it
// ("no such file or directory").
std::string errnoText(int sys_errno);
ErrorKind kindForErrno(int sys_errno);

// A value or the error `E` that kept it from being made.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // By value, so that `for (auto& x : *f())` cannot outlive the temporary.
  T value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

inline Status okStatus() { return Status(); }

}  // namespace pageloom::util

#define PL_CONCAT_INNER(a, b) a##b
#define PL_CONCAT(a, b) PL_CONCAT_INNER(a, b)

// Returns the error of EXPR (a Result) from the enclosing function.
#define RETURN_IF_ERROR(expr)                                   \
  do {                                                          \
    auto pl_status_ = (expr);                                   \
    if (!pl_status_.ok()) return std::move(pl_status_).error(); \
  } while (0)

// Declares or assigns LHS from the value of EXPR, or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(PL_CONCAT(pl_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)          \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) return std::move(tmp).error();        \
  lhs = std::move(tmp).value()
