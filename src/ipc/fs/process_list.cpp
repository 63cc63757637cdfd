/*
 * Reads /proc afresh on each call and returns the result by value. for_each_process drives both
 * views: process_names_snapshot takes the short names, and read_process_table gathers the fuller
 * records unless an installed source replaces it in process_snapshot. The source pointer is the
 * only shared state. Processes may end during the walk, so a file that cannot be read drops the
 * process or leaves a field empty instead of failing the snapshot.
 */
#include "src/ipc/fs/process_list.h"

#include <dirent.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>

#include "libs/zul_common/src/process_state.h"

namespace libkorvel::ipc::ipc_fs {

namespace {

using ProcessSource = std::vector<ProcessInfo> (*)();

// Null means that the real table is read. It is atomic because it may be set on one thread while
// another takes a snapshot.
std::atomic<ProcessSource> g_process_source{nullptr};

// The variable exists so that the registration runs during static initialisation; the callback
// puts the source back to null.
const bool g_registered = zul_common::process_state::register_reset(
    "process_list source", [] { g_process_source.store(nullptr); });

// The whole name must be digits: "1234" passes, while "self", "12a" and numbers beyond 64 bits
// give none.
std::optional<uint64_t> numeric_name(std::string_view name) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return value;
}

// Calls visit(pid, "/proc/PID/") for every process directory of the table.
template <class Visit>
void for_each_process(Visit&& visit) {
  // Closes the directory on every way out, even when visit throws. If /proc cannot be opened
  // nothing is visited and the snapshots come out empty.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return;
  while (struct dirent* entry = ::readdir(proc.get())) {
    std::optional<uint64_t> pid = numeric_name(entry->d_name);
    if (pid) visit(*pid, std::string("/proc/") + entry->d_name + "/");
  }
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads to the end of the stream because files in /proc commonly report a size of 0.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

// The NUL-terminated elements of a command-line file.
std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> args;
  while (!raw.empty()) {
    // Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b". A last element without its NUL
    // is kept as well.
    size_t end = raw.find('\0');
    args.emplace_back(raw.substr(0, end));
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
  }
  return args;
}

// The effective user id: the second number of the "Uid:" line (real, effective, saved, file
// system).
std::optional<uint32_t> effective_uid_from_status(const std::string& status) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    uint64_t real = 0, effective = 0;
    // For "Uid: 1000 0 0 0" the result is 0, the user whose rights apply, not 1000.
    if (!(fields >> real >> effective) || effective > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(effective);
  }
  return std::nullopt;
}

std::vector<ProcessInfo> read_process_table() {
  std::map<uint64_t, ProcessInfo> table;
  for_each_process([&](uint64_t pid, const std::string& dir) {
    // A process whose command line is gone has ended.
    std::optional<std::string> cmdline = read_whole(dir + "cmdline");
    // Only a failed read drops the process; an empty command line is kept with no arguments. A
    // failure on exe or status below merely leaves that field unset.
    if (!cmdline) return;
    ProcessInfo info;
    info.pid = pid;
    info.cmd = split_cmdline(*cmdline);
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink(dir + "exe", ec);
    if (!ec) info.exe = std::move(exe);
    if (std::optional<std::string> status = read_whole(dir + "status"))
      info.uid = effective_uid_from_status(*status);
    table.emplace(pid, std::move(info));
  });
  std::vector<ProcessInfo> processes;
  processes.reserve(table.size());
  // readdir promises no order; going through the map gives ascending ids.
  for (auto& [pid, info] : table) processes.push_back(std::move(info));
  return processes;
}

}  // namespace

ProcessNames process_names_snapshot() {
  ProcessNames names;
  for_each_process([&](uint64_t pid, const std::string& dir) {
    std::ifstream comm(dir + "comm");
    std::string name;
    if (comm && std::getline(comm, name)) names.emplace(pid, std::move(name));
  });
  return names;
}

bool runs_same_program(const ProcessNames& snapshot, uint64_t pid, uint64_t self_pid) {
  auto other = snapshot.find(pid);
  auto self = snapshot.find(self_pid);
  // A process absent from the snapshot never matches, so two missing entries do not count as
  // equal.
  return other != snapshot.end() && self != snapshot.end() && other->second == self->second;
}

std::vector<ProcessInfo> process_snapshot() {
  // Loaded once, so the pointer tested is the pointer called even if the source is reset
  // meanwhile.
  if (ProcessSource source = g_process_source.load()) return source();
  return read_process_table();
}

namespace testing {

void set_process_source(std::vector<ProcessInfo> (*source)()) {
  g_process_source.store(source);
}

}  // namespace testing

}  // namespace libkorvel::ipc::ipc_fs
