/*
 * Turns the text of a proxy target into an IP socket address or a domain with a port, without
 * looking up the name. The text is split at its last colon and tried as an address literal first.
 * What fails that test falls through to the domain form, so a malformed address can come back as a
 * domain.
 */
#include "libs/zul_common/src/proxy_types.h"

#include <boost/asio/ip/address.hpp>

namespace zul_common::proxy {

namespace {
constexpr std::string_view kInvalid = "Target address is invalid: ";
}  // namespace

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps value at 65535 or less before the next multiplication, so 32
    // bits cannot overflow: the largest step is 65535 * 10 + 9 = 655359.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::variant<TargetAddr, std::string> parse_target_addr(std::string_view text) {
  const size_t colon = text.rfind(':');
  std::optional<uint16_t> port;
  if (colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    std::string_view digits = text.substr(colon + 1);
    // A socket address literal: dotted IPv4, or IPv6 in brackets, then a plain decimal port.
    bool plain_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (plain_digits && !host.empty()) {
      boost::system::error_code ec;
      if (host.front() == '[' && host.back() == ']') {
        auto v6 =
            boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        auto p = parse_port(digits);
        if (!ec && p && v6.scope_id() == 0) {
          return TargetAddr{boost::asio::ip::tcp::endpoint(v6, *p)};
        }
      } else {
        auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
        auto p = parse_port(digits);
        if (!ec && p) return TargetAddr{boost::asio::ip::tcp::endpoint(v4, *p)};
      }
    }
    port = parse_port(digits);
  }
  if (!port) return std::string(kInvalid) + "invalid address format";
  std::string_view domain = text.substr(0, colon);
  if (domain.size() > kMaxDomainLength) return std::string(kInvalid) + "overlong domain";
  return TargetAddr{TargetAddr::Domain(std::string(domain), *port)};
}

}  // namespace zul_common::proxy
