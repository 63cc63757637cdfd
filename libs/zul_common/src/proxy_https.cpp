// The HTTPS proxy road: TLS to the proxy, then the CONNECT exchange inside it, with the
// fallbacks between the two TLS stacks and the TLS choice cache.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/native_tls.h"
#include "libs/zul_common/src/proxy.h"
#include "libs/zul_common/src/timeout.h"
#include "libs/zul_common/src/tls.h"
#include "libs/zul_common/src/verifier.h"

namespace zul_common::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes an awaited operation hand back its error code as a value instead of throwing, so the
// handshake below can return it as an Error.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

bool is_ip_literal(const std::string& name) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

// A name a TLS server name may carry: dot-separated labels of letters, digits, "-" and "_",
// 1 to 63 bytes each and not beginning or ending with "-", at most 253 bytes in all.
bool is_dns_name(std::string_view name) {
  // One trailing dot is dropped before the length check, so "example.com." passes while "."
  // becomes empty and is refused.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    // For "a.b" the first pass takes "a" and moves start to 2; there find gives npos, which as a
    // substr length takes the rest, "b". In "a..b" the second label is empty and the name is
    // refused.
    std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A TLS client handshake over `connection` with a connection made from `config`, naming
// `server` for server name indication and the certificate check.
asio::awaitable<Result<BoxedStream>> handshake(verifier::ClientConfigPtr config,
                                               tcp::socket connection, const std::string& server) {
  // config is held by value, so it lives through the suspended handshake; server is a reference
  // that the caller must keep alive until this coroutine ends.
  auto tls = std::make_unique<TlsStream::Socket>(std::move(connection), config->context());
  // This has to come before the handshake, because the server name travels in the client's first
  // message.
  Result<void> named = config->name_server(tls->native_handle(), server);
  if (!named) co_return named.error();
  auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, kAsTuple);
  if (ec) co_return error_from_asio(ec);
  co_return std::make_unique<TlsStream>(std::move(config), std::move(tls));
}

// Keeps the text but resets the kind to Other and the system code to 0.
Error other(const Error& e) {
  return Error::io(ErrorKind::Other, e.message());
}

}  // namespace

// Takes over the connection and runs three steps on it: name check, TLS handshake, then CONNECT
// through the encrypted stream.
asio::awaitable<ProxyResult<BoxedStream>> Proxy::https_connect_builtin_tls(
    tcp::socket connection, const TargetAddr& target, bool accept_invalid) const {
  const std::string name = scheme.get_domain();
  if (!is_ip_literal(name) && !is_dns_name(name)) {
    co_return ProxyError::address_resolution("invalid dns name");
  }
  Result<verifier::ClientConfigPtr> config = verifier::client_config(accept_invalid);
  if (!config) co_return ProxyError::io(other(config.error()));
  Result<BoxedStream> tls = co_await handshake(std::move(*config), std::move(connection), name);
  if (!tls) co_return ProxyError::io(tls.error());
  auto tunnel = co_await http_connect(std::move(*tls), target);
  if (!tunnel) co_return tunnel.error();
  co_return BoxedStream(std::move(*tunnel));
}

// Follows the steps of https_connect_builtin_tls after its name check, with a config from
// native_tls, and reports config and handshake failures as native_tls errors; a CONNECT failure is
// passed on unchanged.
asio::awaitable<ProxyResult<BoxedStream>> Proxy::https_connect_nativetls(
    tcp::socket connection, const TargetAddr& target, bool accept_invalid) const {
  Result<verifier::ClientConfigPtr> connector = native_tls::connector(accept_invalid);
  if (!connector) co_return ProxyError::native_tls(connector.error());
  const std::string name = scheme.get_domain();
  Result<BoxedStream> tls = co_await handshake(std::move(*connector), std::move(connection), name);
  if (!tls) co_return ProxyError::native_tls(tls.error());
  auto tunnel = co_await http_connect(std::move(*tls), target);
  if (!tunnel) co_return tunnel.error();
  co_return BoxedStream(std::move(*tunnel));
}

// An unset danger_accept_invalid_cert means one strict attempt, then one that accepts invalid
// certificates; a set value allows just one. If these fail and is_tls_type_cached is false, native
// TLS is tried, so an unset flag can lead to three connections in a row. A cached type rules out
// that change of stack.
asio::awaitable<Result<BoxedStream>> Proxy::https_connect_builtin_tls_wrap_danger(
    std::optional<tcp::socket> connection, const TargetAddr& target, const std::string& key,
    const tcp::endpoint& local, const tcp::endpoint& proxy, bool is_tls_type_cached,
    std::optional<bool> danger_accept_invalid_cert,
    std::optional<bool> initial_danger_accept_invalid_cert) const {
  // A fallback passes nullopt, since the earlier socket was moved into the failed attempt.
  if (!connection) {
    Result<tcp::socket> opened = co_await new_stream(local, proxy);
    if (!opened) co_return opened.error();
    connection.emplace(std::move(*opened));
  }
  const bool accept_invalid = danger_accept_invalid_cert == true;
  auto attempt = co_await timeout(
      ms_timeout, https_connect_builtin_tls(std::move(*connection), target, accept_invalid));
  // An error from the timeout wrapper itself ends the call with no fallback; only a failure
  // reported by the attempt, held in the inner result, reaches the retries below.
  if (!attempt) co_return attempt.error();
  if (*attempt) {
    // The choice is stored only after CONNECT has succeeded too, with the certificate setting that
    // worked.
    tls::upsert_tls_cache(key, tls::TlsType::BuiltinTls, accept_invalid);
    co_return std::move(**attempt);
  }
  const ProxyError& failure = attempt->error();
  if (!danger_accept_invalid_cert) {
    LOG_WARN("Falling back to {} (accept invalid cert) for HTTPS proxy server.",
             verifier::kBuiltinTlsName);
    // Passing true ends this retry after one more round, while the initial flag goes along
    // unchanged for native TLS.
    co_return co_await https_connect_builtin_tls_wrap_danger(std::nullopt, target, key, local,
                                                             proxy, is_tls_type_cached, true,
                                                             initial_danger_accept_invalid_cert);
  }
  if (!is_tls_type_cached) {
    LOG_WARN("Falling back to {} for HTTPS proxy server.", verifier::kNativeTlsName);
    co_return co_await https_connect_nativetls_wrap_danger(local, proxy, target, key,
                                                           initial_danger_accept_invalid_cert);
  }
  LOG_ERROR("Failed to connect to the HTTPS proxy server: {}.", failure.debug());
  co_return failure.to_error();
}

// Last step of the chain: it opens its own connection, makes one attempt and returns the failure.
// An unset flag counts as false.
asio::awaitable<Result<BoxedStream>> Proxy::https_connect_nativetls_wrap_danger(
    const tcp::endpoint& local, const tcp::endpoint& proxy, const TargetAddr& target,
    const std::string& key, std::optional<bool> flag) const {
  Result<tcp::socket> connection = co_await new_stream(local, proxy);
  if (!connection) co_return connection.error();
  const bool accept_invalid = flag == true;
  auto attempt = co_await timeout(
      ms_timeout, https_connect_nativetls(std::move(*connection), target, accept_invalid));
  if (!attempt) co_return attempt.error();
  if (!*attempt) co_return attempt->error().to_error();
  tls::upsert_tls_cache(key, tls::TlsType::NativeTls, accept_invalid);
  co_return std::move(**attempt);
}

}  // namespace zul_common::proxy
