#include "libs/ferrow/src/common/hwcodec.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/sync.h"
#include "libs/zul_common/src/unique_fd.h"

extern char** environ;

namespace ferrow::common::hwcodec {

namespace {

using zul_common::Error;
using zul_common::Lazy;
using zul_common::Locked;
using zul_common::Result;

// ---- The record held in memory ----

Lazy<Locked<std::optional<HwCodecConfig>>> CONFIG([] {
  return std::make_unique<Locked<std::optional<HwCodecConfig>>>();
});
Lazy<Locked<bool>> CONFIG_SET_BY_IPC([] { return std::make_unique<Locked<bool>>(); });

const bool g_config_registered =
    zul_common::process_state::register_reset("hwcodec CONFIG/CONFIG_SET_BY_IPC", [] {
      CONFIG.reset_for_test();
      CONFIG_SET_BY_IPC.reset_for_test();
    });

// The "_hwcodec" file: one text, the record's pretty JSON.
struct HwcodecFile {
  std::string config;
  static constexpr auto fields() {
    return std::make_tuple(zul_common::field("config", &HwcodecFile::config));
  }
};

template <class E>
std::string_view name_of(E v) {
  return zul_common::json::UnitEnum<E>::names[static_cast<size_t>(v)];
}

void append_debug(std::string& out, const std::vector<CodecInfo>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    const CodecInfo& c = list[i];
    if (i > 0) out += ", ";
    // Texts quoted with escapes, so that one record stays on one log line.
    out += fmt::format(
        "CodecInfo {{ name: {}, second_name: {}, format: {}, priority: {}, hwdevice: {} }}",
        zul_common::json::encode(c.name),
        c.second_name ? fmt::format("Some({})", zul_common::json::encode(*c.second_name)) : "None",
        name_of(c.format), c.priority, name_of(c.hwdevice));
  }
  out += ']';
}

// ---- The check process ----

// The one start of the check in this process; runs only once a watcher thread exists.
Lazy<Locked<bool>> ONCE([] { return std::make_unique<Locked<bool>>(); });
Locked<std::optional<testing::CheckSettings>> g_check_settings;
Locked<std::optional<testing::WatchReport>> g_last_watch;

const bool g_check_registered =
    zul_common::process_state::register_reset("hwcodec ONCE/check settings", [] {
      ONCE.reset_for_test();
      *g_check_settings.lock() = std::nullopt;
      *g_last_watch.lock() = std::nullopt;
    });

// "exit status: 0", "signal: 9 (SIGKILL)".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    return fmt::format("signal: {} ({}){}", sig,
                       abbrev ? fmt::format("SIG{}", abbrev) : std::string("unknown"),
                       WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return fmt::format("unix_wait_status({})", status);
}

