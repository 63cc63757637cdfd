/*
 * Decides whether the peer of an accepted local socket may stay, using the pid and uid the kernel
 * holds for it, the owner of the console and the executables of both processes. admit_peer drives
 * the rest: the user check comes first, and only a peer that passes it reaches the executable
 * check, which resolves /proc links and compares files. A user refusal passes through a log
 * throttle, while an executable refusal is logged directly. The console path, the executable path,
 * the clock and the throttle are process-wide and shared between threads through locks and an
 * atomic.
 */
#include "src/ipc/auth/ipc_auth.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "libs/zul_common/src/debug_form.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/text.h"
#include "src/common/common.h"

namespace libkorvel::ipc::ipc_auth {

using zul_common::Error;
using zul_common::Locked;

namespace {

constexpr std::string_view kConsoleDevice = "/dev/console";
constexpr size_t kExePathBufferSize = 4096;
constexpr auto kLogWindow = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock::time_point (*)();

std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::now();
}

// A fresh throttle has no last time, so the first refusal after start or reset is logged at once.
zul_common::Lazy<Locked<LogThrottle>> g_log_throttle([] {
  return std::make_unique<Locked<LogThrottle>>();
});
// Atomic because set_clock may swap the pointer while another thread is judging a refusal; that
// thread then uses the old clock or the new one, both valid functions.
std::atomic<Clock> g_clock{&steady_now};
Locked<std::optional<std::string>> g_console_device;
Locked<std::optional<std::filesystem::path>> g_current_exe;

// The bool exists only so that its initializer runs at static initialization and registers the
// reset. The lambda has to put back each replaceable global above, so a new one must be added here
// too.
const bool g_registered = zul_common::process_state::register_reset("LOG_THROTTLE", [] {
  g_log_throttle.reset_for_test();
  g_clock.store(&steady_now);
  *g_console_device.lock() = std::nullopt;
  *g_current_exe.lock() = std::nullopt;
});

std::optional<struct ucred> peer_credentials(int socket_fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The kernel writes back how many bytes it filled in. A length other than the full struct counts
  // as a failed read, so callers don't act on half-filled credentials.
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred;
}

// The path as text, invalid UTF-8 replaced, the way it appears in messages.
std::string display(const std::filesystem::path& p) {
  return zul_common::text::to_utf8_lossy(p.native());
}

Error from_error_code(const std::error_code& ec, std::string text) {
  return Error::with_errno(ec.value(), std::move(text));
}

std::string os_text(const std::error_code& ec) {
  return Error::from_errno(ec.value()).message();
}

// Components of a path, as a comparison of paths sees them: repeated separators and "."
// components other than a leading one do not count.
struct Components {
  // Splitting drops the leading separator, so without this flag "/a" and "a" would compare equal.
  bool absolute = false;
  // Views into the string given to components_of, which must outlive this object.
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

// "/usr//bin/./x" becomes absolute with usr, bin, x. "./x" keeps its leading "." and so differs
// from "x". A ".." is kept as it stands, because dropping it with its predecessor could be wrong
// where that is a symbolic link.
Components components_of(const std::string& p) {
  Components c;
  std::string_view rest = p;
  c.absolute = rest.starts_with('/');
  bool first = true;
  while (!rest.empty()) {
    size_t end = rest.find('/');
    std::string_view part = rest.substr(0, end);
    // The last component needs its own case: npos + 1 wraps to 0, which would give the same text
    // again and loop forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty()) continue;
    if (part == "." && !(first && !c.absolute)) continue;
    c.parts.push_back(part);
    first = false;
  }
  return c;
}

// False for "/" and for an empty path. parent_path() of "/" is "/" itself, so the root must not
// pass for a file inside a directory.
bool has_parent(const std::filesystem::path& p) {
  return p.has_relative_path();
}

// The whole file name counts, extension included: "Service" passes, "service.bin" does not unless
// the application bears that name.
bool is_sibling_name(const std::filesystem::path& p, std::string_view app_name) {
  if (!p.has_filename()) return false;
  std::string name = zul_common::text::to_utf8_lossy(p.filename().native());
  return zul_common::text::equals_ignore_ascii_case(name, app_name) ||
         zul_common::text::equals_ignore_ascii_case(name, "service");
}

}  // namespace

std::optional<uint32_t> peer_pid(int socket_fd) {
  auto cred = peer_credentials(socket_fd);
  if (!cred || cred->pid <= 0) return std::nullopt;
  return static_cast<uint32_t>(cred->pid);
}

std::optional<uint32_t> peer_uid(int socket_fd) {
  auto cred = peer_credentials(socket_fd);
  // The kernel reports (uid_t)-1 for a socket that holds no peer credentials.
  if (!cred || cred->uid == static_cast<uid_t>(-1)) return std::nullopt;
  return static_cast<uint32_t>(cred->uid);
}

// Asks the file system on each call instead of caching, so a change of console owner counts from
// the next connection on.
std::optional<uint32_t> console_user_id() {
  std::string path = g_console_device.get().value_or(std::string(kConsoleDevice));
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_uid);
}

