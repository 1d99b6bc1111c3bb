// The error value every operation returns instead of throwing: a message and,
// optionally, the error it was made from.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

struct Error {
  std::string message;                 // the whole text, cause included
  std::shared_ptr<const Error> cause;  // the error this one was made from, if any
};

// "Error or nothing": what an operation without a value returns.
using Status = std::optional<Error>;

inline Error makeError(std::string message) {
  return Error{std::move(message), nullptr};
}

// An error whose text is the caller's own (it usually embeds the cause's text)
// but that keeps the cause reachable.
inline Error withCause(std::string message, Error cause) {
  return Error{std::move(message), std::make_shared<const Error>(std::move(cause))};
}

// "prefix: cause".
inline Error wrap(const std::string& prefix, Error cause) {
  std::string text = prefix + ": " + cause.message;
  return withCause(std::move(text), std::move(cause));
}

// A value or the error that prevented it.
template <class T>
struct Result {
  T value{};
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
  static Result fail(Error e) { return Result{T{}, std::move(e)}; }
};