// A path whose last component names a file, not "/", "." or "..".
bool ends_in_file_name(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

// The child's pid, or none when it could not be started. `program` is also its argv[0].
std::optional<pid_t> spawn_check(const std::string& program) {
  const std::string arg(kCheckHwcodecConfigArg);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
    return std::nullopt;
  return pid;
}

enum class Poll { Ended, Running, Failed };

Poll poll_child(pid_t pid, int& status, int& err) {
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return Poll::Ended;
  if (r == 0) return Poll::Running;
  err = errno;
  return Poll::Failed;
}

testing::WatchReport watch(const testing::CheckSettings& settings) {
  testing::WatchReport report;
  // Started by the path the link names, read once, so the child shows its own name.
  const std::optional<std::filesystem::path> exe =
      settings.executable.empty() ? running_executable() : settings.executable;
  if (!exe || !ends_in_file_name(*exe)) return report;
  const std::optional<pid_t> pid = spawn_check(exe->string());
  if (!pid) return report;
  report.pid = *pid;
  // Opened while the child is still unreaped, so it names this child for good.
  zul_common::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  const int pidfd_error = pidfd.valid() ? 0 : errno;

  int status = 0;
  int err = 0;
  bool ended = false;
  while (!ended && report.polls < settings.polls) {
    std::this_thread::sleep_for(settings.interval);  // resumes after a signal
    ++report.polls;
    // A failed poll counts as a child that has not ended yet.
    ended = poll_child(*pid, status, err) == Poll::Ended;
  }
  if (!ended) {
    if (!pidfd.valid()) {
      LOG_TOLERATED(Error::from_errno(pidfd_error));
    } else if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) {
      LOG_TOLERATED(Error::from_errno(errno));
    } else {
      report.kill_sent = true;
    }
  }
  std::this_thread::sleep_for(settings.pause);

  switch (ended ? Poll::Ended : poll_child(*pid, status, err)) {
    case Poll::Ended:
      LOG_INFO("Check hwcodec config, exit with: {}", describe_status(status));
      break;
    case Poll::Running: {
      LOG_INFO("Check hwcodec config, status not ready yet, let's really wait");
      pid_t r;
      while ((r = ::waitpid(*pid, &status, 0)) < 0 && errno == EINTR) {
      }
      const std::string outcome = r == *pid
                                      ? fmt::format("Ok({})", describe_status(status))
                                      : fmt::format("Err({})", Error::from_errno(errno).debug());
      LOG_INFO("Check hwcodec config, wait result: {}", outcome);
      break;
    }
    case Poll::Failed:
      LOG_ERROR("Check hwcodec config, error attempting to wait: {}",
                Error::from_errno(err).message());
      break;
  }
  return report;
}

}  // namespace

// ---- The record ----

Result<HwCodecConfig> from_json(std::string_view text) {
  return zul_common::json::decode<HwCodecConfig>(text);
}

std::string to_json(const HwCodecConfig& record) {
  return zul_common::json::encode(record);
}

std::string to_json_pretty(const HwCodecConfig& record) {
  return zul_common::json::encode_pretty(record);
}

std::string debug_form(const HwCodecConfig& record) {
  std::string out = fmt::format("HwCodecConfig {{ signature: {}, ram_encode: ", record.signature);
  append_debug(out, record.ram_encode);
  out += ", ram_decode: ";
  append_debug(out, record.ram_decode);
  out += " }";
  return out;
}

void HwCodecConfig::set(std::string_view text) {
  // Text that is no record still counts as a record that was set: the default one.
  Result<HwCodecConfig> read = from_json(text);
  HwCodecConfig record = read ? std::move(read).value() : HwCodecConfig{};
  LOG_INFO("set hwcodec config");
  LOG_DEBUG("{}", debug_form(record));
  // The file first, with neither lock held during the write.
  zul_common::config::write_config_file(HwcodecFile{to_json_pretty(record)}, kHwcodecSuffix);
  *CONFIG->lock() = std::move(record);
  // Raised after the record is in place, so a reader that sees it always finds a record.
  *CONFIG_SET_BY_IPC->lock() = true;
}

std::optional<HwCodecConfig> HwCodecConfig::get_set_value() {
  if (!CONFIG_SET_BY_IPC->get()) return std::nullopt;
  return CONFIG->get();
}

bool HwCodecConfig::already_set() {
  return CONFIG_SET_BY_IPC->get();
}

// ---- The check process ----

void start_check_process() {
  if (zul_common::config::Config::get_option("enable-hwcodec") == "N") return;
  if (HwCodecConfig::already_set()) return;
  auto once = ONCE->lock();
  if (*once) return;
  testing::CheckSettings settings = g_check_settings.get().value_or(testing::CheckSettings{});
  try {
    std::thread([settings = std::move(settings), work = zul_common::process_state::DetachedWork()] {
      *g_last_watch.lock() = watch(settings);
    }).detach();
  } catch (const std::system_error& e) {
    LOG_ERROR("Check hwcodec config, failed to start the watcher thread: {}", e.what());
    return;
  }
  *once = true;
}

namespace testing {

void set_check_settings(std::optional<CheckSettings> settings) {
  *g_check_settings.lock() = std::move(settings);
}

std::optional<WatchReport> last_watch() {
  return g_last_watch.get();
}

bool check_started() {
  return ONCE->get();
}

}  // namespace testing

}  // namespace ferrow::common::hwcodec
