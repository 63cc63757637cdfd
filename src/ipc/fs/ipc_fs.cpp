/*
 * Gets a channel's socket directory, socket entry and pid file ready for a server, and finds out
 * whether one is already answering. A postfix is turned into IpcPaths first; prepare_parent_dir
 * then creates or corrects the directory, and the flag it returns tells remove_stale_socket
 * whether the old entries must be scrubbed, so the directory comes before the cleanup. Type, owner
 * and mode are checked and changed through one open descriptor, so a path swapped in between
 * cannot redirect the change. No state is held between calls; failures travel as Result, except
 * where the pid file or a probe yields only none, false or a log line.
 */
#include "src/ipc/fs/ipc_fs.h"
#include "libs/zul_common/src/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/text.h"
#include "src/ipc/data_connection.h"

namespace libkorvel::ipc::ipc_fs {

using zul_common::Error;
using zul_common::ErrorKind;
using zul_common::Ok;
using zul_common::UniqueFd;

namespace {

constexpr std::string_view kNulInPath = "data provided contains a nul byte";
constexpr size_t kPidFileReadLimit = 64;
// O_NOFOLLOW refuses a link only in the last path component; links in earlier components are still
// resolved.
constexpr int kDirOpenFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// The operating-system error's own text, as it follows "err=" or ": " in our messages.
std::string os_text(int err) {
  return Error::from_errno(err).message();
}

// The system calls take C strings and would stop at the first NUL, acting on a shorter path than
// the one given, so callers test for it first.
bool holds_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Opens a directory without following a link; -1 with errno set on failure.
int open_dir_no_follow(const std::string& dir) {
  return ::open(dir.c_str(), kDirOpenFlags);
}

// Unicode White_Space, the set a text trim removes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence `s`.
char32_t decode(std::string_view s) {
  // The unsigned cast keeps bytes of 0x80 and above from being sign-extended into the code point.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() == 1) return b(0);
  // The shift leaves just the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
  // 0x07 for four. For E3 80 80 that gives 3, then 0xc0, then 0x3000, the ideographic space.
  char32_t c = b(0) & (0x7f >> s.size());
  for (size_t i = 1; i < s.size(); ++i) c = (c << 6) | (b(i) & 0x3f);
  return c;
}

// Tests run from the highest lead value down, so the final return is left with the two-byte leads.
// A continuation byte would also land there, which is why the input has to be well-formed.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  return 2;
}

// `s` (well-formed UTF-8) without white space at either end.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    size_t n = std::min(sequence_length(static_cast<unsigned char>(s[0])), s.size());
    if (!is_white_space(decode(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so the last character is
    // decoded and removed whole.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (!is_white_space(decode(s.substr(start)))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// An optional "+" and one or more decimal digits, within 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so far, a
    // next digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// An error of the operating-system error `err` whose text is `what` followed by its text.
Error os_error(int err, std::string what) {
  return Error::with_errno(err, what + os_text(err));
}

// The directory-open error of one stage, e.g. "failed to open ipc parent dir (no-follow)".
Error dir_error(int err, std::string_view what, std::string_view postfix, std::string_view parent) {
  return os_error(err, fmt::format("{}: postfix={}, parent={}, err=", what, postfix, parent));
}

// Opens without O_TRUNC and empties the file only after its type and owner have been checked, so a
// file that fails a check keeps its content.
Result<void> store_pid(const std::string& path) {
  if (holds_nul(path)) {
    return Error::io(ErrorKind::InvalidInput,
                     fmt::format("invalid pid file path '{}': {}", path, kNulInPath));
  }
  // The failure of one step, with the error of the call that has just failed.
  auto failed = [&path](std::string_view step) {
    // Saved before formatting, since the allocations made there may change errno. The lambda must
    // be called directly after the failing call for the same reason.
    int err = errno;
    return os_error(err, fmt::format("{} '{}': ", step, path));
  };
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a reader; it fails at
  // once instead.
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPidFileMode));
  if (fd.get() < 0) return failed("failed to open pid file with no-follow");
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failed("failed to stat pid file");
  if (!S_ISREG(st.st_mode)) {
    return Error::io(ErrorKind::Other,
                     fmt::format("pid file path is not a regular file: '{}'", path));
  }
  uid_t euid = ::geteuid();
  if (st.st_uid != euid) {
    return Error::io(ErrorKind::PermissionDenied,
                     fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'", euid,
                                 st.st_uid, path));
  }
  // The mode given to open applies only to a newly created file and is reduced by the umask, so it
  // is set again here for a file that already existed.
  if (::fchmod(fd.get(), kPidFileMode) != 0) return failed("failed to chmod pid file");
  if (::ftruncate(fd.get(), 0) != 0) return failed("failed to truncate pid file");
  std::string content = std::to_string(::getpid());
  std::string_view rest = content;
  // A write may take fewer bytes than offered, so the loop continues with the remainder. An
  // interrupted call is repeated, and a count of 0 ends in an error because it would otherwise
  // loop forever.
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("failed to write pid file");
    if (n == 0) {
      return Error::io(ErrorKind::WriteZero,
                       fmt::format("failed to write pid file '{}': write returned 0 bytes", path));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<IpcPaths> ipc_paths(std::string_view postfix) {
  std::string socket = zul_common::config::Config::ipc_path(postfix);
  // The emptiness test comes first in the condition below because size() - 1 wraps around for an
  // empty string. A path ending in a slash has no entry name and is refused too.
  size_t slash = socket.rfind('/');
  // Only a path with a named last component below some directory has a parent.
  if (socket.empty() || slash == socket.size() - 1 || slash == std::string::npos) {
    return Error::msg(fmt::format("invalid ipc path: {}", socket));
  }
  // A postfix with a slash would put the socket in another directory than the one prepared.
  if (postfix.find('/') != std::string_view::npos) {
    return Error::msg(
        fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}",
                    zul_common::config::ipc_parent_dir_for_uid(::geteuid(), postfix),
                    "ipc" + std::string(postfix)));
  }
  // When the only slash is the leading one, the cut would leave an empty parent, so "/" is passed
  // instead.
  return ipc_paths_in(slash == 0 ? "/" : socket.substr(0, slash), postfix);
}

IpcPaths ipc_paths_in(std::string_view parent, std::string_view postfix) {
  IpcPaths paths;
  paths.parent = std::string(parent);
  paths.entry = "ipc" + std::string(postfix);
  paths.socket = zul_common::config::join(paths.parent, paths.entry).string();
  paths.pid_file = paths.socket + ".pid";
  return paths;
}

ChannelModes channel_modes(std::string_view postfix) {
  // 0711 lets other users pass through the directory to a name they know without listing it, and
  // 0666 lets them connect to the socket.
  if (zul_common::config::is_protected_postfix(postfix)) return ChannelModes{0711, 0666};
  return ChannelModes{0700, 0600};
}

Result<bool> prepare_parent_dir(std::string_view postfix, const IpcPaths& paths) {
  const std::string& parent = paths.parent;
  if (holds_nul(parent)) return Error::io(ErrorKind::InvalidInput, std::string(kNulInPath));
  const mode_t mode = channel_modes(postfix).parent;
  constexpr std::string_view kOpenFailed = "failed to open ipc parent dir (no-follow)";

  // Opening comes first and mkdir only follows ENOENT. EEXIST from mkdir means another process
  // created the entry in the meantime; the second open then judges whatever is there by the same
  // rules.
  int raw = open_dir_no_follow(parent);
  if (raw < 0 && errno == ENOENT) {
    if (::mkdir(parent.c_str(), mode) != 0 && errno != EEXIST) {
      return dir_error(errno, "failed to mkdir ipc parent dir", postfix, parent);
    }
    raw = open_dir_no_follow(parent);
  }
  if (raw < 0) return dir_error(errno, kOpenFailed, postfix, parent);
  UniqueFd fd(raw);

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return dir_error(errno, "failed to stat ipc parent dir", postfix, parent);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error::io(ErrorKind::Other, fmt::format("ipc parent is not directory: postfix={}, "
                                                   "parent={}",
                                                   postfix, parent));
  }

