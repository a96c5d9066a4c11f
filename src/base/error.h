// Error values and results. Every fallible operation returns Result<T>;
// nothing throws across a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace vesk {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}

  // A sentinel is one shared, comparable value ("no stored password"):
  // every copy of it answers is() for every other copy.
  static Error sentinel(std::string message) {
    Error e(std::move(message));
    e.id_ = std::make_shared<const char>('\0');
    return e;
  }

  // "prefix: %w" — the message becomes prefix followed by the cause's
  // message, and the cause stays attached.
  static Error wrap(std::string prefix, Error cause) {
    Error e(prefix + cause.msg_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return msg_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error, or any error it wraps, is the given sentinel.
  bool is(const Error& target) const {
    if (!target.id_) return false;
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->id_ == target.id_) return true;
    return false;
  }

 private:
  std::string msg_;
  std::shared_ptr<const char> id_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace vesk
