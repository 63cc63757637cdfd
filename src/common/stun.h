// A minimal STUN Binding client: the request, the parser of its answer, and one transaction
// over a connected UDP socket with retransmission.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "libs/zul_common/src/result.h"

namespace libkorvel::common::stun {

using Endpoint = boost::asio::ip::udp::endpoint;
using TransactionId = std::array<uint8_t, 12>;
using zul_common::Result;

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrSoftware = 0x8022;

// A Binding request with the cookie, `id` and a SOFTWARE attribute holding `software`.
std::vector<uint8_t> encode_binding_request(const TransactionId& id, std::string_view software);

// The address an answer to the request `id` reports: XOR-MAPPED-ADDRESS when present, else
// MAPPED-ADDRESS. None when the datagram is not an answer to that request (too short, another
// cookie or transaction id, not a response class), so the caller keeps waiting. Errors: an
// error response, a success without a usable address attribute, a malformed attribute.
std::optional<Result<Endpoint>> parse_binding_response(std::span<const uint8_t> datagram,
                                                       const TransactionId& id);

struct Settings {
  std::chrono::milliseconds retry_interval{1000};
  std::chrono::milliseconds total{10000};
};

// One Binding transaction on `socket`, which must be connected to the server: the request is
// sent, and sent again every retry interval until an answer to it arrives; the whole exchange
// ends after `total`. Datagrams that are not an answer are ignored. Errors: the socket's, the
// answer's (see parse_binding_response), "STUN transaction timed out" (TimedOut).
boost::asio::awaitable<Result<Endpoint>> binding(boost::asio::ip::udp::socket& socket,
                                                 std::string_view software, Settings settings);

}  // namespace libkorvel::common::stun
