// Captures log records in memory for assertions on exact lines.
//
// While a LogCapture lives it is the process logger (every level, every target); the
// previous logger comes back when it ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/zul_common/src/log.h"

namespace test_support {

struct CapturedRecord {
  zul_common::log::Level level;
  std::string target;
  std::string file;
  uint32_t line;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // The messages, in order, optionally only those of one level.
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(zul_common::log::Level level) const;
  // True when some record has exactly this level and message.
  bool contains(zul_common::log::Level level, const std::string& message) const;
  // Number of records with exactly this message, any level.
  size_t count(const std::string& message) const;
  void clear();

  struct Sink;  // shared with the logger it installs

 private:
  std::shared_ptr<Sink> sink_;
  std::unique_ptr<zul_common::log::Logger> previous_;
  int previous_level_;
};

}  // namespace test_support
