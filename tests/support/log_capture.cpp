/*
 * Swaps a recording logger into the process for the lifetime of a LogCapture. The logger and the
 * capture share one Sink: log() appends to it under its lock, and the queries work on a copy taken
 * under the same lock, so records may arrive from other threads meanwhile.
 */
#include "tests/support/log_capture.h"

#include <algorithm>

namespace test_support {

using zul_common::log::Level;

struct LogCapture::Sink {
  mutable std::mutex lock;
  std::vector<CapturedRecord> records;
};

namespace {

class CaptureLogger : public zul_common::log::Logger {
 public:
  // Shares ownership of the sink, so the records stay valid for as long as either the logger or
  // the capture exists.
  explicit CaptureLogger(std::shared_ptr<LogCapture::Sink> sink) : sink_(std::move(sink)) {}
  bool enabled(Level, std::string_view) const override { return true; }
  void log(const zul_common::log::Record& r) override;

 private:
  std::shared_ptr<LogCapture::Sink> sink_;
};

}  // namespace

void CaptureLogger::log(const zul_common::log::Record& r) {
  std::lock_guard guard(sink_->lock);
  sink_->records.push_back(CapturedRecord{r.level, std::string(r.target), std::string(r.file),
                                          r.line, std::string(r.message)});
}

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  // The level is saved before it is raised to Trace, so the destructor can put it back. Captures
  // that overlap must end in reverse order, or the later one reinstalls the logger of the earlier.
  previous_level_ = zul_common::log::g_max_level.load();
  previous_ = zul_common::log::testing::replace_logger(std::make_unique<CaptureLogger>(sink_));
  zul_common::log::set_max_level(Level::Trace);
}

LogCapture::~LogCapture() {
  zul_common::log::testing::replace_logger(std::move(previous_));
  zul_common::log::set_max_level(static_cast<Level>(previous_level_));
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard guard(sink_->lock);
  return sink_->records;
}

// Goes through records() without taking the lock itself, since std::mutex must not be locked twice
// by one thread.
std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(r.message);
  return out;
}

std::vector<std::string> LogCapture::messages(Level level) const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

bool LogCapture::contains(Level level, const std::string& message) const {
  // Kept in a local because each call returns a new copy, and both iterators must come from the
  // same one.
  auto rs = records();
  return std::any_of(rs.begin(), rs.end(),
                     [&](const auto& r) { return r.level == level && r.message == message; });
}

size_t LogCapture::count(const std::string& message) const {
  auto rs = records();
  return std::count_if(rs.begin(), rs.end(), [&](const auto& r) { return r.message == message; });
}

// The logger stays installed, so later records are collected from an empty list on.
void LogCapture::clear() {
  std::lock_guard guard(sink_->lock);
  sink_->records.clear();
}

}  // namespace test_support
