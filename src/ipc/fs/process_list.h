// A snapshot of the running processes and their names, for telling whether the process
// named in a pid file runs the same program as this one.
//
// The name is the short executable name the kernel keeps for each process (at most 15
// bytes), read the same way for every process, so two processes of one program compare
// equal. Safe for concurrent use; blocks while it reads the process table.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace libkorvel::ipc::ipc_fs {

using ProcessNames = std::map<uint64_t, std::string>;

// Process id -> name for every process that could be read; processes that end while the
// table is read are left out.
ProcessNames process_names_snapshot();

// True when the snapshot holds both `pid` and `self_pid` and their names are byte-wise equal.
bool runs_same_program(const ProcessNames& snapshot, uint64_t pid, uint64_t self_pid);

}  // namespace libkorvel::ipc::ipc_fs
