// Admission of peers on protected local channels.
//
// A connection accepted on a protected channel ("_service", or a postfix beginning with
// "_uinput_") is admitted only when its peer runs as the superuser or as the owner of the
// console, and runs this same executable (on "_service", a sibling of it named after the
// application or "service" is enough). Every failure to read a credential refuses.
//
// All functions run on the caller's thread and block briefly on file-system and socket
// calls; they are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zul_common/src/result.h"
#include "libs/zul_common/src/sync.h"

namespace libkorvel::ipc::ipc_auth {

inline constexpr std::string_view kLogTarget = "libkorvel::ipc::ipc_auth";

using zul_common::Result;

// The process id of the peer of a connected Unix socket, as the kernel recorded it when the
// connection was made; none when the call fails or the id is not greater than 0 (a peer in
// a process-id namespace this process cannot see).
std::optional<uint32_t> peer_pid(int socket_fd);

// The effective user id of the peer of a connected Unix socket; none when the call fails or
// the kernel holds no credentials for the peer.
std::optional<uint32_t> peer_uid(int socket_fd);

// The owner of the console device ("/dev/console", links followed); none when its status
// cannot be read.
std::optional<uint32_t> console_user_id();

// True when the two paths are equal component by component (repeated separators and "."
// components aside), or both exist and name the same device and inode.
bool paths_refer_to_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The canonical path of the executable of process `pid`, or an error: "Failed to query peer
// process path from pid {}" when the kernel gives no path (the process has gone), "Failed to
// canonicalize peer executable path '{}': {}" when the path cannot be resolved.
Result<std::filesystem::path> peer_exe_canonical_path_by_pid(uint32_t pid);

// The canonical path of this process's executable, or an error: "Failed to resolve current
// executable path: {}" or "Failed to canonicalize current executable path '{}': {}".
Result<std::filesystem::path> current_exe_canonical_path();

// Nothing when the peer runs this executable or, on "_service" only, a file in the same
// directory, where both file names equal the application name or "service" regardless of
// ASCII case. Otherwise the refusal: "Failed to resolve peer pid on ipc channel '{}'", one
// of the path errors above, or "Peer executable path mismatch on ipc channel '{}': ...".
Result<void> ensure_peer_executable_matches_current_by_pid_opt(std::string_view postfix,
                                                               std::optional<uint32_t> peer_pid);

// Throttle of the user-id refusal warnings: the time of the last logged one and how many
// were left out since.
struct LogThrottle {
  std::optional<std::chrono::steady_clock::time_point> last_logged;
  uint64_t suppressed = 0;
};
zul_common::Locked<LogThrottle>& LOG_THROTTLE();

// Logs a user-id refusal at warn level, at most once per 5 seconds counted from the last
// logged one; the line after a quiet spell names how many refusals were left out.
void log_rejected_service_connection(std::string_view postfix, std::optional<uint32_t> peer_uid,
                                     std::optional<uint32_t> active_uid);

// The whole check of one accepted connection on a protected channel: true admits it. A
// refusal has been logged when this returns; the caller closes the connection unread.
bool admit_peer(std::string_view postfix, int socket_fd);

namespace testing {
// Reads the console owner from `path` instead of "/dev/console"; nullopt restores it.
void set_console_device(std::optional<std::string> path);
// Takes `path` as the running executable's path (still canonicalised); nullopt restores
// the kernel's own.
void set_current_exe(std::optional<std::filesystem::path> path);
// Replaces the monotonic clock of LOG_THROTTLE; nullptr restores the steady clock.
void set_clock(std::chrono::steady_clock::time_point (*now)());
}  // namespace testing

}  // namespace libkorvel::ipc::ipc_auth
