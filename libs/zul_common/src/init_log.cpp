#include "libs/zul_common/src/init_log.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/log_file.h"
#include "libs/zul_common/src/log_filter.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/sync.h"

namespace zul_common {

namespace fs = std::filesystem;
using log::Level;

namespace {

// Filters, formats and writes records to the rotating file, either in the logging call or
// through a writer thread that drains a queue.
class FileLogger final : public log::Logger {
 public:
  FileLogger(LogFilter filter, LogFileOptions options, bool async)
      : filter_(std::move(filter)), clock_(options.clock), file_(std::move(options)) {
    if (async) writer_ = std::thread([this] { write_queued(); });
  }

  ~FileLogger() override {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }

  void log(const log::Record& record) override {
    if (!filter_.matches(record.message)) return;
    LocalTime at = clock_->now();
    std::string line = format_log_line(at, record);
    std::lock_guard guard(lock_);
    if (!writer_.joinable()) {
      file_.write(at, line);
      return;
    }
    queue_.emplace_back(at, std::move(line));
    wake_.notify_one();
  }

  void flush() override {
    std::unique_lock guard(lock_);
    drained_.wait(guard, [this] { return queue_.empty() && !writing_; });
  }

 private:
  void write_queued() {
    std::unique_lock guard(lock_);
    while (true) {
      wake_.wait(guard, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;  // stopping, and everything is written
      std::deque<std::pair<LocalTime, std::string>> batch;
      batch.swap(queue_);
      writing_ = true;
      guard.unlock();
      for (const auto& [at, line] : batch) file_.write(at, line);
      guard.lock();
      writing_ = false;
      drained_.notify_all();
    }
  }

  const LogFilter filter_;
  const std::shared_ptr<const LogClock> clock_;
  RotatingLogFile file_;  // written under lock_ in the logging call, or by writer_ alone

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::pair<LocalTime, std::string>> queue_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;  // only with asynchronous writing
};

struct InitState {
  bool done = false;
  log::Logger* installed = nullptr;
  bool flush_at_exit = false;  // an exit handler cannot be taken back, so it stays registered
};

// The once-only guard of the set-up; held for the whole set-up, so concurrent first calls
// wait for it.
Locked<InitState>& INIT() {
  static auto* state = new Locked<InitState>();
  return *state;
}

[[maybe_unused]] const bool kResetRegistered = process_state::register_reset("init_log::INIT", [] {
  auto state = INIT().lock();
  state->done = false;
  if (state->installed == nullptr) return;
  Level level = log::max_level();
  std::unique_ptr<log::Logger> current = log::testing::replace_logger(nullptr);
  if (current.get() != state->installed) {
    // Another logger stands in for ours; whoever installed it owns ours now.
    log::testing::replace_logger(std::move(current));
    log::set_max_level(level);
  }
  state->installed = nullptr;
});

}  // namespace

void LogHandle::flush() const {
  log::flush();
}

std::optional<LogHandle> init_log(bool async, std::string_view name) {
  auto state = INIT().lock();
  if (state->done) return std::nullopt;
  state->done = true;

  // Without a home there is no log directory; a relative path would land wherever the
  // process happens to run.
  fs::path directory = config::Config::log_path();
  if (directory.empty()) return std::nullopt;
  if (!name.empty()) directory /= fs::path(name);
  LogFilter filter = log_filter_from_env();

  std::error_code ec;
  fs::create_directories(directory, ec);
  if (!fs::is_directory(directory, ec)) return std::nullopt;

  Level max_level = filter.max_level();
  auto logger = std::make_unique<FileLogger>(
      std::move(filter), LogFileOptions{.directory = directory, .stem = executable_stem()}, async);
  log::Logger* installed = logger.get();
  if (!log::set_logger(std::move(logger))) return std::nullopt;
  state->installed = installed;
  log::set_max_level(max_level);

  if (async && !state->flush_at_exit) {
    state->flush_at_exit = true;
    std::atexit([] { log::flush(); });
  }
  return LogHandle();
}

}  // namespace zul_common
