/*
 * Builds STUN Binding requests, reads the answers and drives one request-and-answer exchange over
 * UDP. binding draws a random transaction id, sends the encoded request and passes each datagram
 * it receives to parse_binding_response. That parser has three outcomes, which steer the loop: no
 * value means keep listening, while an address or an error ends the exchange. All state lives in
 * the coroutine, and the id is what ties an answer to its request.
 */
#include "src/common/stun.h"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zul_common/src/asio_error.h"
#include "libs/zul_common/src/sodium_init.h"
#include "libs/zul_common/src/timeout.h"

namespace libkorvel::common::stun {

namespace asio = boost::asio;
using zul_common::Error;
using zul_common::ErrorKind;
using zul_common::Result;

namespace {

constexpr size_t kHeaderBytes = 20;

// STUN numbers travel high byte first, whatever the byte order of the machine.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Neither this nor get32 checks bounds; callers make sure the bytes are there first.
uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}

// The value of an address attribute; `mask` is the cookie and transaction id for the XOR form,
// empty for the plain one.
Result<Endpoint> decode_address(std::span<const uint8_t> value, std::span<const uint8_t> mask) {
  if (value.size() < 4) return Error::msg("malformed STUN address attribute");
  const uint8_t family = value[1];
  uint16_t port = get16(value, 2);
  // The port is masked with the top half of the cookie, 0x2112: a wire value of 0xE242 gives
  // 0xC350, port 50000.
  if (!mask.empty()) port ^= get16(mask, 0);
  if (family == 0x01 && value.size() == 8) {
    asio::ip::address_v4::bytes_type bytes;
    // IPv4 uses the first four mask bytes, the cookie; IPv6 below uses all sixteen, cookie and
    // transaction id.
    for (size_t i = 0; i < 4; ++i) bytes[i] = value[4 + i] ^ (mask.empty() ? 0 : mask[i]);
    return Endpoint(asio::ip::address_v4(bytes), port);
  }
  if (family == 0x02 && value.size() == 20) {
    asio::ip::address_v6::bytes_type bytes;
    for (size_t i = 0; i < 16; ++i) bytes[i] = value[4 + i] ^ (mask.empty() ? 0 : mask[i]);
    return Endpoint(asio::ip::address_v6(bytes), port);
  }
  return Error::msg("malformed STUN address attribute");
}

}  // namespace

std::vector<uint8_t> encode_binding_request(const TransactionId& id, std::string_view software) {
  std::vector<uint8_t> out;
  // Attributes fill whole 4-byte words: 5 characters take 8 bytes, 20 take 20.
  const size_t padded = (software.size() + 3) / 4 * 4;
  put16(out, kBindingRequest);
  // Counts what follows the 20-byte header, padding included, while the attribute's own length
  // below is the unpadded size. For 20 characters these are 24 and 20, in a datagram of 44 bytes.
  put16(out, static_cast<uint16_t>(4 + padded));
  put16(out, static_cast<uint16_t>(kMagicCookie >> 16));
  put16(out, static_cast<uint16_t>(kMagicCookie));
  out.insert(out.end(), id.begin(), id.end());
  put16(out, kAttrSoftware);
  put16(out, static_cast<uint16_t>(software.size()));
  out.insert(out.end(), software.begin(), software.end());
  out.resize(kHeaderBytes + 4 + padded, 0);
  return out;
}

std::optional<Result<Endpoint>> parse_binding_response(std::span<const uint8_t> datagram,
                                                       const TransactionId& id) {
  if (datagram.size() < kHeaderBytes) return std::nullopt;
  const uint16_t type = get16(datagram, 0);
  // The top two bits of a STUN message are zero, so other traffic is passed over here.
  if ((type & 0xC000) != 0) return std::nullopt;
  if (get32(datagram, 4) != kMagicCookie) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), datagram.begin() + 8)) return std::nullopt;
  if (type != kBindingSuccess && type != kBindingError) return std::nullopt;
  // Decided before the length is checked, so a refusal is reported as such even if its body is
  // damaged.
  if (type == kBindingError) return Result<Endpoint>(Error::msg("STUN error response"));
  const size_t length = get16(datagram, 2);
  // Bytes after the declared length are tolerated, and the loop below does not read them.
  if (length % 4 != 0 || kHeaderBytes + length > datagram.size()) {
    return Result<Endpoint>(Error::msg("malformed STUN message"));
  }
  std::span<const uint8_t> mask = datagram.subspan(4, 16);
  std::optional<Result<Endpoint>> mapped;
  size_t at = kHeaderBytes;
  const size_t end = kHeaderBytes + length;
  while (at + 4 <= end) {
    const uint16_t attr = get16(datagram, at);
    const size_t len = get16(datagram, at + 2);
    // Keeps a declared length from reaching past the message before the value is cut out.
    if (at + 4 + len > end) return Result<Endpoint>(Error::msg("malformed STUN message"));
    std::span<const uint8_t> value = datagram.subspan(at + 4, len);
    if (attr == kAttrXorMappedAddress) return decode_address(value, mask);
    // The first plain address is only kept in reserve, even if malformed, as an XOR form may still
    // follow and takes precedence.
    if (attr == kAttrMappedAddress && !mapped) mapped = decode_address(value, {});
    at += 4 + (len + 3) / 4 * 4;
  }
  if (mapped) return mapped;
  return Result<Endpoint>(Error::msg("STUN response without a mapped address"));
}

asio::awaitable<Result<Endpoint>> binding(asio::ip::udp::socket& socket, std::string_view software,
                                          Settings settings) {
  // libsodium must be initialised before its random generator is used.
  zul_common::init_sodium();
  TransactionId id;
  randombytes_buf(id.data(), id.size());
  // Encoded once, so every retransmission carries the same id and a late answer to an earlier send
  // still matches.
  const std::vector<uint8_t> request = encode_binding_request(id, software);
  const auto deadline = std::chrono::steady_clock::now() + settings.total;
  std::array<uint8_t, 1500> buf;
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto [send_ec, sent] =
        co_await socket.async_send(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (send_ec) co_return zul_common::error_from_asio(send_ec);
    // Capped so that the last wait does not pass the deadline. With 1 s and 10 s, at most ten
    // requests are sent.
    const auto resend_at = std::min(deadline, now + settings.retry_interval);
    // Wait for answers until the next retransmission is due.
    while (true) {
      now = std::chrono::steady_clock::now();
      if (now >= resend_at) break;
      // Rounded up so that a remainder of 0.3 ms waits 1 ms; rounding down would give a wait of
      // zero.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(resend_at - now);
      auto received = co_await zul_common::timeout(
          static_cast<uint64_t>(std::max<int64_t>(1, ms.count())),
          [&]() -> asio::awaitable<Result<size_t>> {
            auto [ec, n] = co_await socket.async_receive(asio::buffer(buf),
                                                         asio::as_tuple(asio::use_awaitable));
            if (ec) co_return zul_common::error_from_asio(ec);
            co_return n;
          }());
      if (!received) {
        // An elapsed wait is told from a socket error by its message text; the loop condition then
        // leads to the next send or the end.
        if (received.error().message() == zul_common::kDeadlineElapsed) continue;
        co_return received.error();
      }
      // Just the bytes of this datagram are parsed, not leftovers of a longer one before it. An
      // error answer also ends the exchange, without another send.
      if (auto answer = parse_binding_response(std::span(buf.data(), *received), id)) {
        co_return std::move(*answer);
      }
    }
  }
  co_return Error::io(ErrorKind::TimedOut, "STUN transaction timed out");
}

}  // namespace libkorvel::common::stun
