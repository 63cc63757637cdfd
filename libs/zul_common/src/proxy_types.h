// Values shared by the proxy road and the SOCKS5 client: what to reach through a proxy and
// the credentials to show it.
//
// Thread-safe: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

namespace zul_common::proxy {

// An IP socket address, or a domain name of at most 255 bytes with a port, which the proxy
// resolves.
struct TargetAddr {
  using Domain = std::pair<std::string, uint16_t>;
  std::variant<boost::asio::ip::tcp::endpoint, Domain> value;
};

inline constexpr size_t kMaxDomainLength = 255;

// A target text: a socket address literal ("192.0.2.1:80", "[2001:db8::1]:80") or a domain, a
// colon and a decimal port. Errors (texts only): "Target address is invalid: invalid address
// format" without a readable port, "Target address is invalid: overlong domain" for a domain
// of 256 bytes or more.
std::variant<TargetAddr, std::string> parse_target_addr(std::string_view text);

// An unsigned 16-bit decimal number: an optional "+", then ASCII digits only, no overflow.
std::optional<uint16_t> parse_port(std::string_view text);

// The user name and password shown to a proxy, plain (not percent-encoded) text.
struct Credentials {
  std::string username;
  std::string password;
  bool operator==(const Credentials&) const = default;
};

}  // namespace zul_common::proxy
