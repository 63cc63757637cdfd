// Outgoing connections to servers given as text, and the host and port text they are written
// in.
//
// The text functions keep no state and take no lock; any thread may call them, and they never
// fail. The connection functions are coroutines run on the calling thread's runtime; they keep
// nothing between calls and read the proxy setting afresh on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "libs/zul_common/src/result.h"
#include "libs/zul_common/src/stream.h"
#include "libs/zul_common/src/tcp.h"

namespace zul_common::socket_client {

inline constexpr std::string_view kLogTarget = "zul_common::socket_client";

// The host and port of an endpoint. A bracketed IPv6 endpoint ("[fe80::1]:21116") gives its
// host with the brackets; other text must hold exactly one colon ("host:21116", ":80" with an
// empty host). The port is an optional "+" or "-" and ASCII digits, a signed 32-bit value that
// must be above 0; values past 65535 pass ("host:70000" gives 70000), and the connections
// refuse them. None for anything else, a bare IPv6 address (it carries no port) included.
std::optional<std::pair<std::string, int32_t>> split_host_port(std::string_view text);

// The endpoint with `delta` added to its port: "host:21116" and -1 give "host:21115",
// "[fe80::1]:21116" gives "[fe80::1]:21115". The sum is not checked ("host:1" gives
// "host:0", which no connection reaches). Text that split_host_port does not read comes back
// unchanged.
std::string increase_port(std::string_view text, int32_t delta);

// Connects to `target` ("host:port"), bounded by `ms` milliseconds: a WebSocket connection
// when the WebSocket setting turns the target into a WebSocket URL (never through a proxy),
// else connect_tcp_local without a local address. Errors: those of the road taken; on the
// WebSocket road also "invalid port value" when the target's port is past 65535.
boost::asio::awaitable<Result<stream::Stream>> connect_tcp(std::string target, uint64_t ms);

// A framed TCP connection to `target`, bound to `local` when given: through the configured
// proxy when one is set (Config::get_socks, read now), with no direct attempt when that fails;
// else directly (tcp::FramedStream::connect, whose errors are returned unchanged). Each
// connection attempt, or each stage of the proxy exchange, is bounded by `ms` milliseconds.
boost::asio::awaitable<Result<stream::Stream>> connect_tcp_local(
    std::string target, std::optional<tcp::SocketAddr> local, uint64_t ms);

}  // namespace zul_common::socket_client
