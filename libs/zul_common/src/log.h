// The logging facade every module logs through.
//
// Five levels, each record carrying a target (the module path of the logging code, e.g.
// "libkorvel::ipc"), the source file and the line. Until a logger is installed the global
// maximum level is Off, so a record made before set-up is dropped before it is formatted.
//
// Each namespace that logs declares its target once:
//     inline constexpr std::string_view kLogTarget = "libkorvel::ipc";
// and the macros below pick it up by ordinary name lookup, so nested namespaces log under
// their own path when they declare one and under their parent's otherwise.
//
// Safe for concurrent use from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zul_common::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view file;  // "<unnamed>" is written for an empty file
  uint32_t line;
  std::string_view message;
};

// A destination for records. enabled() sees the level and target before the message is
// built; log() gets the finished record and may still drop it (message filters).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() {}
};

// Installs the process-wide logger. Returns false, and drops `logger`, when one is
// installed already. The logger lives until the process ends.
bool set_logger(std::unique_ptr<Logger> logger);
// The global maximum level: records above it are dropped at the call site.
void set_max_level(Level level);
inline std::atomic<int> g_max_level{0};
inline Level max_level() {
  return static_cast<Level>(g_max_level.load(std::memory_order_relaxed));
}
inline bool level_admitted(Level level) {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Hands a record to the installed logger. Called by the macros only.
void dispatch(Level level, std::string_view target, const char* file, uint32_t line,
              std::string_view message);
// True when a record of this level and target would reach the logger.
bool enabled(Level level, std::string_view target);
// Returns once the installed logger has written every record handed to it so far.
void flush();

namespace testing {
// Replaces the installed logger (or installs one) for a test; nullptr uninstalls and sets the
// maximum level back to Off. Returns the previous logger, which the caller then owns.
std::unique_ptr<Logger> replace_logger(std::unique_ptr<Logger> logger);
}  // namespace testing

}  // namespace zul_common::log

#define ZUL_LOG(level, ...)                                              \
  do {                                                                   \
    if (::zul_common::log::level_admitted(level) &&                      \
        ::zul_common::log::enabled(level, kLogTarget)) {                 \
      ::zul_common::log::dispatch(level, kLogTarget, __FILE__, __LINE__, \
                                  ::fmt::format(__VA_ARGS__));           \
    }                                                                    \
  } while (0)

#define LOG_ERROR(...) ZUL_LOG(::zul_common::log::Level::Error, __VA_ARGS__)
#define LOG_WARN(...) ZUL_LOG(::zul_common::log::Level::Warn, __VA_ARGS__)
#define LOG_INFO(...) ZUL_LOG(::zul_common::log::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(...) ZUL_LOG(::zul_common::log::Level::Debug, __VA_ARGS__)
#define LOG_TRACE(...) ZUL_LOG(::zul_common::log::Level::Trace, __VA_ARGS__)

namespace zul_common::log::detail {
// The error of a failed result, or the error itself; null for a success.
template <class R>
const auto* failure_of(const R& outcome) {
  if constexpr (requires { outcome.debug(); }) {
    return &outcome;
  } else {
    return outcome ? static_cast<decltype(&outcome.error())>(nullptr) : &outcome.error();
  }
}
}  // namespace zul_common::log::detail

// A failure that does not matter. `outcome` is the call whose failure is tolerated (giving a
// result) or an error already made; a failure is logged at debug level as the error's debug
// form, then the module path, file, line and column of this statement joined by colons.
// Written around the call itself (LOG_TOLERATED(co_await conn.send(reply));) the line and
// column are those of the call.
#define LOG_TOLERATED(outcome)                                                                    \
  do {                                                                                            \
    const auto& zul_tolerated_outcome_ = (outcome);                                               \
    if (const auto* zul_tolerated_error_ =                                                        \
            ::zul_common::log::detail::failure_of(zul_tolerated_outcome_)) {                      \
      LOG_DEBUG("{}, {}:{}:{}:{}", zul_tolerated_error_->debug(), kLogTarget, __FILE__, __LINE__, \
                std::source_location::current().column());                                        \
    }                                                                                             \
  } while (0)
