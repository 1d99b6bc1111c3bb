// The one way operations report failure: a Result holds a value or an Error,
// a Status (Result<void>) holds nothing or an Error. Nothing throws across a
// unit boundary; callers test ok() and read value() or error().
#pragma once

#include <cassert>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/text.h"

// What a caller may act on besides the text; most errors are only reported.
enum class ErrorCode {
  Unspecified,
  Conflict,  // the thing is not in the state the operation needs: trying again cannot help
  TooLarge,  // the input is over its limit
  Busy,      // a resource shared by all is taken now: later may succeed
};

struct Error {
  std::string message;  // the whole text, what caused it included
  ErrorCode code = ErrorCode::Unspecified;
};

inline Error makeError(std::string message) {
  return Error{std::move(message)};
}

// An error a caller can tell apart by its code.
inline Error codedError(ErrorCode code, std::string message) {
  return Error{std::move(message), code};
}

// "prefix: cause", keeping the cause's code.
inline Error wrap(const std::string& prefix, Error cause) {
  cause.message = prefix + ": " + cause.message;
  return cause;
}

// A system message the way ours read: lower case first, as in "no such file or directory".
inline std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = asciiLower(s[0]);
  return s;
}

// The text of an errno value, e.g. "permission denied".
inline std::string errnoText(int err) {
  return lowerFirst(std::strerror(err));
}

// A value or the error that prevented it. Built implicitly from either.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

// Nothing, or the error that happened: the same polarity as Result (ok() is success).
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// The successful Status, for readability at return sites.
inline Status okStatus() {
  return {};
}
