// Set-up of the process logger: a rotating log file (log_file.h) filtered by the
// filter text in the environment variable ZUL_LOG, or by the built-in filter (log_filter.h).
#pragma once

#include <optional>
#include <string_view>

namespace zul_common {

// Proof that init_log() installed the logger. Dropping it changes nothing: the logger stays
// installed for the life of the process.
class LogHandle {
 public:
  // Returns once every record logged so far is in the file.
  void flush() const;

 private:
  friend std::optional<LogHandle> init_log(bool, std::string_view);
  LogHandle() = default;
};

// Installs the process logger, once per process. The first call writes to the directory
// Config::log_path() joined with `name` (when not empty), which it creates with every missing
// parent. With `async` records are written by a writer thread (everything logged before the
// process exits is written); otherwise each record is written during the logging call.
//
// Returns the handle, or nullopt when the set-up fails: no log directory can be made, or a
// logger is installed already. A failure is not reported and leaves every record discarded.
// Every later call does nothing and returns nullopt. Safe for concurrent calls: one runs the
// set-up and the others wait for it.
std::optional<LogHandle> init_log(bool async, std::string_view name);

}  // namespace zul_common
