/*
 * Gives the machine an identifier as bytes: the system's machine id, or the second part of the
 * configured key pair when no id can be read. get_uuid() first goes through the start-up retries
 * in g_init, then looks in the cached cell, then asks the provider once more, and only then falls
 * back. The queries go through the MachineIdentity held by providers(), which tests can replace.
 * The cached id and the log count last until the registered reset clears them.
 */
#include "libs/zul_common/src/machine_uid.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/sync.h"
#include "libs/zul_common/src/text.h"

namespace zul_common {

inline constexpr std::string_view kLogTarget = "zul_common";

namespace {

constexpr int kTries = 8;
constexpr int kTriesAsRoot = 16;
constexpr auto kRetryPause = std::chrono::milliseconds(50);
constexpr unsigned kMaxLoggedFailures = 30;

// ---- The system's providers ----

Result<std::string> read_machine_id_file(const char* path) {
  std::FILE* f = std::fopen(path, "rbe");
  if (f == nullptr) return Error::msg(fmt::format("{}: {}", path, std::strerror(errno)));
  std::string id;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) id.append(buf, n);
  // Taken before fclose() ends the stream's life; without it, a partly read id would pass for a
  // whole one.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Error::msg(fmt::format("{}: read error", path));
  const char* blanks = " \t\r\n";
  size_t first = id.find_first_not_of(blanks);
  if (first == std::string::npos) return Error::msg(fmt::format("{}: empty", path));
  id = id.substr(first, id.find_last_not_of(blanks) - first + 1);
  // systemd writes this word until the id is committed at first boot; it is no id.
  if (id == "uninitialized") return Error::msg(fmt::format("{}: uninitialized", path));
  return id;
}

Result<std::string> system_machine_id() {
  Result<std::string> id = read_machine_id_file("/etc/machine-id");
  if (id) return id;
  Result<std::string> dbus = read_machine_id_file("/var/lib/dbus/machine-id");
  if (dbus) return dbus;
  return Error::msg(fmt::format("{}; {}", id.error().message(), dbus.error().message()));
}

Result<std::string> system_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the last zero stays as terminator even if the
  // name is cut.
  if (::gethostname(name, sizeof name - 1) != 0) return Error::from_errno(errno);
  return text::to_utf8_lossy(name);
}

std::optional<HardwareAddress> system_hardware_address() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  // By interface name, so the same address is chosen on every call.
  std::map<std::string, HardwareAddress> found;
  for (const struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // An interface has one entry per address, and some have none; the AF_PACKET entry is the one
    // that carries the hardware address.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(ifa->ifa_addr);
    if (ll->sll_halen != 6) continue;
    HardwareAddress addr;
    std::copy_n(ll->sll_addr, 6, addr.begin());
    if (std::all_of(addr.begin(), addr.end(), [](uint8_t b) { return b == 0; })) continue;
    found.emplace(ifa->ifa_name, addr);
  }
  ::freeifaddrs(list);
  if (found.empty()) return std::nullopt;
  // The map sorts names as text, so "eth0" comes before "wlan0", and "eth10" before "eth2".
  return found.begin()->second;
}

std::optional<std::string> system_user_name() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 512);
  struct passwd pw;
  struct passwd* entry = nullptr;
  // An unknown user is reported by a null entry with return value 0, so both are tested. The name
  // points into `buf` and must be copied before returning.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &entry) != 0 || entry == nullptr)
    return std::nullopt;
  return std::string(entry->pw_name);
}

Locked<std::shared_ptr<const MachineIdentity>>& providers() {
  // Never deleted, so it stays usable while other static objects are being destroyed.
  static auto* p = new Locked<std::shared_ptr<const MachineIdentity>>(
      std::make_shared<const MachineIdentity>(system_machine_identity()));
  return *p;
}

// ---- get_uuid's state: INIT, CACHED_MACHINE_UID, LOG_COUNT ----

std::atomic<const std::string*> g_cached_machine_uid{nullptr};
std::atomic<unsigned> g_log_count{0};

// Fills the cell unless another thread did; the cell keeps the first value for good.
void cache_machine_uid(const std::string& id) {
  // The swap succeeds only on an empty cell, and the loser frees its own copy. Its release half
  // pairs with the acquire load in get_uuid(), so a reader that sees the pointer also sees the
  // finished string.
  const std::string* expected = nullptr;
  auto* fresh = new std::string(id);
  if (!g_cached_machine_uid.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel))
    delete fresh;
}

std::string user_name_or_unknown() {
  std::optional<std::string> name = machine_identity()->user_name();
  if (!name || !text::is_valid_utf8(*name)) return "unknown";
  return std::string(text::trim_trailing_nuls(*name));
}

// The start-up retries: reading the id can fail for a while right after boot.
Lazy<bool> g_init([] {
  // Each failure costs a 50 ms pause, the last one too: an unreadable id delays the caller by at
  // least 400 ms, or 800 ms as root.
  const int tries = user_name_or_unknown() == "root" ? kTriesAsRoot : kTries;
  auto identity = machine_identity();
  for (int i = 0; i < tries; ++i) {
    Result<std::string> id = identity->machine_id();
    if (id) {
      cache_machine_uid(*id);
      break;
    }
    // The text names the platform the product was first made for; it stays as it is.
    LOG_ERROR("Failed to get machine uid in macOS retry #{}: {}", i, id.error().message());
    std::this_thread::sleep_for(kRetryPause);  // resumes after a signal for the time left
  }
  return std::make_unique<bool>(true);
});

// Clears the retries, the cell and the count together, since a leftover id would hide a newly
// installed identity. It frees the cached string, so no other thread may be in get_uuid()
// meanwhile.
const bool g_registered = process_state::register_reset("get_uuid/machine identity", [] {
  g_init.reset_for_test();
  delete g_cached_machine_uid.exchange(nullptr);
  g_log_count.store(0);
  *providers().lock() = std::make_shared<const MachineIdentity>(system_machine_identity());
});

std::vector<uint8_t> bytes_of(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

MachineIdentity system_machine_identity() {
  return MachineIdentity{&system_machine_id, &system_host_name, &system_hardware_address,
                         &system_user_name};
}

// The lock is held only while the pointer is copied. The caller's share keeps the identity alive
// even if a test installs another one.
std::shared_ptr<const MachineIdentity> machine_identity() {
  return *providers().lock();
}

std::vector<uint8_t> get_uuid() {
  g_init.get();
  if (const std::string* cached = g_cached_machine_uid.load(std::memory_order_acquire))
    return bytes_of(*cached);
  Result<std::string> id = machine_identity()->machine_id();
  if (id) {
    cache_machine_uid(*id);
    return bytes_of(*id);
  }
  // A failed swap reloads `n` and the limit is tested again, so the count stops at 30 however many
  // threads fail at once: the thread that moves it from 29 to 30 logs last.
  for (unsigned n = g_log_count.load(); n < kMaxLoggedFailures;) {
    if (g_log_count.compare_exchange_weak(n, n + 1)) {
      LOG_ERROR("Failed to get machine uid: {}", id.error().message());
      break;
    }
  }
  // The fallback is not cached, so a later call asks for the machine id again and may then return
  // that instead.
  return config::Config::get_key_pair().second;
}

namespace testing {

// Leaves the cached id and the retries alone, so it must come before the first get_uuid() or after
// a reset to affect its result.
void install_machine_identity(MachineIdentity identity) {
  *providers().lock() = std::make_shared<const MachineIdentity>(std::move(identity));
}

}  // namespace testing

}  // namespace zul_common
