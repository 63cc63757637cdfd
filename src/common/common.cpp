/*
 * Answers questions about the running process from the user database, the kernel's command line
 * and the stored configuration. The process role is built lazily at the first is_server() or
 * is_main() call and then shared by both. The decision itself lies in process_role_of(), which
 * works on any argument list and touches no state.
 */
#include "src/common/common.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/local_config.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/sync.h"
#include "libs/zul_common/src/text.h"

namespace libkorvel::common {

namespace {

constexpr size_t kPasswdBufferSize = 16384;
constexpr std::string_view kPublicServerDomain = ZUL_PUBLIC_SERVER_DOMAIN;

// The kernel's copy of this process's argument vector: elements each ended by a NUL.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    // A last element without a closing NUL still counts: it ends with the text. Empty elements are
    // kept, so positions match argv.
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

zul_common::Lazy<ProcessRole> g_role([] {
  return std::make_unique<ProcessRole>(process_role_of(own_command_line()));
});

const bool g_registered =
    zul_common::process_state::register_reset("IS_SERVER/IS_MAIN", [] { g_role.reset_for_test(); });

}  // namespace

std::string username() {
  // The entry's strings are stored in this buffer, so the name must be copied out before it goes.
  // An entry too large for it makes the lookup fail.
  std::vector<char> buf(kPasswdBufferSize);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return "unknown";
  }
  std::string name = found->pw_name;
  if (name.empty() || !zul_common::text::is_valid_utf8(name)) return "unknown";
  return std::string(zul_common::text::trim_trailing_nuls(name));
}

std::string get_app_name() {
  return zul_common::config::app_name();
}

bool is_custom_client() {
  return get_app_name() != "Korvel";
}

bool is_public(std::string_view address) {
  if (address.empty()) return false;
  std::string lower = zul_common::text::ascii_lower(address);
  std::string with_slash = std::string(kPublicServerDomain) + "/";
  return lower.find(with_slash) != std::string::npos || lower.ends_with(kPublicServerDomain);
}

ProcessRole process_role_of(std::span<const std::string> args) {
  if (args.size() < 2) return ProcessRole{.is_server = false, .is_main = true};
  const std::string& first = args[1];
  // "--server" gives server only, "--other" gives neither role, and "file" gives main only; both
  // are never true together.
  return ProcessRole{.is_server = first == "--server", .is_main = !first.starts_with("--")};
}

bool is_server() {
  return g_role->is_server;
}
bool is_main() {
  return g_role->is_main;
}

std::string pk_to_fingerprint(std::vector<uint8_t> pk) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(pk.size() * 2 + pk.size() / 2);
  size_t position = 0;
  for (uint8_t byte : pk) {
    for (char digit : {kDigits[byte >> 4], kDigits[byte & 0x0f]}) {
      // The blank is written before the digit that opens a new group, so none leads or trails:
      // bytes 01 02 03 give "0102 03".
      if (position > 0 && position % 4 == 0) out += ' ';
      out += digit;
      ++position;
    }
  }
  return out;
}

std::string get_local_option(std::string_view key) {
  using zul_common::config::Config;
  std::string value = zul_common::config::LocalConfig::get_option(key);
  const bool punch = key == "enable-udp-punch" || key == "enable-ipv6-punch";
  // A stored value wins even with a private server. The server is looked up only for an unset
  // punch option.
  if (punch && value.empty() && !is_public(Config::get_rendezvous_server())) return "N";
  return value;
}

}  // namespace libkorvel::common
