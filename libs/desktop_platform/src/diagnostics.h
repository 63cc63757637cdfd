// The platform's diagnostic log, which the native privacy layer writes to instead of the
// service's log. Safe for concurrent use.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace desktop_platform {

class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  virtual void log(std::string_view line) = 0;
};

// Writes each line to standard error in one write.
class StderrDiagnostics final : public Diagnostics {
 public:
  void log(std::string_view line) override;
};

// Keeps the lines for a test.
class RecordingDiagnostics final : public Diagnostics {
 public:
  void log(std::string_view line) override;
  std::vector<std::string> lines() const;
  size_t count(std::string_view line) const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace desktop_platform
