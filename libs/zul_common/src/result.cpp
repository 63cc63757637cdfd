/*
 * Classifies operating-system error codes and builds the texts and debug forms of Error. Both
 * errno constructors take their kind from error_kind_from_errno and differ only in whose text they
 * store. The debug form keeps no record of which constructor ran; it rebuilds the system text from
 * the code and compares.
 */
#include "libs/zul_common/src/result.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zul_common {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "Other";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::ConnectionAborted: return "ConnectionAborted";
    case ErrorKind::NotConnected: return "NotConnected";
    case ErrorKind::AddrInUse: return "AddrInUse";
    case ErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new kind lacks a name.
  return "Other";
}

// InvalidData, WriteZero and UnexpectedEof have no errno here, so they arise only where code names
// the kind itself, as through Error::io.
ErrorKind error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EPERM:
    case EACCES: return ErrorKind::PermissionDenied;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ENOTCONN: return ErrorKind::NotConnected;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EEXIST: return ErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so a case of its own would be a
    // duplicate.
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOMEM: return ErrorKind::OutOfMemory;
    default: return ErrorKind::Other;
  }
}

static std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

Error Error::from_errno(int err) {
  // debug() looks for exactly this format, so the two must change together.
  return Error(error_kind_from_errno(err), err, fmt::format("{} (os error {})", errno_text(err), err),
               true);
}

Error Error::with_errno(int err, std::string text) {
  return Error(error_kind_from_errno(err), err, std::move(text), true);
}

std::string Error::debug() const {
  // An error with a code but its own text fails this comparison and prints as Custom without the
  // code: with_errno(ENOENT, "open failed") gives Custom { kind: NotFound, error: "open failed" }.
  if (code_ != 0 && text_ == fmt::format("{} (os error {})", errno_text(code_), code_)) {
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", code_,
                       error_kind_name(kind_), errno_text(code_));
  }
  // A bare message from Error::msg prints as its quoted text alone, with no kind.
  if (!io_) return fmt::format("\"{}\"", text_);
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", error_kind_name(kind_), text_);
}

}  // namespace zul_common
