// The one error type of the system and the result that carries it.
//
// Every fallible operation returns Result<T>: either a value or an Error. An Error is a
// message text, optionally with the kind and code of the operating-system error under it.
// Only the text is ever shown to a user or written to a log line built from "{}"; the debug
// form (used by "{:?}"-style log lines and tolerated failures) adds the kind and the code.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zul_common {

// The kinds that callers tell apart. Other covers every error without a more precise kind.
enum class ErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
};

std::string_view error_kind_name(ErrorKind kind);
ErrorKind error_kind_from_errno(int err);

class Error {
 public:
  // A plain error: just a message.
  static Error msg(std::string text) { return Error(ErrorKind::Other, 0, std::move(text), false); }
  // An input/output error of a given kind with a text of our own ("Too big packet").
  static Error io(ErrorKind kind, std::string text) {
    return Error(kind, 0, std::move(text), true);
  }
  // An operating-system error: the text is strerror's, the kind follows from the code.
  static Error from_errno(int err);
  // An error whose text is ours but which keeps the kind and code of an OS error under it.
  static Error with_errno(int err, std::string text);

  const std::string& message() const { return text_; }
  ErrorKind kind() const { return kind_; }
  int os_code() const { return code_; }
  // Debug form, e.g. Os { code: 2, kind: NotFound, message: "No such file or directory" }.
  std::string debug() const;

 private:
  Error(ErrorKind kind, int code, std::string text, bool io)
      : kind_(kind), code_(code), text_(std::move(text)), io_(io) {}

  ErrorKind kind_;
  int code_;  // errno, 0 when the error did not come from the operating system
  std::string text_;
  bool io_;  // a kinded error made by us rather than a bare message
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(failed_);
    return error_;
  }

 private:
  Error error_ = Error::msg("");
  bool failed_ = false;
};

inline Result<void> Ok() { return {}; }

}  // namespace zul_common
