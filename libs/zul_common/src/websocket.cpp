#include "libs/zul_common/src/websocket.h"

#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "libs/zul_common/src/asio_error.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/ipv6_text.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/native_tls.h"
#include "libs/zul_common/src/socket_client.h"
#include "libs/zul_common/src/timeout.h"
#include "libs/zul_common/src/verifier.h"

namespace zul_common::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using tls::TlsType;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- What the client reports ----

// A failure of the WebSocket client: its text (what users see), its debug form (what log
// lines show) and, for an HTTP answer in place of the switch of protocols, the status.
struct ClientError {
  std::string text;
  std::string debug;
  unsigned http_status = 0;
};

ClientError url_error(std::string what) {
  return ClientError{"URL error: " + what, fmt::format("Url(\"{}\")", what)};
}

ClientError io_error(const Error& err) {
  return ClientError{"IO error: " + err.message(), fmt::format("Io({})", err.debug())};
}

ClientError io_error(const error_code& ec) {
  return io_error(error_from_asio(ec));
}

// A failure during the TLS handshake: OpenSSL's verdict, or the socket's when the peer
// simply went away.
ClientError tls_error(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return io_error(ec);
  return ClientError{"TLS error: " + ec.message(), fmt::format("Tls(\"{}\")", ec.message())};
}

ClientError tls_setup_error(const std::string& what) {
  return ClientError{"TLS error: " + what, fmt::format("Tls(\"{}\")", what)};
}

ClientError protocol_error(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec == asio::error::eof) {
    return io_error(ec);
  }
  return ClientError{"Protocol error: " + ec.message(),
                     fmt::format("Protocol(\"{}\")", ec.message())};
}

ClientError http_error(unsigned status, std::string_view reason) {
  std::string phrase(reason);
  if (phrase.empty())
    phrase = std::string(http::obsolete_reason(static_cast<http::status>(status)));
  return ClientError{fmt::format("HTTP error: {} {}", status, phrase),
                     fmt::format("Http(Response {{ status: {}, reason: \"{}\" }})", status, phrase),
                     status};
}

// ---- URLs ----

struct WsUrl {
  bool secure = false;
  std::string host;         // without brackets
  std::string host_header;  // the authority without its user part, as written
  uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};

// The ws/wss URL forms the transport makes, and what a user would write by hand.
std::variant<WsUrl, ClientError> parse_url(std::string_view url) {
  WsUrl out;
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url_error("relative URL without a base");
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "ws") {
    out.secure = false;
  } else if (scheme == "wss") {
    out.secure = true;
  } else {
    return url_error("URL scheme not supported");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  out.host_header = std::string(authority);
  std::string_view port_text;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return url_error("invalid IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    error_code ec;
    asio::ip::make_address_v6(out.host, ec);
    if (ec) return url_error("invalid IPv6 address");
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return url_error("invalid port number");
      port_text = tail.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return url_error("empty host");
  out.port = out.secure ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return url_error("invalid port number");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // A URL past the port range does not parse: no connection goes to the port it wraps to.
      if (value > 65535) return url_error("invalid port number");
    }
    out.port = static_cast<uint16_t>(value);
  }
  std::string_view path_and_query = after.substr(0, after.find('#'));
  out.target = path_and_query.starts_with('/') ? std::string(path_and_query)
                                               : "/" + std::string(path_and_query);
  return out;
}

}  // namespace

// ---- The connection ----

// The TCP socket under a WebSocket. When the connection ends (the server's close answered, or
// a frame that breaks the protocol answered with our close), the client's side of the TCP
// connection is shut down and closed at once instead of waiting for the server to close
// first, so the reader learns of the end when it happens and nothing waits on a server that
// keeps the connection open.
class WsSocket : public tcp::socket {
 public:
  explicit WsSocket(tcp::socket&& socket) : tcp::socket(std::move(socket)) {}
};

// Found by Beast for its teardown; completing leaves the closing of the socket to Beast.
template <class Handler>
void async_teardown(beast::role_type, WsSocket& socket, Handler&& handler) {
  error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  asio::post(socket.get_executor(),
             beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

// The same under TLS: no close_notify exchange, which would wait for the server's answer.
template <class Handler>
void async_teardown(beast::role_type role, asio::ssl::stream<WsSocket>& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using PlainWs = ws::stream<WsSocket>;
using TlsWs = ws::stream<asio::ssl::stream<WsSocket>>;

struct WsFramedStream::Connection {
  template <class W>
  Connection(verifier::ClientConfigPtr config, W ws_stream, const asio::any_io_executor& executor)
      : tls_config(std::move(config)), ws(std::move(ws_stream)), signal(executor, 1) {}

  // Declared before the stream: an OpenSSL connection must not outlive its context.
  verifier::ClientConfigPtr tls_config;
  std::variant<PlainWs, TlsWs> ws;
  // The read in flight, if any, and what it brought. A read keeps going when the wait for it
  // is given up, so a message is never lost to a time limit.
  beast::flat_buffer buffer;
  bool reading = false;
  struct Done {
    error_code ec;
    bool binary = false;
  };
  std::optional<Done> done;
  asio::experimental::channel<void(error_code)> signal;
  bool ended = false;

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), ws);
  }
  tcp::socket& socket() {
    return visit([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(s); });
  }
};

