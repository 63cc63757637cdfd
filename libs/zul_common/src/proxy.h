// Reaching a server through the proxy the configuration names: SOCKS5, an HTTP CONNECT tunnel,
// or the same tunnel inside TLS to an HTTPS proxy.
//
// A Proxy is built from the proxy text of the setting (Proxy::create), may be given the
// setting's credentials (set_basic_auth), and is consumed by connect(), which opens the
// connection to the proxy, runs its handshake and hands back the tunnel. Nothing here falls
// back to a direct connection, and nothing retries except the TLS fallbacks of the HTTPS road,
// which read and write the TLS choice cache (tls.h).
//
// Every operation runs on the caller's task; the host lookups (Proxy::create for a SOCKS5 host
// name, proxy_addrs for an HTTP or HTTPS proxy) block the calling thread until the resolver
// answers. One time limit, ms_timeout, bounds each stage on its own: the TCP connection to the
// proxy, the SOCKS5 handshake, the CONNECT exchange, each TLS attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libs/zul_common/src/byte_stream.h"
#include "libs/zul_common/src/http_head.h"
#include "libs/zul_common/src/proxy_types.h"
#include "libs/zul_common/src/result.h"
#include "libs/zul_common/src/url.h"

namespace zul_common::proxy {

inline constexpr std::string_view kLogTarget = "zul_common::proxy";

inline constexpr uint16_t kHttpDefaultPort = 80;
inline constexpr uint16_t kHttpsDefaultPort = 443;
inline constexpr uint16_t kSocks5DefaultPort = 1080;
// The longest reply head a CONNECT exchange reads, and how many header lines it may hold.
inline constexpr size_t kMaxResponseHeaderLength = 4096;
inline constexpr size_t kMaxResponseHeaders = 16;

// The error of every step of the proxy road. Its display form becomes the message of the
// general error callers see (to_error); log lines show its debug form.
class ProxyError {
 public:
  enum class Kind {
    IoError,
    TargetParseError,
    HttpParseError,
    MaximumResponseHeaderLengthExceeded,
    EndOfFile,
    UrlBadScheme,
    UrlParseScheme,
    NoHttpCode,
    HttpCode200,
    AddressResolutionFailed,
    NativeTlsError,
  };

  static ProxyError io(Error error) { return ProxyError(Kind::IoError, std::move(error)); }
  static ProxyError native_tls(Error error) {
    return ProxyError(Kind::NativeTlsError, std::move(error));
  }
  static ProxyError target_parse(std::string text) {
    return ProxyError(Kind::TargetParseError, std::move(text));
  }
  static ProxyError url_bad_scheme(std::string text) {
    return ProxyError(Kind::UrlBadScheme, std::move(text));
  }
  static ProxyError address_resolution(std::string text) {
    return ProxyError(Kind::AddressResolutionFailed, std::move(text));
  }
  static ProxyError http_parse(http_head::ParseError e);
  static ProxyError url_parse(url::ParseError e);
  static ProxyError header_too_long(uint64_t length);
  static ProxyError http_code(uint16_t code);
  static ProxyError end_of_file() { return ProxyError(Kind::EndOfFile, std::string()); }
  static ProxyError no_http_code() { return ProxyError(Kind::NoHttpCode, std::string()); }

  Kind kind() const { return kind_; }
  // The inner error of IoError and NativeTlsError.
  const Error& source() const { return source_; }
  uint16_t http_status() const { return static_cast<uint16_t>(number_); }
  uint64_t length() const { return number_; }
  url::ParseError url_error() const { return url_error_; }
  http_head::ParseError http_error() const { return http_error_; }
  // The payload text of TargetParseError, UrlBadScheme and AddressResolutionFailed.
  const std::string& text() const { return text_; }

  // "The HTTP code is not equal 200: 407", "The url parse error: empty host", ...
  std::string display() const;
  // The variant name and its payload's debug form: HttpCode200(407), EndOfFile,
  // UrlBadScheme("ftp"), IoError(Custom { kind: InvalidData, error: "..." }).
  std::string debug() const;
  // The general error: the display text as message; an I/O error keeps its kind and code.
  Error to_error() const;

 private:
  ProxyError(Kind kind, Error source) : kind_(kind), source_(std::move(source)) {}
  ProxyError(Kind kind, std::string text)
      : kind_(kind), source_(Error::msg("")), text_(std::move(text)) {}

  Kind kind_;
  Error source_;
  std::string text_;
  uint64_t number_ = 0;
  url::ParseError url_error_ = url::ParseError::EmptyHost;
  http_head::ParseError http_error_ = http_head::ParseError::Status;
};

// A value or a ProxyError.
template <class T>
class [[nodiscard]] ProxyResult {
 public:
  ProxyResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ProxyResult(ProxyError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const ProxyError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ProxyError> v_;
};

// The URL of a text, or UrlParseScheme with the parser's error, or UrlBadScheme carrying the
// whole serialized URL when it has no host.
ProxyResult<url::Url> into_url(std::string_view text);

struct ProxyScheme {
  enum class Kind { Http, Https, Socks5 };
  Kind kind = Kind::Socks5;
  // Http, Https: the host as the URL writes it, with ":" and the port when the URL names a
  // port other than the scheme's default.
  std::string host;
  // Socks5: resolved when the proxy is built.
  boost::asio::ip::tcp::endpoint addr;
  std::optional<Credentials> credentials;

