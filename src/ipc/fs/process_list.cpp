#include "src/ipc/fs/process_list.h"

#include <dirent.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>

namespace libkorvel::ipc::ipc_fs {

namespace {

std::optional<uint64_t> numeric_name(std::string_view name) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return value;
}

}  // namespace

ProcessNames process_names_snapshot() {
  ProcessNames names;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return names;
  while (struct dirent* entry = ::readdir(proc.get())) {
    std::optional<uint64_t> pid = numeric_name(entry->d_name);
    if (!pid) continue;
    std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name)) continue;
    names.emplace(*pid, std::move(name));
  }
  return names;
}

bool runs_same_program(const ProcessNames& snapshot, uint64_t pid, uint64_t self_pid) {
  auto other = snapshot.find(pid);
  auto self = snapshot.find(self_pid);
  return other != snapshot.end() && self != snapshot.end() && other->second == self->second;
}

}  // namespace libkorvel::ipc::ipc_fs
