// Small helpers shared across the service: who the process runs as, the application name,
// the role of the process, and the display form of a key.
//
// Every function here is safe for concurrent use from any thread and never fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace libkorvel::common {

// The name of the account of the effective user id, from the user database. "unknown" when
// the lookup fails, finds no entry, or the name is empty or not UTF-8; trailing NUL
// characters are removed.
std::string username();

// A copy of APP_NAME, read under its lock.
std::string get_app_name();

// True unless the application name is exactly "Korvel".
bool is_custom_client();

// True when the address, lower-cased in ASCII, contains the public server domain followed by
// "/" or ends with that domain. An empty address is not public.
bool is_public(std::string_view address);

// The role of a process, from its command line. Only the second element counts: IS_SERVER
// when it is exactly "--server", IS_MAIN when there is none or it does not begin with "--".
struct ProcessRole {
  bool is_server = false;
  bool is_main = false;
};
ProcessRole process_role_of(std::span<const std::string> args);

// The role of this process, from its command line as the kernel reports it, computed at
// the first call and fixed afterwards.
bool is_server();
bool is_main();

// The key bytes as lower-case hexadecimal digits in groups of four separated by one blank:
// a 32-byte key gives 79 characters, an empty key the empty text.
std::string pk_to_fingerprint(std::vector<uint8_t> pk);

// The local option (LocalConfig::get_option), except that "enable-udp-punch" and
// "enable-ipv6-punch" read "N" when nothing gives them a value and the rendezvous server in
// use is not public.
std::string get_local_option(std::string_view key);

}  // namespace libkorvel::common
