// The error value every operation returns instead of throwing: a message and,
// optionally, the error it was made from.
#pragma once

#include <cctype>
#include <cstring>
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

// A system message the way ours read: lower case first, as in "no such file or directory".
inline std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The text of an errno value, e.g. "permission denied".
inline std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

// A value or the error that prevented it.
template <class T>
struct Result {
  T value{};
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
  static Result fail(Error e) { return Result{T{}, std::move(e)}; }
};
