#include "libs/zul_common/src/socket_client.h"

#include <limits>

#include <fmt/format.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/ipv6_text.h"
#include "libs/zul_common/src/proxy.h"
#include "libs/zul_common/src/websocket.h"

namespace zul_common::socket_client {

namespace asio = boost::asio;

namespace {

// A signed 32-bit decimal: an optional "+" or "-", then ASCII digits, without overflow; only a
// value above 0 is a port here. Values past 65535 pass: the framed road's lookup refuses them,
// and a WebSocket URL that holds one does not parse.
std::optional<int32_t> read_port(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + (negative ? 1 : 0);
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  if (negative || value == 0) return std::nullopt;
  return static_cast<int32_t>(value);
}

struct Endpoint {
  std::string_view first;  // the host, an IPv6 host without its closing bracket
  int32_t port = 0;
  bool bracketed = false;
};

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  if (is_ipv6_str(text)) {
    if (text.empty() || text.front() != '[') return std::nullopt;
    const size_t cut = text.find("]:");
    if (cut == std::string_view::npos || text.find("]:", cut + 2) != std::string_view::npos) {
      return std::nullopt;
    }
    std::optional<int32_t> port = read_port(text.substr(cut + 2));
    if (!port) return std::nullopt;
    return Endpoint{text.substr(0, cut), *port, true};
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<int32_t> port = read_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return Endpoint{text.substr(0, colon), *port, false};
}

// The WebSocket road: always direct, the proxy setting is not read.
asio::awaitable<Result<stream::Stream>> connect_websocket(std::string url, uint64_t ms) {
  Result<websocket::WsFramedStream> ws =
      co_await websocket::WsFramedStream::connect(std::move(url), ms);
  if (!ws) co_return ws.error();
  co_return stream::Stream(std::move(*ws));
}

// The framed TCP connection to `target` through the proxy of `setting`. The setting's
// credentials, when it has both, replace any the proxy URL holds. The stream records the local
// address of the first connection made to the proxy.
asio::awaitable<Result<tcp::FramedStream>> connect_via_proxy(config::Socks5Server setting,
                                                             std::string target,
                                                             std::optional<tcp::SocketAddr> local,
                                                             uint64_t ms) {
  proxy::ProxyResult<proxy::Proxy> built = proxy::Proxy::create(setting.proxy, ms);
  if (!built) co_return built.error().to_error();
  if (!setting.username.empty() && !setting.password.empty()) {
    built->scheme.set_basic_auth(setting.username, setting.password);
  }
  Result<proxy::Proxy::Connected> connected = co_await std::move(*built).connect(target, local);
  if (!connected) co_return connected.error();
  co_return tcp::from_stream(std::move(connected->stream), connected->local_addr);
}

// The proxy setting is read at every call, so a change applies to the next connection.
asio::awaitable<Result<tcp::FramedStream>> framed_connection(std::string target,
                                                             std::optional<tcp::SocketAddr> local,
                                                             uint64_t ms) {
  std::optional<config::Socks5Server> proxy = config::Config::get_socks();
  if (proxy) return connect_via_proxy(std::move(*proxy), std::move(target), local, ms);
  return tcp::FramedStream::connect(std::move(target), local, ms);
}

}  // namespace

std::optional<std::pair<std::string, int32_t>> split_host_port(std::string_view text) {
  std::optional<Endpoint> endpoint = parse_endpoint(text);
  if (!endpoint) return std::nullopt;
  std::string host(endpoint->first);
  if (endpoint->bracketed) host += ']';
  return std::make_pair(std::move(host), endpoint->port);
}

std::string increase_port(std::string_view text, int32_t delta) {
  std::optional<Endpoint> endpoint = parse_endpoint(text);
  if (!endpoint) return std::string(text);
  const int64_t port = int64_t{endpoint->port} + delta;
  return fmt::format("{}{}{}", endpoint->first, endpoint->bracketed ? "]:" : ":", port);
}

asio::awaitable<Result<stream::Stream>> connect_tcp(std::string target, uint64_t ms) {
  std::string endpoint = websocket::check_ws(target);
  if (endpoint.starts_with("ws://") || endpoint.starts_with("wss://")) {
    Result<stream::Stream> ws = co_await connect_websocket(std::move(endpoint), ms);
    co_return ws;
  }
  Result<stream::Stream> tcp = co_await connect_tcp_local(std::move(target), std::nullopt, ms);
  co_return tcp;
}

asio::awaitable<Result<stream::Stream>> connect_tcp_local(std::string target,
                                                          std::optional<tcp::SocketAddr> local,
                                                          uint64_t ms) {
  Result<tcp::FramedStream> framed = co_await framed_connection(std::move(target), local, ms);
  if (!framed) co_return framed.error();
  co_return stream::Stream(std::move(*framed));
}

}  // namespace zul_common::socket_client
