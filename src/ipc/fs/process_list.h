// Snapshots of the running processes, read from the kernel's process table.
//
// Two views: the short names, for telling whether the process named in a pid file runs the
// same program as this one; and the fuller records (command line, executable, user), for
// finding the server process of another user.
//
// The name is the short executable name the kernel keeps for each process (at most 15
// bytes), read the same way for every process, so two processes of one program compare
// equal. Safe for concurrent use; blocks while it reads the process table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace libkorvel::ipc::ipc_fs {

using ProcessNames = std::map<uint64_t, std::string>;

// Process id -> name for every process that could be read; processes that end while the
// table is read are left out.
ProcessNames process_names_snapshot();

// True when the snapshot holds both `pid` and `self_pid` and their names are byte-wise equal.
bool runs_same_program(const ProcessNames& snapshot, uint64_t pid, uint64_t self_pid);

struct ProcessInfo {
  uint64_t pid = 0;
  // The argument vector, first element included; empty for kernel threads.
  std::vector<std::string> cmd;
  // The executable as the kernel names it; none when it cannot be read (another user's
  // process, seen without the privilege to inspect it).
  std::optional<std::filesystem::path> exe;
  // The effective user id; none when the process status cannot be read.
  std::optional<uint32_t> uid;

  bool operator==(const ProcessInfo&) const = default;
};

// Every process that could be read, in ascending id order; processes that end while the
// table is read are left out. Comes from the source installed by testing::set_process_source
// when there is one.
std::vector<ProcessInfo> process_snapshot();

namespace testing {
// Makes process_snapshot() return what `source` gives; nullptr restores the process table.
void set_process_source(std::vector<ProcessInfo> (*source)());
}  // namespace testing

}  // namespace libkorvel::ipc::ipc_fs
