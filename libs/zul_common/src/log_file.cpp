/*
 * Appends log lines to one current file, moves it to a time-stamped name on a new local day or
 * past a size limit, and deletes surplus finished files in the background. write() opens or
 * rotates as needed, then appends; open_first() and rotate() both go through retire(), which finds
 * a free name, and then wake the clean-up thread. Descriptor, day and byte count have no lock, as
 * callers must write one at a time; the two clean-up flags are guarded by cleanup_lock_. Clean-up
 * judges by file names alone, so rotated_name() and parse_rotated_name() must agree.
 */
#include "libs/zul_common/src/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace zul_common {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kCurrentInfix = "_rCURRENT";
constexpr std::string_view kRotatedInfix = "_r";
constexpr std::string_view kRestartPart = ".restart-";
constexpr std::string_view kSuffix = ".log";
constexpr std::string_view kStampShape = "0000-00-00_00-00-00";  // 0 stands for a digit

class SystemLogClock final : public LogClock {
 public:
  LocalTime now() const override { return local(system_clock::now()); }
  LocalTime local(system_clock::time_point t) const override {
    time_t secs = system_clock::to_time_t(t);
    struct tm parts {};
    // The offset is the one in force at `t`, so daylight saving is respected. If the conversion
    // fails, offset 0 makes the time read as UTC.
    if (localtime_r(&secs, &parts) == nullptr) return LocalTime{t, std::chrono::seconds(0)};
    return LocalTime{t, std::chrono::seconds(parts.tm_gmtoff)};
  }
};

struct Civil {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<microseconds> time;
};

Civil civil(const LocalTime& at) {
  auto local = floor<microseconds>(at.utc) + at.offset;
  auto day = floor<days>(local);
  return Civil{std::chrono::year_month_day(day), std::chrono::hh_mm_ss(local - day)};
}

// Days since 1970-01-01 on the local calendar: 23:30 UTC on 1 May at +02:00 is 01:30 on 2 May, so
// it counts as 2 May.
int64_t local_day(const LocalTime& at) {
  return floor<days>(at.utc + at.offset).time_since_epoch().count();
}

void report(std::string_view what, const fs::path& path, int err) {
  fmt::print(stderr, "log file: {} {}: {}\n", what, path.string(), std::strerror(err));
}

bool is_stamp(std::string_view s) {
  if (s.size() != kStampShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kStampShape[i] == '0' ? !digit : s[i] != kStampShape[i]) return false;
  }
  return true;
}

std::string rotated_name(std::string_view stem, const std::string& stamp, unsigned restart) {
  std::string name = fmt::format("{}{}{}", stem, kRotatedInfix, stamp);
  if (restart != 0) name += fmt::format("{}{}", kRestartPart, restart);
  return name + std::string(kSuffix);
}

// A finished file of `stem`: its stamp and restart number, or nullopt for any other name.
std::optional<std::pair<std::string, unsigned>> parse_rotated_name(std::string_view name,
                                                                   std::string_view stem) {
  std::string prefix = std::string(stem) + std::string(kRotatedInfix);
  // The prefix ends in "_r", which cannot overlap the start of ".log", so both removals below stay
  // within the name.
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(kSuffix.size());
  // This also keeps the current file out of the clean-up: its name leaves "CURRENT" here, which is
  // no stamp.
  if (name.size() < kStampShape.size() || !is_stamp(name.substr(0, kStampShape.size()))) {
    return std::nullopt;
  }
  std::string stamp(name.substr(0, kStampShape.size()));
  std::string_view rest = name.substr(kStampShape.size());
  if (rest.empty()) return std::make_pair(stamp, 0u);
  if (!rest.starts_with(kRestartPart)) return std::nullopt;
  rest.remove_prefix(kRestartPart.size());
  // At most nine digits: 999999999 fits an unsigned, so std::stoul cannot throw and the cast loses
  // nothing.
  if (rest.empty() || rest.size() > 9 ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::make_pair(stamp, static_cast<unsigned>(std::stoul(std::string(rest))));
}

void remove_old_log_files(const fs::path& directory, std::string_view stem, size_t keep) {
  std::vector<std::tuple<std::string, unsigned, fs::path>> finished;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto parsed = parse_rotated_name(it->path().filename().string(), stem)) {
      finished.emplace_back(parsed->first, parsed->second, it->path());
    }
  }
  if (ec) {
    report("cannot list", directory, ec.value());
    return;
  }
  if (finished.size() <= keep) return;
  // Newest first: fixed-width stamps sort as text in time order, and restart numbers compare as
  // numbers, so .restart-10 is newer than .restart-9. With 33 files and keep = 31, indices 31 and
  // 32 are deleted.
  std::sort(finished.begin(), finished.end(), std::greater<>());
  for (size_t i = keep; i < finished.size(); ++i) {
    const fs::path& path = std::get<2>(finished[i]);
    if (!fs::remove(path, ec) && ec) report("cannot remove", path, ec.value());
  }
}

}  // namespace

std::shared_ptr<const LogClock> system_log_clock() {
  static const auto clock = std::make_shared<const SystemLogClock>();
  return clock;
}