namespace {

using ConnectionPtr = std::shared_ptr<WsFramedStream::Connection>;
using Outcome = std::variant<ConnectionPtr, ClientError>;

// The server's addresses, through the transport's one lookup (literal addresses need none).
asio::awaitable<std::variant<std::vector<tcp::endpoint>, ClientError>> resolve(const WsUrl& url) {
  bool v6 = url.host.find(':') != std::string::npos;
  std::string target =
      v6 ? fmt::format("[{}]:{}", url.host, url.port) : fmt::format("{}:{}", url.host, url.port);
  Result<std::vector<tcp::endpoint>> found = co_await zul_common::tcp::lookup_host(target);
  if (!found) co_return io_error(found.error());
  co_return std::move(*found);
}

// The WebSocket opening handshake over a connected (and, for wss, TLS-wrapped) stream.
template <class W>
asio::awaitable<std::optional<ClientError>> upgrade(W& stream, const WsUrl& url) {
  // The standard upgrade request and nothing more: no product header.
  stream.set_option(ws::stream_base::decorator(
      [](ws::request_type& req) { req.erase(http::field::user_agent); }));
  ws::response_type res;
  auto [ec] = co_await stream.async_handshake(res, url.host_header, url.target, kTuple);
  if (!ec) co_return std::nullopt;
  if (ec == ws::error::upgrade_declined && res.result_int() != 101) {
    co_return http_error(res.result_int(),
                         std::string_view(res.reason().data(), res.reason().size()));
  }
  co_return protocol_error(ec);
}

// One attempt without its time limit: lookup, TCP connect, TLS, upgrade.
asio::awaitable<Outcome> open(WsUrl url, verifier::ClientConfigPtr config) {
  auto executor = co_await asio::this_coro::executor;
  auto addresses = co_await resolve(url);
  if (auto* e = std::get_if<ClientError>(&addresses)) co_return *e;
  tcp::socket socket(executor);
  error_code last = asio::error::host_not_found;
  for (const tcp::endpoint& ep : std::get<0>(addresses)) {
    error_code ec;
    socket.close(ec);
    auto [cec] = co_await socket.async_connect(ep, kTuple);
    if (!cec) {
      last = {};
      break;
    }
    last = cec;
  }
  if (last) co_return io_error(last);

  if (!url.secure) {
    PlainWs stream(std::move(socket));
    if (auto e = co_await upgrade(stream, url)) co_return *e;
    co_return std::make_shared<WsFramedStream::Connection>(nullptr, std::move(stream), executor);
  }
  TlsWs stream(std::move(socket), config->context());
  if (auto named = config->name_server(stream.next_layer().native_handle(), url.host); !named) {
    co_return tls_setup_error(named.error().message());
  }
  auto [hec] = co_await stream.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) co_return tls_error(hec);
  if (auto e = co_await upgrade(stream, url)) co_return *e;
  co_return std::make_shared<WsFramedStream::Connection>(std::move(config), std::move(stream),
                                                         executor);
}

struct ConnectAttempt {
  std::string url;
  uint64_t ms_timeout = 0;
  TlsType tls_type = TlsType::BuiltinTls;
  bool is_tls_type_cached = false;
  // None: verify, accepting invalid certificates not tried yet; false: verify; true: accept
  // any certificate.
  std::optional<bool> danger_accept_invalid_cert;
  // The flag of the first attempt, carried unchanged through the fallbacks.
  std::optional<bool> initial_danger_accept_invalid_cert;
};

// The next attempt after a failure, and the warning that announces it; none ends the chain.
std::optional<ConnectAttempt> fallback(const ConnectAttempt& a, const ClientError& e) {
  ConnectAttempt next = a;
  if (a.tls_type == TlsType::BuiltinTls && !a.danger_accept_invalid_cert) {
    LOG_WARN("WebSocket connection with {} failed, try accept invalid certs: {}, {}",
             verifier::kBuiltinTlsName, a.url, e.debug);
    next.danger_accept_invalid_cert = true;
    return next;
  }
  if (a.tls_type == TlsType::BuiltinTls && !a.is_tls_type_cached) {
    LOG_WARN("WebSocket connection with {} failed, try {}: {}, {}", verifier::kBuiltinTlsName,
             verifier::kNativeTlsName, a.url, e.debug);
    next.tls_type = TlsType::NativeTls;
    next.danger_accept_invalid_cert = a.initial_danger_accept_invalid_cert;
    next.is_tls_type_cached = false;
    return next;
  }
  if (a.tls_type == TlsType::NativeTls && !a.danger_accept_invalid_cert) {
    LOG_WARN("WebSocket connection with {} failed, try accept invalid certs: {}, {}",
             verifier::kNativeTlsName, a.url, e.debug);
    next.danger_accept_invalid_cert = true;
    return next;
  }
  return std::nullopt;
}