bool paths_refer_to_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Equal texts settle it without touching the disk, even when neither file exists.
  if (components_of(a.native()) == components_of(b.native())) return true;
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  // Inode numbers are unique only within one device, so both must match. Hard links to one file
  // count as the same file.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<std::filesystem::path> peer_exe_canonical_path_by_pid(uint32_t pid) {
  std::string link = fmt::format("/proc/{}/exe", pid);
  std::vector<char> buf(kExePathBufferSize);
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  // readlink sets errno only when it returns -1, so an empty result is reported with 0 rather than
  // a stale errno. It adds no terminating nul either, hence the explicit length n below.
  if (n < 1) {
    return Error::with_errno(n < 0 ? errno : 0,
                             fmt::format("Failed to query peer process path from pid {}", pid));
  }
  std::filesystem::path raw =
      zul_common::text::to_utf8_lossy(std::string_view(buf.data(), static_cast<size_t>(n)));
  std::error_code ec;
  // When the peer's executable has been removed or replaced on disk, the kernel appends "
  // (deleted)" to the link text, so this normally finds no such file and the peer is refused.
  std::filesystem::path canonical = std::filesystem::canonical(raw, ec);
  if (ec) {
    return from_error_code(ec, fmt::format("Failed to canonicalize peer executable path '{}': {}",
                                           display(raw), os_text(ec)));
  }
  return canonical;
}

Result<std::filesystem::path> current_exe_canonical_path() {
  std::filesystem::path exe;
  if (auto replaced = g_current_exe.get()) {
    exe = *replaced;
  } else {
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      return from_error_code(
          ec, fmt::format("Failed to resolve current executable path: {}", os_text(ec)));
    }
  }
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(exe, ec);
  if (ec) {
    return from_error_code(
        ec, fmt::format("Failed to canonicalize current executable path '{}': {}", display(exe),
                        os_text(ec)));
  }
  return canonical;
}

Result<void> ensure_peer_executable_matches_current_by_pid_opt(std::string_view postfix,
                                                               std::optional<uint32_t> pid) {
  if (!pid)
    return Error::msg(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));
  auto peer = peer_exe_canonical_path_by_pid(*pid);
  if (!peer) return peer.error();
  auto current = current_exe_canonical_path();
  if (!current) return current.error();
  if (paths_refer_to_same_file(*peer, *current)) return zul_common::Ok();
  // Lets two programs of one installation talk: /opt/x/service and /opt/x/ plus the application
  // name match here, in either role. Both names must qualify and both directories must be the
  // same, and any other postfix skips this and gets the mismatch error.
  if (postfix == "_service") {
    std::string app_name = common::get_app_name();
    if (has_parent(*peer) && has_parent(*current) &&
        paths_refer_to_same_file(peer->parent_path(), current->parent_path()) &&
        is_sibling_name(*peer, app_name) && is_sibling_name(*current, app_name)) {
      return zul_common::Ok();
    }
  }
  return Error::msg(
      fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', "
                  "current_exe='{}'",
                  postfix, *pid, display(*peer), display(*current)));
}

Locked<LogThrottle>& LOG_THROTTLE() {
  return g_log_throttle.get();
}

// With refusals at 0, 1, 3 and 6 seconds, the first is logged, the next two are counted, and the
// one at 6 is logged with "suppressed 2". The window runs from the last logged refusal, so a
// steady stream still yields a line about every 5 seconds. No timer flushes the count; it waits
// for the next logged refusal.
void log_rejected_service_connection(std::string_view postfix, std::optional<uint32_t> uid,
                                     std::optional<uint32_t> active_uid) {
  std::optional<uint64_t> logged_after;  // the suppressed count, when this one is logged
  {
    // The lock covers only the decision and is released at the end of this block, so formatting
    // and writing the line don't hold up other threads.
    auto throttle = LOG_THROTTLE().lock();
    auto now = g_clock.load()();
    if (!throttle->last_logged || now - *throttle->last_logged >= kLogWindow) {
      throttle->last_logged = now;
      logged_after = throttle->suppressed;
      throttle->suppressed = 0;
    } else {
      ++throttle->suppressed;
    }
  }
  if (!logged_after) return;
  std::string line = fmt::format(
      "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, "
      "peer_uid={}, active_uid={}",
      postfix, zul_common::optional_debug(uid), zul_common::optional_debug(active_uid));
  if (*logged_after > 0) line += fmt::format(" (suppressed {} similar events)", *logged_after);
  LOG_WARN("{}", line);
}

bool admit_peer(std::string_view postfix, int socket_fd) {
  std::optional<uint32_t> pid = peer_pid(socket_fd);
  std::optional<uint32_t> uid = peer_uid(socket_fd);
  std::optional<uint32_t> console = console_user_id();
  // With the console owned by 1000, uids 0 and 1000 pass while 1001 or an unreadable uid does not.
  // If the console owner is unknown, only uid 0 passes.
  bool user_allowed = uid && (*uid == 0 || (console && *uid == *console));
  if (!user_allowed) {
    log_rejected_service_connection(postfix, uid, console);
    return false;
  }
  // A missing pid is passed on as it is; the callee turns it into an error, so it ends in the
  // refusal below.
  Result<void> verdict = ensure_peer_executable_matches_current_by_pid_opt(postfix, pid);
  if (!verdict) {
    LOG_WARN(
        "Rejected unauthorized connection on protected service-scoped IPC channel due to "
        "executable mismatch: postfix={}, peer_pid={}, err={}",
        postfix, zul_common::optional_debug(pid), verdict.error().message());
    return false;
  }
  return true;
}

namespace testing {

void set_console_device(std::optional<std::string> path) {
  *g_console_device.lock() = path;
}

void set_current_exe(std::optional<std::filesystem::path> path) {
  *g_current_exe.lock() = path;
}

void set_clock(std::chrono::steady_clock::time_point (*now)()) {
  // Null is replaced here because log_rejected_service_connection calls the loaded pointer without
  // testing it.
  g_clock.store(now != nullptr ? now : &steady_now);
}

}  // namespace testing

}  // namespace libkorvel::ipc::ipc_auth
