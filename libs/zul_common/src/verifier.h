// Client configurations of the two TLS stacks.
//
// The system carries TLS over two stacks that are both OpenSSL underneath but configured
// apart, so that one can succeed where the other fails:
// - the built-in TLS stack (client_config here): its own context, TLS 1.2 at the least,
//   verifying against a set of public root certificates compiled into the program plus the
//   certificates of the system's trust store file at its fixed path; it never reads the
//   SSL_CERT_FILE or SSL_CERT_DIR environment variables;
// - the operating system's TLS (native_tls::connector, native_tls.h): OpenSSL's default
//   configuration and default verify paths, which do honour those variables.
//
// A configuration is made afresh at every call and never cached. Once made it is not changed,
// so connections on any thread may be made from it; each connection keeps the shared pointer
// for as long as it lives, because an OpenSSL connection must not outlive its context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "libs/zul_common/src/result.h"

namespace zul_common::verifier {

inline constexpr std::string_view kLogTarget = "zul_common::verifier";

// How log lines call the two stacks.
inline constexpr std::string_view kBuiltinTlsName = "built-in TLS";
inline constexpr std::string_view kNativeTlsName = "system TLS";

// The text of the warning about the system's trust store comes before the debug form of the
// list of errors.
inline constexpr std::string_view kRootLoadingWarning =
    "native root CA certificate loading errors: ";

// Where the system's trust store lies (one file of PEM certificates).
inline constexpr std::string_view kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// What a connection must check of the server's certificate.
enum class HostCheck {
  // The certificate must name the host the connection was made for.
  Required,
  // Whatever the certificate names is accepted (the "accept any certificate" configuration
  // of the built-in stack).
  None,
};

class ClientConfig {
 public:
  ClientConfig(boost::asio::ssl::context context, HostCheck host_check)
      : context_(std::move(context)), host_check_(host_check) {}
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  // The context that connections (asio::ssl::stream, beast::ssl_stream) are made from.
  boost::asio::ssl::context& context() { return context_; }
  HostCheck host_check() const { return host_check_; }

  // Names the server on one connection made from context(), before its handshake: the name
  // goes out for server name indication (an IP literal does not, as TLS allows only names
  // there) and, with HostCheck::Required, the certificate must match it (DNS name or IP
  // address). `host` is a DNS name or an IP literal, without port and without brackets.
  // Fails when OpenSSL refuses the name.
  Result<void> name_server(SSL* ssl, const std::string& host) const;

 private:
  boost::asio::ssl::context context_;
  HostCheck host_check_;
};

using ClientConfigPtr = std::shared_ptr<ClientConfig>;

// The client configuration of the built-in TLS stack.
// With danger_accept_invalid_cert: every certificate chain is accepted, whatever its names,
// dates and issuers; this cannot fail.
// Without: chain and host name are verified against the built-in roots plus the system's
// trust store. A trust store that cannot be read, or holds unreadable certificates, gives the
// warning kRootLoadingWarning (target kLogTarget) and what did load is used; fails only when
// the verifier cannot be built.
Result<ClientConfigPtr> client_config(bool danger_accept_invalid_cert);

// `what`, followed by the text of the oldest error in OpenSSL's queue of this thread when
// there is one; the queue is cleared.
std::string openssl_error(std::string_view what);

// The number of certificates in the built-in root set (for tests and diagnostics).
size_t builtin_root_count();

namespace testing {
// Reads the system's trust store from `path` instead of kSystemTrustStore; an empty text
// restores the fixed path.
void set_system_trust_store(std::string path);
}  // namespace testing

}  // namespace zul_common::verifier