// One attempt and the fallback attempts it starts, one after another.
asio::awaitable<Result<ConnectionPtr>> try_connect(ConnectAttempt attempt) {
  for (;;) {
    auto parsed = parse_url(attempt.url);
    if (auto* e = std::get_if<ClientError>(&parsed)) co_return Error::io(ErrorKind::Other, e->text);
    WsUrl& url = std::get<WsUrl>(parsed);
    bool accept_invalid = attempt.danger_accept_invalid_cert.value_or(false);

    verifier::ClientConfigPtr config;
    if (url.secure) {
      if (attempt.tls_type == TlsType::BuiltinTls) {
        auto builtin = verifier::client_config(accept_invalid);
        if (builtin) {
          config = *builtin;
        } else {
          LOG_WARN("Failed to get client config: {}, fallback to default connector",
                   builtin.error().debug());
        }
      } else if (attempt.tls_type == TlsType::NativeTls) {
        auto native = native_tls::connector(accept_invalid);
        if (!native) co_return native.error();
        config = *native;
      }
      if (!config) {
        // The client's own default: the operating system's TLS, verifying.
        auto fallback_connector = native_tls::connector(false);
        if (!fallback_connector) co_return fallback_connector.error();
        config = *fallback_connector;
      }
    }

    auto bounded = co_await timeout(attempt.ms_timeout, open(url, config));
    if (!bounded) co_return bounded.error();
    if (auto* conn = std::get_if<ConnectionPtr>(&*bounded)) {
      tls::upsert_tls_cache(attempt.url, attempt.tls_type, accept_invalid);
      co_return *conn;
    }
    const ClientError& e = std::get<ClientError>(*bounded);
    if (auto next = fallback(attempt, e)) {
      attempt = std::move(*next);
      continue;
    }
    LOG_ERROR("WebSocket connection failed with tls_type {}: {}, {}", attempt.tls_type, attempt.url,
              e.debug);
    if (e.http_status >= 300 && e.http_status <= 399) {
      co_return Error::msg(fmt::format(
          "WebSocket connection failed ({}). The server may not support WebSocket.", e.text));
    }
    co_return Error::msg(fmt::format("WebSocket error: {}", e.text));
  }
}

// Four dotted decimal parts of 0 to 255 (leading zeros allowed), then optionally a colon and
// digits: the whole text.
bool is_ipv4_with_optional_port(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && digits < 3 && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    text.remove_prefix(digits);
  }
  if (text.empty()) return true;
  if (text.front() != ':' || text.size() == 1) return false;
  return text.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// Starts reading the next message into the connection's buffer; the outcome lands in
// `done` and wakes whoever waits on `signal`.
void start_read(const ConnectionPtr& conn) {
  conn->reading = true;
  conn->buffer.clear();
  conn->visit([&](auto& stream) {
    stream.async_read(conn->buffer, [conn, &stream](error_code ec, size_t) {
      conn->reading = false;
      conn->done = WsFramedStream::Connection::Done{ec, stream.got_binary()};
      conn->signal.try_send(error_code{});
    });
  });
}

}  // namespace

std::string check_ws(std::string_view endpoint) {
  if (config::Config::get_option("allow-websocket") != "Y") return std::string(endpoint);
  if (endpoint.empty()) return std::string();
  if (endpoint.starts_with("ws://") || endpoint.starts_with("wss://")) return std::string(endpoint);
  auto split = socket_client::split_host_port(endpoint);
  if (!split) return std::string(endpoint);
  const auto& [host, port] = *split;
  int64_t rendezvous_port = 21116;
  if (auto server = socket_client::split_host_port(config::Config::get_rendezvous_server())) {
    rendezvous_port = server->second;
  }
  // The rendezvous port and the one below it reach the id server, any other the relay.
  int64_t new_port = int64_t{port} + 2;
  std::string_view path = "/ws/relay";
  if (port == rendezvous_port) {
    path = "/ws/id";
  } else if (port == rendezvous_port - 1) {
    new_port = int64_t{port} + 3;
    path = "/ws/id";
  }
  if (is_ipv4_with_optional_port(endpoint) || is_ipv6_str(endpoint)) {
    return fmt::format("ws://{}:{}", host, new_port);
  }
  std::string api_server = config::Config::get_option("api-server");
  std::string_view scheme =
      api_server.size() >= 5 && api_server.starts_with("https") ? "wss" : "ws";
  return fmt::format("{}://{}{}", scheme, host, path);
}

