// The log file: line format, file names, and the writer that rotates and cleans up.
//
// In a log directory the writer keeps
//     {stem}_rCURRENT.log                  the file being written
//     {stem}_r%Y-%m-%d_%H-%M-%S.log        a finished file, named after the local time at
//                                          which it was started
// where the stem is the file name of the running executable without its extension. A finished
// file whose name is taken already gets ".restart-N" before ".log" (the lowest free N), so no
// file is ever replaced. The 31 newest finished files are kept; older ones are deleted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "libs/zul_common/src/log.h"

namespace zul_common {

// A moment with the UTC offset of the local time zone at that moment.
struct LocalTime {
  std::chrono::system_clock::time_point utc;
  std::chrono::seconds offset{0};

  bool operator==(const LocalTime&) const = default;
};

// The clock of the log: the time of each record and the local-time conversion of file times.
// Implementations must be safe for concurrent use.
class LogClock {
 public:
  virtual ~LogClock() = default;
  virtual LocalTime now() const = 0;
  virtual LocalTime local(std::chrono::system_clock::time_point t) const = 0;
};

// The system clock in the process's time zone.
std::shared_ptr<const LogClock> system_log_clock();

// "[2024-05-01 09:30:00.123456 +02:00] INFO [src/ipc/ipc.cpp:42] message\n": the record's
// file, or "<unnamed>" when it has none, and its line (0 when it has none). The target is
// not written.
std::string format_log_line(const LocalTime& at, const log::Record& record);

// "2024-05-01_09-30-00": the stamp of a finished file's name.
std::string format_file_stamp(const LocalTime& at);

// The file name of the running executable without its extension, from the first program
// argument; empty when the process has none.
std::string executable_stem();

// When a file was started: its birth time where the file system records one, else its last
// modification time; nullopt when the file cannot be examined.
std::optional<std::chrono::system_clock::time_point> file_start_time(
    const std::filesystem::path& path);

struct LogFileOptions {
  std::filesystem::path directory;
  std::string stem;
  // A new file is started once more than this many bytes were written to the current one.
  uint64_t size_limit = 16'777'216;
  std::shared_ptr<const LogClock> clock = system_log_clock();
};

inline constexpr size_t kKeptLogFiles = 31;

// The rotating file writer.
//
// The current file is opened at the first record. A current file left by an earlier run is
// not appended to: it is first moved to its finished name, stamped with the time it was
// started. Before each record, a new current file is started when the record's local day is
// later than the day the current file was started, or when more than `size_limit` bytes were
// written to it. Each rotation wakes a clean-up thread, started with the first record, that
// deletes all but the newest finished files of this stem.
//
// Failures (open, write, rename, delete) are reported on standard error and never reach the
// caller; a file that cannot be rotated is written on.
//
// Not safe for concurrent writes: the caller serialises write(). The destructor waits for the
// clean-up thread.
class RotatingLogFile {
 public:
  explicit RotatingLogFile(LogFileOptions options);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Writes one formatted line made at `at`.
  void write(const LocalTime& at, std::string_view line);

  std::filesystem::path current_path() const;

 private:
  void open_first(const LocalTime& at);
  bool open_current(const LocalTime& at);
  void rotate(const LocalTime& at);
  // Moves `from` to the finished name of a file started at `started`; false on failure.
  bool retire(const std::filesystem::path& from, const LocalTime& started);
  void request_cleanup();
  void cleanup_loop();

  LogFileOptions options_;
  int fd_ = -1;
  bool started_ = false;
  LocalTime file_start_;      // names the current file when it is retired
  int64_t rotation_day_ = 0;  // local day after which a record starts a new file
  uint64_t written_ = 0;

  std::mutex cleanup_lock_;
  std::condition_variable cleanup_wake_;
  bool cleanup_pending_ = false;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

}  // namespace zul_common
