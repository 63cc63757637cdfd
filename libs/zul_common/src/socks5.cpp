/*
 * Runs the client's half of a SOCKS5 handshake as strict turns of one request and one reply.
 * connect checks the credentials, offers the login methods, lets authenticate send the user name
 * and password if the proxy picks that method, then sends the bytes built by connect_request and
 * reads the answer. The order is fixed by the protocol, and the first failure ends the exchange,
 * leaving the stream in the middle of it. No state is kept outside the coroutines; the stream is
 * the caller's.
 */
#include "libs/zul_common/src/socks5.h"

#include <array>
#include <vector>

namespace zul_common::socks5 {

namespace asio = boost::asio;

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0x00;
constexpr uint8_t kPasswordAuth = 0x02;
// The proxy's answer when it takes none of the offered methods; it is never offered itself.
constexpr uint8_t kNoAcceptable = 0xff;
// The password exchange has its own version number, separate from the 5 that opens the other
// messages.
constexpr uint8_t kPasswordVersion = 1;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kIpv4 = 1;
constexpr uint8_t kDomain = 3;
constexpr uint8_t kIpv6 = 4;

Error protocol_error(std::string text) {
  return Error::io(ErrorKind::InvalidData, std::move(text));
}

// High byte first, as the protocol wants it: 21116 is 0x527c and goes out as 0x52, 0x7c.
void put_port(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xff));
}

// Builds version, command, a zero reserved byte, address type, address and port. A domain has its
// length in front, since its size is not fixed by its type: "host" with port 80 gives 5, 1, 0, 3,
// 4, the four letters, 0, 80.
std::vector<uint8_t> connect_request(const proxy::TargetAddr& target) {
  std::vector<uint8_t> out = {kVersion, kConnect, 0};
  if (const auto* ep = std::get_if<asio::ip::tcp::endpoint>(&target.value)) {
    if (ep->address().is_v4()) {
      out.push_back(kIpv4);
      auto bytes = ep->address().to_v4().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      out.push_back(kIpv6);
      auto bytes = ep->address().to_v6().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    put_port(out, ep->port());
  } else {
    const auto& [domain, port] = std::get<proxy::TargetAddr::Domain>(target.value);
    out.push_back(kDomain);
    out.push_back(static_cast<uint8_t>(domain.size()));
    out.insert(out.end(), domain.begin(), domain.end());
    put_port(out, port);
  }
  return out;
}

// Each text follows its length in one byte, so both must be at most 255 bytes long; connect has
// checked this before it calls.
asio::awaitable<Result<void>> authenticate(DuplexStream& stream, const proxy::Credentials& creds) {
  std::vector<uint8_t> request = {kPasswordVersion, static_cast<uint8_t>(creds.username.size())};
  request.insert(request.end(), creds.username.begin(), creds.username.end());
  request.push_back(static_cast<uint8_t>(creds.password.size()));
  request.insert(request.end(), creds.password.begin(), creds.password.end());
  Result<void> sent = co_await write_all(stream, request);
  if (!sent) co_return sent;
  std::array<uint8_t, 2> reply{};
  Result<void> got = co_await read_exact(stream, reply);
  if (!got) co_return got;
  if (reply[0] != kPasswordVersion) co_return protocol_error("Invalid auth version");
  // Zero is the one success value; any other status counts as a refusal.
  if (reply[1] != 0)
    co_return Error::io(ErrorKind::PermissionDenied, "Password authentication failure");
  co_return Ok();
}

}  // namespace

std::string_view reply_text(uint8_t code) {
  switch (code) {
    case 1:
      return "General SOCKS server failure";
    case 2:
      return "Connection not allowed by ruleset";
    case 3:
      return "Network unreachable";
    case 4:
      return "Host unreachable";
    case 5:
      return "Connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "Command not supported";
    case 8:
      return "Address type not supported";
    default:
      return "Unknown error";
  }
}

asio::awaitable<Result<void>> connect(DuplexStream& stream, const proxy::TargetAddr& target,
                                      const std::optional<proxy::Credentials>& credentials) {
  // Credentials are checked before anything goes out, so a bad pair never reaches the proxy.
  if (credentials) {
    // The limit comes from the single length byte in authenticate's request: a size of 256 would
    // be written as 0.
    if (credentials->username.empty() || credentials->username.size() > 255)
      co_return Error::io(ErrorKind::InvalidInput, "Invalid user name");
    if (credentials->password.empty() || credentials->password.size() > 255)
      co_return Error::io(ErrorKind::InvalidInput, "Invalid password");
  }
  // Version, number of methods, then the methods: 5, 2, 0, 2 with credentials and 5, 1, 0 without.
  std::vector<uint8_t> greeting = credentials
                                      ? std::vector<uint8_t>{kVersion, 2, kNoAuth, kPasswordAuth}
                                      : std::vector<uint8_t>{kVersion, 1, kNoAuth};
  Result<void> sent = co_await write_all(stream, greeting);
  if (!sent) co_return sent;
  std::array<uint8_t, 2> choice{};
  Result<void> got = co_await read_exact(stream, choice);
  if (!got) co_return got;
  if (choice[0] != kVersion) co_return protocol_error("Invalid response version");
  // A password choice without credentials is refused here, which is what makes dereferencing them
  // below valid.
  if (choice[1] == kNoAcceptable || (choice[1] == kPasswordAuth && !credentials) ||
      (choice[1] != kNoAuth && choice[1] != kPasswordAuth)) {
    co_return Error::io(ErrorKind::PermissionDenied, "No acceptable auth methods");
  }
  // The proxy may choose no authentication although credentials were offered; they are then not
  // sent at all.
  if (choice[1] == kPasswordAuth) {
    Result<void> authed = co_await authenticate(stream, *credentials);
    if (!authed) co_return authed;
  }

  sent = co_await write_all(stream, connect_request(target));
  if (!sent) co_return sent;
  // Only the part of the reply with a fixed size; the type in its last byte decides how much
  // follows.
  std::array<uint8_t, 4> head{};
  got = co_await read_exact(stream, head);
  if (!got) co_return got;
  if (head[0] != kVersion) co_return protocol_error("Invalid response version");
  if (head[1] != 0) {
    // Code 5 alone gets its own kind, so callers can tell a refused connection from the other
    // failures, which differ in text only.
    ErrorKind kind = head[1] == 5 ? ErrorKind::ConnectionRefused : ErrorKind::Other;
    co_return Error::io(kind, std::string(reply_text(head[1])));
  }
  if (head[2] != 0) co_return protocol_error("Invalid reserved byte");
  // The bound address: its whole length must be read, or its bytes would open the tunnel.
  size_t rest = 0;
  switch (head[3]) {
    case kIpv4:
      rest = 4 + 2;
      break;
    case kIpv6:
      rest = 16 + 2;
      break;
    case kDomain: {
      std::array<uint8_t, 1> length{};
      got = co_await read_exact(stream, length);
      if (!got) co_return got;
      // A domain's length is known only from its first byte; the 2 is the port. A length of 9
      // leaves 11 bytes to read.
      rest = length[0] + 2;
      break;
    }
    default:
      co_return protocol_error("Unknown address type");
  }
  std::vector<uint8_t> bound(rest);
  got = co_await read_exact(stream, bound);
  if (!got) co_return got;
  co_return Ok();
}

}  // namespace zul_common::socks5