  // Becomes true when the owner or mode had to change. A directory just created can count as well:
  // under a umask of 077, mkdir turns 0711 into 0700 and the fchmod below corrects it.
  bool corrected = false;
  const uid_t euid = ::geteuid();
  uid_t owner = st.st_uid;
  mode_t current_mode = st.st_mode;
  if (euid == 0 && owner != 0 && zul_common::config::is_protected_postfix(postfix)) {
    // A group of -1 leaves the group as it is. If the change fails, it is only logged here,
    // because the owner check below then returns the error.
    int rc = ::fchown(fd.get(), 0, static_cast<gid_t>(-1));
    if (rc != 0) {
      Error err = Error::from_errno(errno);
      LOG_WARN(
          "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, "
          "err={}",
          parent, postfix, euid, rc, err.debug());
    } else if (::fstat(fd.get(), &st) == 0) {
      // Owner and mode are taken from a fresh fstat, so the checks below judge the state after the
      // change. If that fstat fails, the old owner stays in place and the call ends in
      // PermissionDenied.
      owner = st.st_uid;
      current_mode = st.st_mode;
      corrected = true;
    }
  }
  if (owner != euid) {
    return Error::io(ErrorKind::PermissionDenied,
                     fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}",
                                 postfix, euid, owner, parent));
  }
  // The mask covers the set-id and sticky bits along with the permissions, so 01700 is reset to
  // 0700 just like 0755 would be.
  if ((current_mode & 07777) != mode) {
    if (::fchmod(fd.get(), mode) != 0) {
      return dir_error(errno, "failed to chmod ipc parent dir", postfix, parent);
    }
    corrected = true;
  }
  return corrected;
}

