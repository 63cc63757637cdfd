// The public IPv6 probe: which global IPv6 address this machine has, asked first of the local
// routing (nothing is sent) and then of three public STUN servers at once. The address is kept
// in memory only, in PUBLIC_IPV6_ADDR.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "libs/zul_common/src/result.h"
#include "src/common/stun.h"

namespace libkorvel::common {

// The fixed 20-character client identifier sent in the SOFTWARE attribute.
inline constexpr std::string_view kStunSoftware = "korvel-service-probe";

// The public STUN servers asked over IPv6, in order.
const std::vector<std::string>& stuns_v6();

struct PublicIpv6Addr {
  std::optional<boost::asio::ip::udp::endpoint> address;  // always with port 0
  std::optional<std::chrono::steady_clock::time_point> last_start;
};

// A copy of PUBLIC_IPV6_ADDR, read under its lock.
PublicIpv6Addr public_ipv6_addr();

// True for an address the local probe keeps: IPv6, not ::, not ::1, first byte not 0xFF and
// within 2000::/3.
bool is_public_ipv6(const boost::asio::ip::address& address);

// Starts the probe on a detached thread with its own single-threaded runtime; returns at once.
void test_ipv6_sync();

// The once-a-minute guard, the local probe, then the STUN race spawned on the current runtime.
// False when the guard stopped the probe; true when the race was started (it ends with the
// runtime's work, which the caller waits for).
boost::asio::awaitable<bool> test_ipv6();

// One STUN query to `server` ("host:port") over IPv6: the entry text and the address reported.
boost::asio::awaitable<zul_common::Result<std::pair<std::string, boost::asio::ip::udp::endpoint>>>
stun_ipv6_test(std::string server);

namespace testing {
// Replaces the STUN server list (empty restores the public one), the clock of the guard (empty
// restores the steady clock) and the transaction settings (nullopt restores 1 s and 10 s).
void set_stun_servers(std::vector<std::string> servers);
void set_ipv6_clock(std::function<std::chrono::steady_clock::time_point()> now);
void set_stun_settings(std::optional<stun::Settings> settings);
}  // namespace testing

}  // namespace libkorvel::common
