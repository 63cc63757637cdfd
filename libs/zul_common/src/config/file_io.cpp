#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/text.h"

namespace zul_common::config {

namespace {

constexpr std::string_view kCreateDirectoryFailed = "Failed to create directory";
constexpr std::string_view kLoadFailed = "Failed to load configuration file";
constexpr std::string_view kWriteFailed = "Failed to write configuration file";
constexpr std::string_view kReadFailed = "Failed to read configuration file";
constexpr std::string_view kOpenFailed = "Failed to open configuration file";
constexpr std::string_view kPermissionsFailed = "Failed to set configuration file permissions";

std::atomic<std::chrono::nanoseconds (*)()> g_clock{nullptr};
std::atomic<uint64_t> g_next_thread_number{1};

// Finished writer calls per suffix, for tests that count writes.
Locked<std::map<std::string, size_t, std::less<>>>& store_counts() {
  static auto* counts = new Locked<std::map<std::string, size_t, std::less<>>>();
  return *counts;
}

// Files that a load found unreadable: before a store replaces one, its bytes are kept.
Locked<std::set<std::filesystem::path>>& unreadable_files() {
  static auto* files = new Locked<std::set<std::filesystem::path>>();
  return *files;
}

// Copies of unreadable files kept per file; the oldest beyond these are removed.
constexpr size_t kKeptUnreadable = 3;

const bool g_registered = process_state::register_reset("config file clock/store counts", [] {
  store_writer_detail::stop();
  unreadable_files().lock()->clear();
  g_clock.store(nullptr);
  store_counts().lock()->clear();
});

// Only the fixed text is shown; the system error stays underneath for the debug form.
Error failure(std::string_view text, int err) {
  return Error::with_errno(err, std::string(text));
}

// "{pid}_ThreadId({n})_{nanoseconds since the epoch}", the attempt number standing in for a
// clock that reads before the epoch.
// The thread is the one that stored the text, not the writer thread that writes it.
std::string unique_tag(uint64_t thread_number, uint64_t attempt) {
  std::chrono::nanoseconds now = wall_clock_since_epoch();
  uint64_t when = now.count() >= 0 ? static_cast<uint64_t>(now.count()) : attempt;
  return fmt::format("{}_ThreadId({})_{}", ::getpid(), thread_number, when);
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(kWriteFailed, errno);
    if (n == 0) return Error::io(ErrorKind::WriteZero, std::string(kWriteFailed));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Makes a finished rename durable. The new text is already whole on disk and visible, so a
// failure here is no reason to report the store as failed.
void sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = fd.get() < 0 ? errno : fsync_retrying(fd.get());
  if (err != 0) LOG_TOLERATED(Error::from_errno(err));
}

// The checks and the directory creation that come before the text is written; on the
// calling thread, so their failures are reported in the order of the Parts' steps.
Result<void> prepare_target(const std::filesystem::path& target) {
  if (!target.has_relative_path()) {
    std::string shown;
    toml_text::append_quoted(shown, text::to_utf8_lossy(target.native()));
    return Error::msg(fmt::format("Bad configuration directory: {} is a root or prefix", shown));
  }
  const std::filesystem::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return failure(kCreateDirectoryFailed, ec.value());
  }
  return Ok();
}

void finish_store(std::string_view suffix, const Result<void>& written, size_t served) {
  if (!written) LOG_ERROR("Failed to store {} config: {}", suffix, written.error().message());
  auto counts = store_counts().lock();
  if (auto it = counts->find(suffix); it != counts->end()) {
    it->second += served;
  } else {
    counts->emplace(std::string(suffix), served);
  }
}

Result<std::optional<toml::table>> parse_text(std::string_view content) {
  if (!text::is_valid_utf8(content)) {
    return Error::io(ErrorKind::InvalidData, std::string(kReadFailed));
  }
  // One mark at the very start is skipped; the parser must not skip a second one.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
  if (content.starts_with(kByteOrderMark)) return Error::msg(std::string(kBadTomlData));
  Result<toml::table> table = parse_toml(content);
  if (!table) return table.error();
  return std::optional<toml::table>(std::move(*table));
}

// An open or read that failed because this process ran short (no descriptor left in it or in
// the system, no memory): the file's bytes were never seen, so nothing is known against them.
bool lacked_resources(const Error& error) {
  switch (error.os_code()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

Result<std::string> read_all(int fd) {
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(kReadFailed, errno);
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

// "<file name>.unreadable-" followed by the UTC time, e.g. "20261222T001500.123456789Z", so
// that names sort by age.
std::string unreadable_copy_prefix(const std::filesystem::path& target) {
  return target.filename().native() + ".unreadable-";
}

std::string utc_stamp() {
  const int64_t ns = std::max<int64_t>(0, wall_clock_since_epoch().count());
  const time_t seconds = static_cast<time_t>(ns / 1'000'000'000);
  tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ns % 1'000'000'000);
}

// Removes the oldest kept copies of `target` beyond kKeptUnreadable.
void prune_unreadable_copies(const std::filesystem::path& target) {
  const std::string prefix = unreadable_copy_prefix(target);
  std::vector<std::filesystem::path> kept;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    if (entry.path().filename().native().starts_with(prefix)) kept.push_back(entry.path());
  }
  std::sort(kept.begin(), kept.end());
  for (size_t i = 0; i + kKeptUnreadable < kept.size(); ++i) ::unlink(kept[i].c_str());
}

// Keeps the bytes of a target that could not be read in a file of their own beside it, before
// the target is replaced: a record that fell back to its defaults must not take the user's
// id, keys or settings with it. Fails, and the store with it, when the bytes cannot be kept.
Result<void> keep_unreadable(const std::filesystem::path& target) {
  UniqueFd in(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return errno == ENOENT ? Ok() : failure(kWriteFailed, errno);
  Result<std::string> bytes = read_all(in.get());
  if (!bytes) return failure(kWriteFailed, EIO);
  const std::string base = unreadable_copy_prefix(target) + utc_stamp();
  std::filesystem::path copy;
  int raw_fd = -1;
  for (int attempt = 0; raw_fd < 0; ++attempt) {
    copy = target.parent_path() / (attempt == 0 ? base : fmt::format("{}-{}", base, attempt));
    raw_fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw_fd < 0 && errno != EEXIST && errno != EINTR) return failure(kWriteFailed, errno);
  }
  UniqueFd out(raw_fd);
  Result<void> kept = Ok();
  while (::fchmod(out.get(), 0600) != 0) {
    if (errno != EINTR) {
      kept = failure(kPermissionsFailed, errno);
      break;
    }
  }
  if (kept) kept = write_all(out.get(), *bytes);
  if (kept) {
    if (int err = fsync_retrying(out.get()); err != 0) kept = failure(kWriteFailed, err);
  }
  if (!kept) {
    ::unlink(copy.c_str());
    return kept;
  }
  LOG_WARN("Kept the unreadable configuration file '{}' as '{}'",
           text::to_utf8_lossy(target.native()), text::to_utf8_lossy(copy.native()));
  prune_unreadable_copies(target);
  return Ok();
}

Result<void> write_atomically(const std::filesystem::path& target, std::string_view rendered,
                              uint64_t thread_number) {
  const std::filesystem::path dir = target.parent_path();

  // A fresh name per attempt; O_EXCL and O_NOFOLLOW make sure nothing already there, a
  // planted link included, is ever written through.
  std::filesystem::path temp;
  int raw_fd = -1;
  for (uint64_t attempt = 1; raw_fd < 0; ++attempt) {
    temp = target;
    temp.replace_extension(unique_tag(thread_number, attempt));
    struct stat st;
    if (::stat(temp.c_str(), &st) == 0) continue;
    raw_fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (raw_fd < 0 && errno != EEXIST && errno != EINTR) return failure(kOpenFailed, errno);
  }
  UniqueFd fd(raw_fd);
  // The temporary file may hold secrets (the Config file holds the secret key in plain), so
  // no failure leaves it behind.
  struct RemoveUnlessRenamed {
    const std::filesystem::path& path;
    bool renamed = false;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(path.c_str());
    }
  } temp_file{temp};

  while (::fchmod(fd.get(), 0600) != 0) {
    if (errno != EINTR) return failure(kPermissionsFailed, errno);
  }
  if (Result<void> w = write_all(fd.get(), rendered); !w) return w;
  // Durable before it becomes visible: a crash must not leave an empty or cut-off file.
  if (int err = fsync_retrying(fd.get()); err != 0) return failure(kWriteFailed, err);
  if (int err = fd.close(); err != 0) return failure(kWriteFailed, err);
  const bool was_unreadable = unreadable_files().lock()->contains(target);
  if (was_unreadable) {
    if (Result<void> kept = keep_unreadable(target); !kept) return kept;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return failure(kWriteFailed, errno);
  temp_file.renamed = true;
  if (was_unreadable) unreadable_files().lock()->erase(target);
  sync_directory(dir);
  return Ok();
}

}  // namespace

std::chrono::nanoseconds wall_clock_since_epoch() {
  if (auto now = g_clock.load()) return now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
}

namespace file_io_detail {

void store_rendered(std::string_view suffix, const Result<std::string>& rendered) {
  const std::filesystem::path target = Config::file_(suffix);
  Result<void> early = prepare_target(target);
  if (early && !rendered) early = rendered.error();
  if (!early) {
    finish_store(suffix, early, 1);
    return;
  }
  store_writer_detail::submit(store_writer_detail::QueuedWrite{
      .suffix = std::string(suffix),
      .target = target,
      .text = std::make_shared<const std::string>(*rendered),
      .thread_number = testing::thread_number(),
  });
}

void write_queued(const store_writer_detail::QueuedWrite& write, size_t served) {
  finish_store(write.suffix, write_atomically(write.target, *write.text, write.thread_number),
               served);
}

Result<std::optional<toml::table>> read_table(const std::filesystem::path& path) {
  if (std::shared_ptr<const std::string> queued = store_writer_detail::queued_text(path)) {
    return parse_text(*queued);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<toml::table>();
    return failure(kLoadFailed, errno);
  }
  Result<std::string> content = read_all(fd.get());
  if (!content) return content.error();
  return parse_text(*content);
}

void load_failed(const std::filesystem::path& path, const Error& error, Config::LoadFor purpose) {
  LOG_ERROR("Failed to load config '{}': {}", text::to_utf8_lossy(path.native()), error.message());
  if (purpose == Config::LoadFor::kLook && lacked_resources(error)) return;
  unreadable_files().lock()->insert(path);
}

}  // namespace file_io_detail

namespace testing {

void set_clock(std::chrono::nanoseconds (*now)()) {
  g_clock.store(now);
}

size_t store_count(std::string_view suffix) {
  auto counts = store_counts().lock();
  auto it = counts->find(suffix);
  return it == counts->end() ? 0 : it->second;
}

uint64_t thread_number() {
  thread_local const uint64_t number = g_next_thread_number.fetch_add(1);
  return number;
}

}  // namespace testing

}  // namespace zul_common::config
