/*
 * Passes log records to one process-wide logger behind a reader-writer lock. Logging, level
 * queries and flushing share the lock, so they can run in parallel, while installing or replacing
 * a logger waits for them to finish. With no logger set they do nothing.
 */
#include "libs/zul_common/src/log.h"

#include <mutex>
#include <shared_mutex>

namespace zul_common::log {

namespace {

// The logger is read on every record and replaced only at set-up (or by tests).
std::shared_mutex g_lock;
Logger* g_logger = nullptr;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

// The first logger stays: a later one is refused and destroyed. Passing null returns true but
// leaves the slot open.
bool set_logger(std::unique_ptr<Logger> logger) {
  std::unique_lock lock(g_lock);
  if (g_logger != nullptr) return false;
  g_logger = logger.release();  // lives for the process
  return true;
}

void set_max_level(Level level) {
  g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(g_lock);
  return g_logger != nullptr && g_logger->enabled(level, target);
}

void dispatch(Level level, std::string_view target, const char* file, uint32_t line,
              std::string_view message) {
  std::shared_lock lock(g_lock);
  if (g_logger == nullptr) return;
  // Runs under the shared lock, so a logger must not set or replace the logger from inside log().
  g_logger->log(Record{level, target, file ? std::string_view(file) : std::string_view(), line,
                       message});
}

void flush() {
  std::shared_lock lock(g_lock);
  if (g_logger != nullptr) g_logger->flush();
}

namespace testing {

std::unique_ptr<Logger> replace_logger(std::unique_ptr<Logger> logger) {
  std::unique_lock lock(g_lock);
  std::unique_ptr<Logger> previous(g_logger);
  g_logger = logger.release();
  // Only removal changes the level; a new logger inherits the one in force.
  if (g_logger == nullptr) set_max_level(Level::Off);
  return previous;
}

}  // namespace testing

}  // namespace zul_common::log