std::string format_log_line(const LocalTime& at, const log::Record& record) {
  Civil c = civil(at);
  auto offset_minutes = std::chrono::duration_cast<std::chrono::minutes>(at.offset).count();
  // The sign is split off before dividing: -330 minutes prints as -05:30, where dividing the
  // negative number would give both parts a minus.
  char sign = offset_minutes < 0 ? '-' : '+';
  offset_minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}] {} [{}:{}] {}\n",
                     static_cast<int>(c.date.year()), static_cast<unsigned>(c.date.month()),
                     static_cast<unsigned>(c.date.day()), c.time.hours().count(),
                     c.time.minutes().count(), c.time.seconds().count(),
                     c.time.subseconds().count(), sign, offset_minutes / 60, offset_minutes % 60,
                     log::level_name(record.level),
                     record.file.empty() ? std::string_view("<unnamed>") : record.file, record.line,
                     record.message);
}

std::string format_file_stamp(const LocalTime& at) {
  Civil c = civil(at);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", static_cast<int>(c.date.year()),
                     static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()),
                     c.time.hours().count(), c.time.minutes().count(), c.time.seconds().count());
}

std::string executable_stem() {
  std::string first;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::getline(cmdline, first, '\0');
  if (first.empty() && program_invocation_name != nullptr) first = program_invocation_name;
  return fs::path(first).stem().string();
}

std::optional<system_clock::time_point> file_start_time(const fs::path& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) {
    return std::nullopt;
  }
  const struct statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

RotatingLogFile::RotatingLogFile(LogFileOptions options) : options_(std::move(options)) {}

RotatingLogFile::~RotatingLogFile() {
  {
    // Set under the lock, so that the thread cannot miss it between testing its condition and
    // going to sleep. The join must come before the members the thread uses are destroyed.
    std::lock_guard guard(cleanup_lock_);
    stopping_ = true;
  }
  cleanup_wake_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

fs::path RotatingLogFile::current_path() const {
  return options_.directory / (options_.stem + std::string(kCurrentInfix) + std::string(kSuffix));
}

void RotatingLogFile::write(const LocalTime& at, std::string_view line) {
  // Size is tested before the write, so a line is not split over two files and a file may pass the
  // limit by its last line: at exactly 16,777,216 bytes the next line still goes in.
  if (!started_) {
    open_first(at);
  } else if (fd_ >= 0 && (local_day(at) > rotation_day_ || written_ > options_.size_limit)) {
    rotate(at);
  }
  // There is no descriptor at the first record, after a rotation or after a failed open, so each
  // record retries the open; if that fails, the line is dropped.
  if (fd_ < 0 && !open_current(at)) return;

  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    // A short write goes round again with the rest. Zero bytes written counts as an I/O error,
    // since retrying could loop for ever.
    if (n <= 0) {
      report("cannot write", current_path(), n < 0 ? errno : EIO);
      return;
    }
    written_ += static_cast<uint64_t>(n);
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void RotatingLogFile::open_first(const LocalTime& at) {
  started_ = true;
  cleanup_thread_ = std::thread([this] { cleanup_loop(); });

  fs::path current = current_path();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(current, ec))) return;
  auto started = file_start_time(current);
  // When the start time cannot be read, this record's time names the old file. If the move fails,
  // the old file stays and open_current() appends to it.
  if (retire(current, started ? options_.clock->local(*started) : at)) request_cleanup();
}

bool RotatingLogFile::open_current(const LocalTime& at) {
  fs::path current = current_path();
  fd_ = ::open(current.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    report("cannot open", current, errno);
    return false;
  }
  file_start_ = at;
  rotation_day_ = local_day(at);
  written_ = 0;
  return true;
}

void RotatingLogFile::rotate(const LocalTime& at) {
  // Renaming leaves the open descriptor valid, so it is closed only once the move has worked.
  // After a failure file_start_ is unchanged, and a later rotation still uses the original start
  // time.
  if (!retire(current_path(), file_start_)) {
    // Keep writing to the file we have; try again after another day or another full file.
    rotation_day_ = local_day(at);
    written_ = 0;
    return;
  }
  ::close(fd_);
  fd_ = -1;
  request_cleanup();
}

bool RotatingLogFile::retire(const fs::path& from, const LocalTime& started) {
  std::string stamp = format_file_stamp(started);
  for (unsigned restart = 0; restart < 100'000; ++restart) {
    fs::path to = options_.directory / rotated_name(options_.stem, stamp, restart);
    // RENAME_NOREPLACE makes the test for a free name and the move one step. A taken name gives
    // EEXIST and the next number is tried: the bare stamp, then .restart-1, .restart-2.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    int err = errno;
    if (err == EEXIST) continue;
    if (err == ENOENT) return true;  // removed behind our back: nothing left to keep
    if (err != EINVAL && err != ENOSYS) {
      report("cannot rename", from, err);
      return false;
    }
    // The file system cannot refuse to replace: look before moving.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    report("cannot rename", from, errno);
    return false;
  }
  report("cannot rename", from, EEXIST);
  return false;
}

void RotatingLogFile::request_cleanup() {
  {
    std::lock_guard guard(cleanup_lock_);
    cleanup_pending_ = true;
  }
  cleanup_wake_.notify_all();
}

void RotatingLogFile::cleanup_loop() {
  std::unique_lock guard(cleanup_lock_);
  while (true) {
    cleanup_wake_.wait(guard, [this] { return cleanup_pending_ || stopping_; });
    if (cleanup_pending_) {
      // Cleared before the pass, so a request arriving during it causes another one. The lock is
      // released meanwhile, so a rotation need not wait for the directory scan.
      cleanup_pending_ = false;
      guard.unlock();
      remove_old_log_files(options_.directory, options_.stem, kKeptLogFiles);
      guard.lock();
      continue;
    }
    // Tested only when no clean-up is pending, so a request made just before destruction is still
    // carried out.
    if (stopping_) return;
  }
}

}  // namespace zul_common
