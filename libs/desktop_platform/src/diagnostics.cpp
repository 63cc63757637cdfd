#include "libs/desktop_platform/src/diagnostics.h"

#include <unistd.h>

#include <algorithm>

namespace desktop_platform {

void StderrDiagnostics::log(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write keeps lines of concurrent writers whole; a failed write is nothing we can report.
  ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  (void)written;
}

void RecordingDiagnostics::log(std::string_view line) {
  std::lock_guard guard(lock_);
  lines_.emplace_back(line);
}

std::vector<std::string> RecordingDiagnostics::lines() const {
  std::lock_guard guard(lock_);
  return lines_;
}

size_t RecordingDiagnostics::count(std::string_view line) const {
  std::lock_guard guard(lock_);
  return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}

void RecordingDiagnostics::clear() {
  std::lock_guard guard(lock_);
  lines_.clear();
}

}  // namespace desktop_platform
