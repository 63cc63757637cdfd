// The STUN reply parser against a reference reading of the attribute list; every address it
// reports comes back from a reply built for it; a request is never taken for an answer.
//
// Input: a flags byte (bit 0: the cookie and transaction id of the request are put in place, so
// that short inputs reach the attributes), then the datagram. The rest of the input after the
// first 64 bytes also serves as the SOFTWARE text of a request.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "src/common/stun.h"

namespace {

namespace stun = libkorvel::common::stun;
namespace asio = boost::asio;

constexpr stun::TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

enum class Outcome { Ignored, Error, Address };

struct Reading {
  Outcome outcome = Outcome::Ignored;
  stun::Endpoint address;
};

unsigned be16(const std::vector<uint8_t>& d, size_t at) {
  return unsigned{d[at]} << 8 | d[at + 1];
}

Reading error() {
  return {Outcome::Error, {}};
}

// An address attribute's value: reserved byte, family, port, then 4 or 16 address bytes,
// port and address masked by the cookie and transaction id in the XOR form.
Reading address(const std::vector<uint8_t>& d, size_t at, size_t len, bool xored) {
  if (len < 4) return error();
  const uint8_t family = d[at + 1];
  const size_t bytes = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (bytes == 0 || len != 4 + bytes) return error();
  std::array<uint8_t, 16> a{};
  for (size_t i = 0; i < bytes; ++i) a[i] = d[at + 4 + i] ^ (xored ? d[4 + i] : 0);
  const auto port = static_cast<uint16_t>(be16(d, at + 2) ^ (xored ? be16(d, 4) : 0));
  if (bytes == 4) {
    return {Outcome::Address, stun::Endpoint(asio::ip::address_v4({a[0], a[1], a[2], a[3]}), port)};
  }
  return {Outcome::Address, stun::Endpoint(asio::ip::address_v6(a), port)};
}

Reading reference(const std::vector<uint8_t>& d) {
  if (d.size() < 20) return {};
  const unsigned type = be16(d, 0);
  const uint32_t cookie = uint32_t{d[4]} << 24 | uint32_t{d[5]} << 16 | uint32_t{d[6]} << 8 | d[7];
  if (cookie != stun::kMagicCookie || !std::equal(kId.begin(), kId.end(), d.begin() + 8)) return {};
  if (type == stun::kBindingError) return error();
  if (type != stun::kBindingSuccess) return {};
  const size_t length = be16(d, 2);
  if (length % 4 != 0 || 20 + length > d.size()) return error();
  // Attributes in order: the first XOR-MAPPED-ADDRESS decides, else the first MAPPED-ADDRESS;
  // one that runs past the message spoils the reply unless an XOR form came before it.
  std::optional<Reading> mapped;
  for (size_t at = 20; at + 4 <= 20 + length;) {
    const unsigned attr = be16(d, at);
    const size_t len = be16(d, at + 2);
    if (at + 4 + len > 20 + length) return error();
    if (attr == stun::kAttrXorMappedAddress) return address(d, at + 4, len, true);
    if (attr == stun::kAttrMappedAddress && !mapped) mapped = address(d, at + 4, len, false);
    at += 4 + (len + 3) / 4 * 4;
  }
  return mapped ? *mapped : error();
}

Reading parsed(const std::vector<uint8_t>& d) {
  auto answer = stun::parse_binding_response(d, kId);
  if (!answer) return {};
  if (!*answer) return error();
  return {Outcome::Address, **answer};
}

// A success reply to kId that reports `ep` in the XOR form.
std::vector<uint8_t> reply_for(const stun::Endpoint& ep) {
  std::vector<uint8_t> out = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  out.insert(out.end(), kId.begin(), kId.end());
  const bool v4 = ep.address().is_v4();
  std::vector<uint8_t> addr;
  if (v4) {
    auto b = ep.address().to_v4().to_bytes();
    addr.assign(b.begin(), b.end());
  } else {
    auto b = ep.address().to_v6().to_bytes();
    addr.assign(b.begin(), b.end());
  }
  for (size_t i = 0; i < addr.size(); ++i) addr[i] ^= out[4 + i];
  const uint16_t port = ep.port() ^ 0x2112;
  const size_t len = 4 + addr.size();
  out.insert(out.end(),
             {0x00, 0x20, 0, static_cast<uint8_t>(len), 0, static_cast<uint8_t>(v4 ? 1 : 2),
              static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
  out.insert(out.end(), addr.begin(), addr.end());
  out[3] = static_cast<uint8_t>(4 + len);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t flags = input.byte();
  std::vector<uint8_t> datagram(input.rest().begin(), input.rest().end());
  if ((flags & 1) && datagram.size() >= 20) {
    const uint8_t head[] = {0x21, 0x12, 0xA4, 0x42};
    std::copy(std::begin(head), std::end(head), datagram.begin() + 4);
    std::copy(kId.begin(), kId.end(), datagram.begin() + 8);
  }

  const Reading want = reference(datagram);
  const Reading got = parsed(datagram);
  FUZZ_CHECK(got.outcome == want.outcome);
  if (got.outcome == Outcome::Address) {
    FUZZ_CHECK(got.address == want.address);
    FUZZ_CHECK(parsed(reply_for(got.address)).address == got.address);
  }

  const std::string software(
      reinterpret_cast<const char*>(datagram.data()) + std::min<size_t>(64, datagram.size()),
      datagram.size() - std::min<size_t>(64, datagram.size()));
  const std::vector<uint8_t> request = stun::encode_binding_request(kId, software);
  FUZZ_CHECK(request.size() == 20 + 4 + (software.size() + 3) / 4 * 4);
  FUZZ_CHECK(be16(request, 2) == request.size() - 20);
  FUZZ_CHECK(be16(request, 22) == software.size());
  FUZZ_CHECK(std::string(request.begin() + 24, request.begin() + 24 + software.size()) == software);
  FUZZ_CHECK(parsed(request).outcome == Outcome::Ignored);
  return 0;
}