  // Sets the credentials, replacing any there were.
  void set_basic_auth(std::string_view username, std::string_view password);
  // The host without port: the TLS server name of an HTTPS proxy. For Socks5 the address as
  // text, without brackets.
  std::string get_domain() const;
  // host:port with the default port filled in; for Socks5 the socket address text.
  std::string get_host_and_port() const;
  // `host` unchanged when it holds a ":" anywhere, else host, ":" and the port.
  static std::string append_default_port(std::string_view host, uint16_t port);
  // The first address the resolver gives for the host text: the part before its first ":" on
  // the port after it, or on `default_port` when that is missing or not a port. Errors:
  // IoError from the resolver, AddressResolutionFailed (the host text) for an empty answer.
  static ProxyResult<boost::asio::ip::tcp::endpoint> resolve_host(std::string_view host,
                                                                  uint16_t default_port);
};

struct Proxy {
  ProxyScheme scheme;
  uint64_t ms_timeout = 0;

  // Reads the proxy text: a URL with the scheme "http", "https" or "socks5", or a bare
  // address that does not parse as a URL, read as "socks5://" followed by the text.
  // Credentials in the URL are percent-decoded and kept when the password is not empty.
  // Errors: UrlParseScheme, UrlBadScheme (no host, or another scheme), IoError (the SOCKS5
  // host does not resolve, or the URL has none), UrlParseScheme with "empty host" (the SOCKS5
  // host resolves to nothing). Blocks while a SOCKS5 host name is resolved.
  static ProxyResult<Proxy> create(std::string_view text, uint64_t ms_timeout);

  // The proxy's socket address: resolved now for Http and Https, the stored one for Socks5.
  ProxyResult<boost::asio::ip::tcp::endpoint> proxy_addrs() const;

  // A TCP connection from `local` to `proxy`, within ms_timeout, with TCP_NODELAY. Errors: the
  // socket's, the connect error (a proxy on port 0 too), "deadline has elapsed".
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> new_stream(
      const boost::asio::ip::tcp::endpoint& local,
      const boost::asio::ip::tcp::endpoint& proxy) const;

  // The CONNECT request for host:port, with a Basic Proxy-Authorization line when the proxy
  // has credentials.
  std::string make_request(std::string_view host, uint16_t port) const;

  // Runs the CONNECT exchange on `stream` and returns the tunnel: a buffered stream over it
  // whose first reads hand out what the proxy sent after its reply head. The head is read up
  // to kMaxResponseHeaderLength bytes; one byte more fails with
  // MaximumResponseHeaderLengthExceeded. Errors: IoError, EndOfFile, HttpParseError,
  // NoHttpCode, HttpCode200, MaximumResponseHeaderLengthExceeded. No time limit of its own.
  boost::asio::awaitable<ProxyResult<std::unique_ptr<BufferedStream>>> http_connect(
      BoxedStream stream, const TargetAddr& target) const;

  // Tunnel through the proxy, as connect() gives it.
  struct Connected {
    BoxedStream stream;
    // The local address of the first TCP connection made to the proxy.
    boost::asio::ip::tcp::endpoint local_addr;
  };

  // Opens a tunnel to `target` (a socket address literal or domain:port) through the proxy,
  // the connection to the proxy bound to `local` (else to the unspecified address of the
  // proxy's family, port 0). Errors, in order: the proxy lookup; TargetParseError; the socket,
  // bind and connect (or "deadline has elapsed"); the handshake of the scheme (its error, or
  // "deadline has elapsed"). Every ProxyError arrives as the general error with its display
  // text.
  boost::asio::awaitable<Result<Connected>> connect(
      std::string_view target, std::optional<boost::asio::ip::tcp::endpoint> local) &&;

  // The HTTPS road. Each attempt is bounded by ms_timeout; a passed limit ends the road at
  // once. The built-in attempt falls back, by its flags, to the built-in stack accepting any
  // certificate (on a new connection), then to the operating system's TLS; whichever attempt
  // succeeds writes the TLS choice cache under `key`.
  boost::asio::awaitable<Result<BoxedStream>> https_connect_builtin_tls_wrap_danger(
      std::optional<boost::asio::ip::tcp::socket> connection, const TargetAddr& target,
      const std::string& key, const boost::asio::ip::tcp::endpoint& local,
      const boost::asio::ip::tcp::endpoint& proxy, bool is_tls_type_cached,
      std::optional<bool> danger_accept_invalid_cert,
      std::optional<bool> initial_danger_accept_invalid_cert) const;
  boost::asio::awaitable<Result<BoxedStream>> https_connect_nativetls_wrap_danger(
      const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& proxy,
      const TargetAddr& target, const std::string& key, std::optional<bool> flag) const;
  // One TLS handshake and CONNECT exchange on `connection`, without time limit or fallback.
  boost::asio::awaitable<ProxyResult<BoxedStream>> https_connect_builtin_tls(
      boost::asio::ip::tcp::socket connection, const TargetAddr& target, bool accept_invalid) const;
  boost::asio::awaitable<ProxyResult<BoxedStream>> https_connect_nativetls(
      boost::asio::ip::tcp::socket connection, const TargetAddr& target, bool accept_invalid) const;
};

// The host text and port a CONNECT request names: an IP address as text (IPv6 in square
// brackets), or the domain.
std::pair<std::string, uint16_t> get_domain_and_port(const TargetAddr& target);

}  // namespace zul_common::proxy
