#include "libs/zul_common/src/proxy.h"

#include <cstring>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zul_common/src/asio_error.h"
#include "libs/zul_common/src/base64.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/socks5.h"
#include "libs/zul_common/src/tcp.h"
#include "libs/zul_common/src/text.h"
#include "libs/zul_common/src/timeout.h"
#include "libs/zul_common/src/tls.h"

namespace zul_common::proxy {

namespace asio = boost::asio;
namespace tcp_transport = zul_common::tcp;
using asio::ip::tcp;

namespace {

// Makes an asio operation hand back its error code as part of a tuple instead of throwing, so a
// failed connect can be turned into a Result.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Escapes quotes and backslashes only: a"b becomes "a\"b". Other characters, line breaks included,
// are copied as they are.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A view, not a copy: the text must outlive every use of the span, including the suspensions of a
// coroutine that writes from it.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// ---- ProxyError ----

ProxyError ProxyError::http_parse(http_head::ParseError e) {
  // The kind decides which payload member display() and debug() read. Here that is http_error_, so
  // the text stays empty; a new kind needs its payload set here and read in both of those
  // switches.
  ProxyError error(Kind::HttpParseError, std::string());
  error.http_error_ = e;
  return error;
}

ProxyError ProxyError::url_parse(url::ParseError e) {
  ProxyError error(Kind::UrlParseScheme, std::string());
  error.url_error_ = e;
  return error;
}

// The length shares number_ with the status code of http_code(), so length() and http_status()
// only mean something for the matching kind.
ProxyError ProxyError::header_too_long(uint64_t length) {
  ProxyError error(Kind::MaximumResponseHeaderLengthExceeded, std::string());
  error.number_ = length;
  return error;
}

ProxyError ProxyError::http_code(uint16_t code) {
  ProxyError error(Kind::HttpCode200, std::string());
  error.number_ = code;
  return error;
}

// The switch has no default and each case returns; the empty string after it is reached only by a
// value outside the enumeration.
std::string ProxyError::display() const {
  switch (kind_) {
    case Kind::IoError:
      return fmt::format("IO Error: {}", source_.message());
    case Kind::TargetParseError:
      return fmt::format("Target parse error: {}", text_);
    case Kind::HttpParseError:
      return fmt::format("HTTP parse error: {}", http_head::error_text(http_error_));
    case Kind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("The maximum response header length is exceeded: {}", number_);
    case Kind::EndOfFile:
      return "The end of file is reached";
    case Kind::UrlBadScheme:
      return fmt::format("The url is error: {}", text_);
    case Kind::UrlParseScheme:
      return fmt::format("The url parse error: {}", url::error_text(url_error_));
    case Kind::NoHttpCode:
      return "No HTTP code was found in the response";
    case Kind::HttpCode200:
      return fmt::format("The HTTP code is not equal 200: {}", number_);
    case Kind::AddressResolutionFailed:
      return fmt::format("The proxy address resolution failed: {}", text_);
    case Kind::NativeTlsError:
      return fmt::format("The native tls error: {}", source_.message());
  }
  return "";
}

std::string ProxyError::debug() const {
  switch (kind_) {
    case Kind::IoError:
      return fmt::format("IoError({})", source_.debug());
    case Kind::TargetParseError:
      return fmt::format("TargetParseError({})", quoted(text_));
    case Kind::HttpParseError:
      return fmt::format("HttpParseError({})", http_head::error_name(http_error_));
    case Kind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("MaximumResponseHeaderLengthExceeded({})", number_);
    case Kind::EndOfFile:
      return "EndOfFile";
    case Kind::UrlBadScheme:
      return fmt::format("UrlBadScheme({})", quoted(text_));
    case Kind::UrlParseScheme:
      return fmt::format("UrlParseScheme({})", url::error_name(url_error_));
    case Kind::NoHttpCode:
      return "NoHttpCode";
    case Kind::HttpCode200:
      return fmt::format("HttpCode200({})", number_);
    case Kind::AddressResolutionFailed:
      return fmt::format("AddressResolutionFailed({})", quoted(text_));
    case Kind::NativeTlsError:
      return fmt::format("NativeTlsError({})", source_.debug());
  }
  return "";
}

// Only the two kinds that wrap an inner error carry more than text. A non-zero system code wins
// and is passed on with the display text as message; without one the error kind is kept. All other
// kinds become a plain message, so callers cannot tell them apart except by wording.
Error ProxyError::to_error() const {
  if (kind_ == Kind::IoError || kind_ == Kind::NativeTlsError) {
    if (source_.os_code() != 0) return Error::with_errno(source_.os_code(), display());
    return Error::io(source_.kind(), display());
  }
  return Error::msg(display());
}

// ---- URLs and schemes ----

ProxyResult<url::Url> into_url(std::string_view text) {
  // Two different failures come out of here, and Proxy::create depends on the difference: text
  // that does not parse gives UrlParseScheme, which it answers with a second attempt, while a
  // parsed URL without a host gives UrlBadScheme, which it does not retry.
  auto parsed = url::parse(text);
  if (auto* e = std::get_if<url::ParseError>(&parsed)) return ProxyError::url_parse(*e);
  url::Url& u = std::get<url::Url>(parsed);
  if (!u.host) return ProxyError::url_bad_scheme(u.serialize());
  // The name refers into the local variant, so without the explicit move the URL would be copied.
  return std::move(u);
}

void ProxyScheme::set_basic_auth(std::string_view username, std::string_view password) {
  credentials = Credentials{std::string(username), std::string(password)};
}

namespace {

// A host text that starts with an IPv6 address in square brackets: the address and what
// follows the closing bracket.
std::optional<std::pair<std::string_view, std::string_view>> bracketed(std::string_view host) {
  // For "[::1]:8443" the closing bracket is at index 4, which gives "::1" and ":8443"; for "[::1]"
  // the second part is empty. Text without an opening or a closing bracket gives nullopt, and
  // callers then treat it as a name or IPv4 address.
  if (!host.starts_with('[')) return std::nullopt;
  size_t close = host.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair(host.substr(1, close - 1), host.substr(close + 1));
}

}  // namespace

std::string ProxyScheme::get_domain() const {
  if (kind == Kind::Socks5) return addr.address().to_string();
  // Brackets are tested first because an IPv6 address is full of colons: cutting "[::1]:8443" at
  // the first one would leave "[". Without a colon, find() gives npos and substr() returns the
  // whole host.
  if (auto v6 = bracketed(host)) return std::string(v6->first);
  return host.substr(0, host.find(':'));
}

std::string ProxyScheme::get_host_and_port() const {
  switch (kind) {
    case Kind::Http:
      return append_default_port(host, kHttpDefaultPort);
    case Kind::Https:
      return append_default_port(host, kHttpsDefaultPort);
    case Kind::Socks5:
      if (addr.address().is_v6())
        return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
      return fmt::format("{}:{}", addr.address().to_string(), addr.port());
  }
  return host;
}

std::string ProxyScheme::append_default_port(std::string_view host, uint16_t port) {
  // A bracketed address with nothing after it has colons but no port, so it must be caught before
  // the colon test: "[::1]" with 443 becomes "[::1]:443". "[::1]:8443" falls through to the next
  // line and stays unchanged, and "proxy.test" gets its port from the last line.
  if (auto v6 = bracketed(host); v6 && v6->second.empty()) return fmt::format("{}:{}", host, port);
  if (host.find(':') != std::string_view::npos) return std::string(host);
  return fmt::format("{}:{}", host, port);
}

ProxyResult<tcp::endpoint> ProxyScheme::resolve_host(std::string_view host, uint16_t default_port) {
  std::string_view name = host;
  uint16_t port = default_port;
  // The resolver wants the name without brackets or port. "proxy.test:8080" gives "proxy.test" and
  // 8080; "proxy.test:abc" quietly uses the default port, since a port that does not parse is not
  // treated as an error.
  if (auto v6 = bracketed(host)) {
    name = v6->first;
    if (v6->second.starts_with(':')) port = parse_port(v6->second.substr(1)).value_or(default_port);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = parse_port(host.substr(colon + 1)).value_or(default_port);
  }
  auto found = tcp_transport::resolve(name, port);
  if (!found) return ProxyError::io(found.error());
  if (found->empty()) return ProxyError::address_resolution(std::string(host));
  return found->front();
}

ProxyResult<Proxy> Proxy::create(std::string_view text, uint64_t ms_timeout) {
  ProxyResult<url::Url> parsed = into_url(text);
  if (!parsed && parsed.error().kind() == ProxyError::Kind::UrlParseScheme) {
    parsed = into_url(fmt::format("socks5://{}", text));
  }
  if (!parsed) return parsed.error();
  url::Url& u = *parsed;

  Proxy proxy;
  proxy.ms_timeout = ms_timeout;
  // Http and Https keep host and port as one text, which get_domain, get_host_and_port and
  // resolve_host split again later. No lookup happens for them here, so a name that does not
  // resolve shows up only in connect().
  std::string host = u.host ? u.host->serialize() : std::string();
  if (u.port) host += fmt::format(":{}", *u.port);
  if (u.scheme == "http") {
    proxy.scheme.kind = ProxyScheme::Kind::Http;
    proxy.scheme.host = std::move(host);
  } else if (u.scheme == "https") {
    proxy.scheme.kind = ProxyScheme::Kind::Https;
    proxy.scheme.host = std::move(host);
  } else if (u.scheme == "socks5") {
    if (!u.host) {
      return ProxyError::io(Error::io(ErrorKind::InvalidData, "No host name in the URL"));
    }
    proxy.scheme.kind = ProxyScheme::Kind::Socks5;
    const uint16_t port = u.port.value_or(kSocks5DefaultPort);
    const url::Host& h = *u.host;
    if (h.kind == url::Host::Kind::Ipv6) {
      asio::ip::address_v6::bytes_type bytes;
      // The URL holds eight 16-bit groups and asio wants sixteen bytes with the high byte of each
      // group first: 0x2001 in group 0 becomes bytes 0x20 and 0x01.
      for (size_t i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(h.ipv6[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(h.ipv6[i] & 0xff);
      }
      proxy.scheme.addr = tcp::endpoint(asio::ip::address_v6(bytes), port);
    } else if (h.kind == url::Host::Kind::Ipv4) {
      proxy.scheme.addr = tcp::endpoint(asio::ip::address_v4(h.ipv4), port);
    } else {
      // A host the URL parser left as a domain may still be a dotted IPv4 address. Trying it as a
      // literal first spares the blocking lookup.
      boost::system::error_code ec;
      auto literal = asio::ip::make_address_v4(h.domain, ec);
      if (!ec) {
        proxy.scheme.addr = tcp::endpoint(literal, port);
      } else {
        auto found = tcp_transport::resolve(h.domain, port);
        if (!found) return ProxyError::io(found.error());
        if (found->empty()) return ProxyError::url_parse(url::ParseError::EmptyHost);
        proxy.scheme.addr = found->front();
      }
    }
  } else {
    return ProxyError::url_bad_scheme(u.scheme);
  }
  // The URL holds its credentials percent-encoded; the proxy must see the plain text.
  if (!u.password.empty()) {
    // Decoding happens once, here: "p%40ss" is stored as "p@ss". Credentials given later through
    // set_basic_auth are stored as passed.
    proxy.scheme.set_basic_auth(url::percent_decode(u.username), url::percent_decode(u.password));
  }
  return proxy;
}

// ---- Connection to the proxy ----

ProxyResult<tcp::endpoint> Proxy::proxy_addrs() const {
  LOG_TRACE("Resolving socket address");
  switch (scheme.kind) {
    case ProxyScheme::Kind::Http:
      return ProxyScheme::resolve_host(scheme.host, kHttpDefaultPort);
    case ProxyScheme::Kind::Https:
      return ProxyScheme::resolve_host(scheme.host, kHttpsDefaultPort);
    case ProxyScheme::Kind::Socks5:
      return scheme.addr;
  }
  return scheme.addr;
}

asio::awaitable<Result<tcp::socket>> Proxy::new_stream(const tcp::endpoint& local,
                                                       const tcp::endpoint& proxy) const {
  Result<tcp::socket> socket = tcp_transport::new_socket(co_await asio::this_coro::executor, local);
  if (!socket) co_return socket.error();
  auto connected = co_await timeout(ms_timeout, socket->async_connect(proxy, kAsTuple));
  if (!connected) co_return connected.error();
  if (auto [ec] = *connected; ec) co_return error_from_asio(ec);
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  co_return std::move(*socket);
}

std::pair<std::string, uint16_t> get_domain_and_port(const TargetAddr& target) {
  if (const auto* ep = std::get_if<tcp::endpoint>(&target.value)) {
    // The brackets are needed because make_request appends ":" and the port; without them the end
    // of an IPv6 address and the port would run together.
    if (ep->address().is_v6()) return {fmt::format("[{}]", ep->address().to_string()), ep->port()};
    return {ep->address().to_string(), ep->port()};
  }
  return std::get<TargetAddr::Domain>(target.value);
}

std::string Proxy::make_request(std::string_view host, uint16_t port) const {
  // Host and port are each used twice, in the request line and in Host: "example.org" and 443 give
  // "CONNECT example.org:443 HTTP/1.1". The host goes in as given, so an IPv6 address must already
  // be bracketed.
  std::string request = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", host, port);
  if (scheme.credentials) {
    const std::string pair = scheme.credentials->username + ":" + scheme.credentials->password;
    request += fmt::format("Proxy-Authorization: Basic {}\r\n", base64::encode(as_bytes(pair)));
  }
  // The empty line ends the request head; until it arrives the proxy goes on waiting for more
  // header lines.
  request += "\r\n";
  return request;
}

asio::awaitable<ProxyResult<std::unique_ptr<BufferedStream>>> Proxy::http_connect(
    BoxedStream stream, const TargetAddr& target) const {
  auto buffered = std::make_unique<BufferedStream>(std::move(stream));
  auto [host, port] = get_domain_and_port(target);
  // Held in the coroutine frame, because the write uses a view of it across suspensions.
  const std::string request = make_request(host, port);
  Result<void> sent = co_await write_all(*buffered, as_bytes(request));
  // The flush pushes out whatever the buffered stream still holds; waiting for the reply without
  // it could leave both sides waiting for each other.
  if (sent) sent = co_await buffered->flush();
  if (!sent) co_return ProxyError::io(sent.error());

  // The head is read line by line, never more than one byte past the largest accepted head,
  // so a proxy that sends an endless line cannot make it grow without bound.
  std::string head;
  for (;;) {
    const size_t line_start = head.size();
    // With 4000 bytes read the next line may take 97, so the head can reach 4097 at most. Each
    // pass starts with no more than 4096, which keeps the limit at 1 or above: the subtraction
    // cannot wrap, and a count of 0 below means the end of the stream.
    Result<size_t> n =
        co_await buffered->read_line(head, kMaxResponseHeaderLength + 1 - head.size());
    if (!n) co_return ProxyError::io(n.error());
    if (*n == 0) co_return ProxyError::end_of_file();
    // Tested before the UTF-8 check, since a line cut off by the limit may end in the middle of a
    // character and would be reported as bad text instead of as too long.
    if (head.size() > kMaxResponseHeaderLength) co_return ProxyError::header_too_long(head.size());
    if (!text::is_valid_utf8(std::string_view(head).substr(line_start))) {
      co_return ProxyError::io(
          Error::io(ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    }
    // The head is complete when an empty line follows a line ending in CR LF. Lines ended by a
    // bare LF do not count, so such a head is read on until the limit or the end of the stream.
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
  }
  auto parsed = http_head::parse_response(head, kMaxResponseHeaders);
  if (auto* e = std::get_if<http_head::ParseError>(&parsed)) co_return ProxyError::http_parse(*e);
  const auto& response = std::get<http_head::Response>(parsed);
  if (!response.code) co_return ProxyError::no_http_code();
  // Other success codes such as 204 are refused too; the tunnel is handed out for exactly 200.
  if (*response.code != 200) co_return ProxyError::http_code(*response.code);
  co_return std::move(buffered);
}

asio::awaitable<Result<Proxy::Connected>> Proxy::connect(std::string_view target_text,
                                                         std::optional<tcp::endpoint> local) && {
  // The coroutine works on this Proxy and on a view of the target text, so the caller must keep
  // both alive while awaiting it. The lookup comes first and blocks; a bad target is therefore
  // reported only after the proxy has resolved.
  LOG_TRACE("Connect to proxy server");
  ProxyResult<tcp::endpoint> proxy_addr = proxy_addrs();
  if (!proxy_addr) co_return proxy_addr.error().to_error();
  auto parsed = parse_target_addr(target_text);
  if (auto* text = std::get_if<std::string>(&parsed)) {
    co_return ProxyError::target_parse(*text).to_error();
  }
  const TargetAddr target = std::get<TargetAddr>(std::move(parsed));
  // The bind address must be of the proxy's address family, or the connect would fail; port 0 lets
  // the system pick one.
  const tcp::endpoint bind_to =
      local ? *local : tcp::endpoint(proxy_addr->address().is_v6() ? tcp::v6() : tcp::v4(), 0);
  Result<tcp::socket> first = co_await new_stream(bind_to, *proxy_addr);
  if (!first) co_return first.error();
  boost::system::error_code ec;
  // Read now, because each branch below moves the socket away.
  const tcp::endpoint local_addr = first->local_endpoint(ec);
  if (ec) co_return error_from_asio(ec);

  switch (scheme.kind) {
    case ProxyScheme::Kind::Socks5: {
      LOG_TRACE("Connect to remote socket5 proxy server: {}", fmt::streamed(*proxy_addr));
      BoxedStream stream = tcp_transport::box_stream(std::move(*first));
      // The stream stays owned by this frame during the handshake and is moved into the result
      // only on success; on an error or a passed limit it is destroyed on return, which closes the
      // connection.
      Result<void> done =
          co_await timeout(ms_timeout, socks5::connect(*stream, target, scheme.credentials));
      if (!done) co_return done.error();
      co_return Connected{std::move(stream), local_addr};
    }
    case ProxyScheme::Kind::Http: {
      LOG_TRACE("Connect to remote http proxy server: {}", fmt::streamed(*proxy_addr));
      // The outer result tells whether the time limit passed, the inner one whether the CONNECT
      // exchange succeeded, hence the two checks and the double dereference.
      auto tunnel = co_await timeout(
          ms_timeout, http_connect(tcp_transport::box_stream(std::move(*first)), target));
      if (!tunnel) co_return tunnel.error();
      if (!*tunnel) co_return tunnel->error().to_error();
      co_return Connected{std::move(**tunnel), local_addr};
    }
    case ProxyScheme::Kind::Https: {
      LOG_TRACE("Connect to remote https proxy server: {}", fmt::streamed(*proxy_addr));
      // The default port is filled in, so "proxy.test" and "proxy.test:443" share one cache entry.
      const std::string key = "https://" + scheme.get_host_and_port();
      const std::optional<tls::TlsType> tls_type = tls::get_cached_tls_type(key);
      const std::optional<bool> flag = tls::get_cached_tls_accept_invalid_cert(key);
      Result<BoxedStream> tunnel = Error::msg("");
      // An empty optional never equals NativeTls, so a proxy with no cached choice takes the
      // built-in road.
      if (tls_type == tls::TlsType::NativeTls) {
        // The cached stack opens a connection of its own; the first one only lends its
        // local address to the result.
        tunnel =
            co_await https_connect_nativetls_wrap_danger(bind_to, *proxy_addr, target, key, flag);
      } else {
        // The open socket is used for the first attempt; the local and proxy endpoints go along so
        // that a fallback can connect again. The cached flag is passed twice, as the setting to
        // try now and as the one the road started with.
        tunnel = co_await https_connect_builtin_tls_wrap_danger(
            std::move(*first), target, key, bind_to, *proxy_addr, tls_type.has_value(), flag, flag);
      }
      if (!tunnel) co_return tunnel.error();
      co_return Connected{std::move(*tunnel), local_addr};
    }
  }
  // Each scheme returns inside the switch, so this is reached only by a kind outside the
  // enumeration.
  co_return Error::msg("unknown proxy scheme");
}

}  // namespace zul_common::proxy
