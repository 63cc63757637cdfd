// The file-system side of a channel's listener: its socket directory, the stale socket of an
// earlier server, and the pid file beside the socket.
//
// Every object is reached through a descriptor opened without following symbolic links, so
// a link planted in place of the directory, the socket or the pid file is refused or removed
// itself, never followed. The socket directory must belong to the effective user; on
// protected channels a superuser service takes it over from another owner.
//
// The functions block on file-system calls and must not run concurrently for one channel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/zul_common/src/result.h"

namespace libkorvel::ipc::ipc_fs {

inline constexpr std::string_view kLogTarget = "libkorvel::ipc::ipc_fs";

using zul_common::Result;

// Where the files of one channel live: the directory P, the socket's entry name in it, the
// socket path S and the pid file S + ".pid".
struct IpcPaths {
  std::string parent;
  std::string entry;
  std::string socket;
  std::string pid_file;
};

// The paths of a channel from Config::ipc_path; error "invalid ipc path: {}" when the socket
// path has no parent.
Result<IpcPaths> ipc_paths(std::string_view postfix);
// The same names inside the directory `parent` instead of the one under /tmp.
IpcPaths ipc_paths_in(std::string_view parent, std::string_view postfix);

// Modes of a channel's directory and socket: 0711 and 0666 on protected channels, 0700 and
// 0600 on others.
struct ChannelModes {
  mode_t parent;
  mode_t socket;
};
ChannelModes channel_modes(std::string_view postfix);
inline constexpr mode_t kPidFileMode = 0600;

// Creates the directory when it is missing, takes it over from another owner (superuser on a
// protected channel only) and sets its mode. Returns whether the owner or the mode had to be
// corrected, which calls for a scrub of its old entries; an error when the directory cannot
// be made safe (not a directory, a symbolic link, another owner, ...).
Result<bool> prepare_parent_dir(std::string_view postfix, const IpcPaths& paths);

// The process id in the pid file: a regular file (not a link) holding, after trimming white
// space, an optional "+" and decimal digits that fit 64 bits. None for anything else, 0
// included; never an error.
std::optional<uint64_t> read_pid_file(const std::string& pid_file);

// Removes an entry of a directory through its descriptor, as a directory when it is one and
// itself when it is a symbolic link. Success when the entry does not exist; an error for an
// entry name holding "/" or a NUL byte, and for a non-empty directory.
Result<void> remove_parent_entry_via_fd(int dir_fd, std::string_view parent,
                                        std::string_view entry);

// Removes the stale socket entry; a failure is logged at debug level and not returned. When
// `directory_corrected`, then also scrubs the socket and pid-file entries, and a failure of
// that is returned.
Result<void> remove_stale_socket(std::string_view postfix, const IpcPaths& paths,
                                 bool directory_corrected);

// True when a server answers on the channel `postfix`: a connection (through connect(), so a
// listener of a stranger counts as none) within 1,000 ms; on "_service" also the reply
// SyncConfig with its records, within 1,000 ms, to a SyncConfig without payload. Any other
// outcome is false. Awaited on the runtime that will serve the channel.
boost::asio::awaitable<bool> probe_existing_listener(std::string postfix);

// Writes this process's id to the pid file (created 0600, truncated, owned by the effective
// user, no line end). A failure is logged at warn level and otherwise ignored.
void write_pid_file(std::string_view postfix, const std::string& pid_file);

}  // namespace libkorvel::ipc::ipc_fs
