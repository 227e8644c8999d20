// Errors as values: every failure travels back to the entry as an error whose
// message is exactly what the user is shown.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tw {

// Well-known failures that callers test for by identity rather than by text.
enum class errorKind {
  None,
  Eof,               // a reader reached the end of its input before any value
  UnexpectedEof,     // input ended in the middle of a value
  DeadlineExceeded,  // an overall time limit passed
  SessionNotFound,   // the service no longer knows the protocol session
  NotFound,          // a file or folder does not exist
  TooManyValues,     // a JSON text holds more values than its reader allows
  Interrupted,       // the user interrupted the run (Ctrl-C, SIGINT, SIGTERM)
  NoReply,           // a connection closed before any reply to a request that
                     // must not be sent twice, which was not sent again
};

// An error carries the text shown to the user and, when it wraps another
// failure, that cause, still attached for callers that inspect the chain.
class error {
 public:
  error() = default;
  explicit error(std::string message, errorKind kind = errorKind::None)
      : message_(std::move(message)), kind_(kind) {}

  // Returns an error whose message is prefix followed by the cause's
  // message ("sign in again: " + cause), keeping the cause attached.
  static error wrap(std::string prefix, error cause) {
    error e(std::move(prefix) + cause.message());
    e.cause_ = std::make_shared<const error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  errorKind kind() const { return kind_; }
  const error* cause() const { return cause_.get(); }

  // Whether this error or any error it wraps is of the given kind.
  bool is(errorKind kind) const {
    for (const error* e = this; e; e = e->cause())
      if (e->kind_ == kind) return true;
    return false;
  }

 private:
  std::string message_;
  errorKind kind_ = errorKind::None;
  std::shared_ptr<const error> cause_;
};

template <class T>
using result = std::expected<T, error>;
using status = std::expected<void, error>;

inline std::unexpected<error> fail(std::string message,
                                   errorKind kind = errorKind::None) {
  return std::unexpected(error(std::move(message), kind));
}
inline std::unexpected<error> fail(error e) { return std::unexpected(std::move(e)); }

// The well-known failures, each worded in this one place.
inline error interruptedError() { return error("interrupted", errorKind::Interrupted); }
inline error deadlineExceededError() {
  return error("context deadline exceeded", errorKind::DeadlineExceeded);
}

}  // namespace tw