asio::awaitable<Result<WsFramedStream>> WsFramedStream::connect(std::string url,
                                                                uint64_t ms_timeout) {
  std::optional<TlsType> tls_type = tls::get_cached_tls_type(url);
  std::optional<bool> flag = tls::get_cached_tls_accept_invalid_cert(url);
  // A named value, not a temporary: g++ 12 destroys aggregate temporaries in a co_await
  // expression twice.
  ConnectAttempt first{
      .url = url,
      .ms_timeout = ms_timeout,
      .tls_type = tls_type.value_or(TlsType::BuiltinTls),
      .is_tls_type_cached = tls_type.has_value(),
      .danger_accept_invalid_cert = flag,
      .initial_danger_accept_invalid_cert = flag,
  };
  auto conn = co_await try_connect(std::move(first));
  if (!conn) co_return conn.error();
  error_code ec;
  tcp::endpoint peer = (*conn)->socket().remote_endpoint(ec);
  if (ec) co_return Error::from_errno(ec.value());
  co_return WsFramedStream(std::move(*conn), peer, ms_timeout);
}

WsFramedStream::WsFramedStream(std::shared_ptr<Connection> conn, SocketAddr addr,
                               uint64_t send_timeout)
    : conn_(std::move(conn)), addr_(addr), send_timeout_(send_timeout) {}

WsFramedStream::WsFramedStream(WsFramedStream&&) noexcept = default;
WsFramedStream& WsFramedStream::operator=(WsFramedStream&&) noexcept = default;

WsFramedStream::~WsFramedStream() {
  // A read still in flight holds the connection; closing the socket ends it, and with it the
  // connection.
  if (conn_ && conn_->reading) {
    error_code ec;
    conn_->socket().close(ec);
  }
}

asio::awaitable<std::optional<Result<Bytes>>> WsFramedStream::next() {
  ConnectionPtr conn = conn_;
  if (conn->ended) co_return std::nullopt;
  if (!conn->done && !conn->reading) start_read(conn);
  while (!conn->done) {
    // Given up when a time limit around this call passes; the read goes on.
    auto [ec] = co_await conn->signal.async_receive(kTuple);
    if (ec) co_return std::nullopt;
  }
  Connection::Done done = *conn->done;
  conn->done.reset();
  if (done.ec) {
    conn->ended = true;
    if (done.ec == ws::error::closed) co_return std::nullopt;
    ClientError e = protocol_error(done.ec);
    LOG_ERROR("{}", e.text);
    co_return Result<Bytes>(
        Error::io(ErrorKind::Other, fmt::format("WebSocket protocol error: {}", e.text)));
  }
  auto data = conn->buffer.data();
  const auto* begin = static_cast<const uint8_t*>(data.data());
  Bytes payload(begin, begin + data.size());
  conn->buffer.clear();
  if (encrypt_) {
    // Sealed traffic is binary only; a text message is dropped and the stream goes on.
    if (!done.binary) {
      co_return Result<Bytes>(Error::io(ErrorKind::InvalidData, std::string(kTextAfterEncryption)));
    }
    if (Result<void> opened = encrypt_->dec(payload); !opened)
      co_return Result<Bytes>(opened.error());
  }
  co_return Result<Bytes>(std::move(payload));
}

asio::awaitable<Result<void>> WsFramedStream::send_raw(Bytes payload) {
  if (encrypt_) encrypt_->enc(payload);
  Result<void> sent = co_await send_bytes(payload);
  co_return sent;
}

asio::awaitable<Result<void>> WsFramedStream::send_bytes(std::span<const uint8_t> bytes) {
  ConnectionPtr conn = conn_;
  auto write = [](ConnectionPtr conn,
                  std::span<const uint8_t> bytes) -> asio::awaitable<Result<void>> {
    error_code ec;
    if (auto* plain = std::get_if<PlainWs>(&conn->ws)) {
      plain->binary(true);
      std::tie(ec, std::ignore) =
          co_await plain->async_write(asio::buffer(bytes.data(), bytes.size()), kTuple);
    } else {
      TlsWs& secure = std::get<TlsWs>(conn->ws);
      secure.binary(true);
      std::tie(ec, std::ignore) =
          co_await secure.async_write(asio::buffer(bytes.data(), bytes.size()), kTuple);
    }
    if (ec) co_return Error::msg(protocol_error(ec).text);
    co_return Ok();
  };
  if (send_timeout_ == 0) co_return co_await write(conn, bytes);
  co_return co_await timeout(send_timeout_, write(conn, bytes));
}

}  // namespace zul_common::websocket