std::optional<uint64_t> read_pid_file(const std::string& pid_file) {
  if (holds_nul(pid_file)) return std::nullopt;
  UniqueFd fd(::open(pid_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[kPidFileReadLimit];
  // One read of at most 64 bytes is enough for a process id; anything beyond that is not looked
  // at.
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  // trim decodes whole UTF-8 sequences, while the file may hold arbitrary bytes, so they are
  // converted first.
  std::string text = zul_common::text::to_utf8_lossy(std::string_view(buf, static_cast<size_t>(n)));
  std::optional<uint64_t> pid = parse_unsigned(trim(text));
  // An empty optional does not equal 0, so a failed parse passes this line and is returned as
  // none.
  if (pid == 0u) return std::nullopt;
  return pid;
}

Result<void> remove_parent_entry_via_fd(int dir_fd, std::string_view parent,
                                        std::string_view entry) {
  // A slash would make the name resolve to something other than a direct entry of dir_fd.
  if (entry.find('/') != std::string_view::npos) {
    return Error::io(
        ErrorKind::InvalidInput,
        fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}", parent,
                    entry));
  }
  if (holds_nul(entry)) {
    return Error::io(ErrorKind::InvalidInput,
                     fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}",
                                 parent, entry, kNulInPath));
  }
  std::string name(entry);
  // A missing entry is what removal wants, whichever call finds it missing.
  auto failed = [&](std::string_view step) -> Result<void> {
    int err = errno;
    if (err == ENOENT) return Ok();
    return os_error(err, fmt::format("failed to {} preexisting ipc parent dir entry by fd: "
                                     "parent={}, entry={}, err=",
                                     step, parent, entry));
  };
  struct stat st;
  // Without following links, a link to a directory is seen as a link and unlinked itself, leaving
  // its target alone. AT_REMOVEDIR applies to real directories and succeeds only on empty ones.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed("stat");
  if (::unlinkat(dir_fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return failed("remove");
  }
  return Ok();
}

Result<void> remove_stale_socket(std::string_view postfix, const IpcPaths& paths,
                                 bool directory_corrected) {
  // The first pass runs for every channel, and its outcome goes no further than the log.
  Result<void> removed = [&]() -> Result<void> {
    int raw = open_dir_no_follow(paths.parent);
    if (raw < 0) {
      if (errno == ENOENT) return Ok();
      return dir_error(errno, "failed to open ipc parent dir for stale socket cleanup (no-follow)",
                       postfix, paths.parent);
    }
    UniqueFd fd(raw);
    return remove_parent_entry_via_fd(fd.get(), paths.parent, paths.entry);
  }();
  if (!removed) {
    LOG_DEBUG("Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}", postfix,
              removed.error().message());
  }
  if (!directory_corrected) return Ok();

  // The directory was someone else's or open to others: whatever it holds under our names
  // may have been planted, so both entries go.
  UniqueFd fd(open_dir_no_follow(paths.parent));
  if (fd.get() < 0) {
    return dir_error(errno, "failed to open ipc parent dir for scrub (no-follow)", postfix,
                     paths.parent);
  }
  // The socket entry is tried again although the first pass may have removed it: a missing entry
  // counts as success, and this time a failure is returned. The pid file is left untouched if this
  // step fails.
  if (auto r = remove_parent_entry_via_fd(fd.get(), paths.parent, paths.entry); !r) return r;
  return remove_parent_entry_via_fd(fd.get(), paths.parent, paths.entry + ".pid");
}

// The postfix is taken by value so that the coroutine owns it while it is suspended.
boost::asio::awaitable<bool> probe_existing_listener(std::string postfix) {
  constexpr uint64_t kWaitMs = 1000;
  Result<Connection> conn = co_await connect<Data, DataCodec>(kWaitMs, postfix);
  if (!conn) co_return false;
  // Other channels accept the bare connection as proof; here the server must also answer a
  // request.
  if (postfix != "_service") co_return true;
  const Data request{data::SyncConfig{}};
  Result<void> sent = co_await conn->send(request);
  if (!sent) co_return false;
  Connection::Received reply = co_await conn->next_timeout(kWaitMs);
  if (!reply || !*reply) co_return false;
  const auto* sync = std::get_if<data::SyncConfig>(&**reply);
  // A SyncConfig without a value has the same form as the request and does not count as an answer.
  co_return sync != nullptr && sync->value.has_value();
}

void write_pid_file(std::string_view postfix, const std::string& pid_file) {
  if (auto r = store_pid(pid_file); !r) {
    LOG_WARN("Failed to write pid file for postfix '{}', path='{}', err={}", postfix, pid_file,
             r.error().message());
  }
}

}  // namespace libkorvel::ipc::ipc_fs
