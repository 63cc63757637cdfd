// The level filter of the process logger and the text form it is given in.
//
// A filter text is a comma-separated list of entries, optionally followed by "/" and a
// regular expression:
//     debug,libkorvel::ipc=trace,zul_common::config=off/connection
// - A bare level name (error, warn, info, debug, trace, off; any letter case) sets the
//   default level, the level of targets that no other entry names. The last one counts.
// - "target=level" sets the level of every target that begins with that text:
//   "libkorvel::ipc" covers "libkorvel::ipc", "libkorvel::ipc::ipc_auth" and also
//   "libkorvel::ipcx". When several entries cover a target, the longest one wins; of two
//   equal ones, the later.
// - Without a bare level name, targets that no entry names are off; so a filter text with no
//   entry at all ("" or "/regex") switches every target off.
// - The text after the first "/" is a regular expression in RE2's syntax (the POSIX and Perl
//   forms without back-references or look-arounds, which cannot be matched in linear time);
//   only records whose message contains a match are written. Matching takes time linear in
//   the message and bounded stack, whatever its length.
// Blanks around entries, targets and levels are ignored; empty entries are skipped. Any
// other entry (an unknown level, an empty target, a second "="), or a regular expression
// that RE2 refuses, makes the whole filter text invalid.
//
// A LogFilter is immutable once built and safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zul_common/src/log.h"

namespace zul_common {

// The environment variable that holds the filter text.
inline constexpr const char* kLogFilterVariable = "ZUL_LOG";

class LogFilter {
 public:
  // Every target at `level`, no message expression.
  explicit LogFilter(log::Level level);

  // The filter of `filter_text`, or nullopt when any part of it is invalid.
  static std::optional<LogFilter> parse(std::string_view filter_text);

  // True when a record of this level and target passes.
  bool enabled(log::Level level, std::string_view target) const;
  // True when the message passes the regular expression (always without one).
  bool matches(std::string_view message) const;
  // The most verbose level any entry names: the global maximum level to install.
  log::Level max_level() const;

 private:
  struct Directive {
    std::string target;
    log::Level level;
  };
  struct MessageExpression;

  LogFilter() = default;

  log::Level default_level_ = log::Level::Off;
  std::vector<Directive> directives_;                 // longest target first
  std::shared_ptr<const MessageExpression> message_;  // null: every message passes
};

// The built-in filter: debug for every target.
LogFilter default_log_filter();

// The filter of `value`, the content of the environment variable (nullopt: unset): the
// parsed filter text when it is set, valid UTF-8 and valid as a whole, else the built-in
// filter.
LogFilter choose_log_filter(std::optional<std::string_view> value);

// choose_log_filter() of the process's own environment variable.
LogFilter log_filter_from_env();

}  // namespace zul_common
