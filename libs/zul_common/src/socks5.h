// The client side of a SOCKS5 handshake (RFC 1928) with user name and password
// authentication (RFC 1929), run on an already connected stream.
//
// After a successful handshake the stream carries the tunnel to the target; the handshake
// reads exactly the bytes of the proxy's replies, the whole bound address included, so
// nothing of the tunnel is consumed.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/zul_common/src/byte_stream.h"
#include "libs/zul_common/src/proxy_types.h"
#include "libs/zul_common/src/result.h"

namespace zul_common::socks5 {

// Meaning of an RFC 1928 reply code: 1 "General SOCKS server failure", 5 "Connection
// refused", ...; "Unknown error" for a code the RFC does not define.
std::string_view reply_text(uint8_t code);

// Asks the proxy on `stream` to connect to `target` (an IP address, or a domain the proxy
// resolves). With credentials both "no authentication" and user name/password are offered;
// without, only the former. Errors: the stream's I/O errors; "Invalid response version" for a
// reply that is not SOCKS5; "No acceptable auth methods"; "Invalid user name" / "Invalid
// password" for an empty or longer than 255 bytes one; "Password authentication failure" when
// the proxy refuses them; the reply code's meaning when the proxy refuses the connection.
boost::asio::awaitable<Result<void>> connect(DuplexStream& stream, const proxy::TargetAddr& target,
                                             const std::optional<proxy::Credentials>& credentials);

}  // namespace zul_common::socks5
