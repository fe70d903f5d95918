// Error: the one error value of the suite, returned inside Expected<T>.
//
// An Error holds a fixed English message (with its package prefix, "rlp: ") and may
// wrap a cause. Copies share one immutable representation, so an Error made once as a
// sentinel keeps its identity through copies, and Is() finds it anywhere in a chain of
// wrapped causes. A default-constructed Error is "no error".
//
// Thread safety: Error is immutable; any number of threads may copy and read it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace corvex {

class Error {
 public:
  Error() = default;
  // A new, distinct error with this message.
  explicit Error(std::string message);

  // A new error whose message is `message` and whose cause is `cause`. The message is
  // the whole text: callers format the cause into it themselves where they want it.
  static Error Wrap(Error cause, std::string message);
  // A new error that also matches `kind` in Is(): for typed failures that carry their
  // own text ("rlp: ... for T") yet compare equal to a sentinel.
  static Error OfKind(const Error& kind, std::string message, Error cause = {});

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when this is an error

  const std::string& message() const;
  // The wrapped cause, or null.
  const Error* cause() const;

  // Whether `target` is this error, its kind, or any error or kind in its cause chain.
  bool Is(const Error& target) const;

  // Identity, not text: two errors with the same message made apart are different.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string message;
  Error cause;
  std::shared_ptr<const Rep> kind;
};

inline Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), {}, {}})) {}

inline Error Error::Wrap(Error cause, std::string message) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), std::move(cause), {}});
  return e;
}

inline Error Error::OfKind(const Error& kind, std::string message, Error cause) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), std::move(cause), kind.rep_});
  return e;
}

inline const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

inline const Error* Error::cause() const {
  return rep_ && rep_->cause.rep_ ? &rep_->cause : nullptr;
}

inline bool Error::Is(const Error& target) const {
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r; r = r->cause.rep_.get()) {
    if (r == target.rep_.get() || r->kind == target.rep_) return true;
  }
  return false;
}

// A value or an Error.
template <typename T>
using Expected = tl::expected<T, Error>;
// Success or an Error.
using Status = tl::expected<void, Error>;

// `return Fail(err);` from a function returning Expected<T> or Status.
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

}  // namespace corvex
