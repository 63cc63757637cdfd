#include "libs/zul_common/src/native_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

namespace zul_common::native_tls {

namespace {

// Accepts a chain that does not verify, but never a certificate that names another host:
// the host check reports its own error codes, which stay fatal.
int accept_invalid_chain(int preverify_ok, X509_STORE_CTX* store) {
  if (preverify_ok == 1) return 1;
  switch (X509_STORE_CTX_get_error(store)) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return 0;
    default:
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
  }
}

}  // namespace

Result<verifier::ClientConfigPtr> connector(bool danger_accept_invalid_cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Error::msg(verifier::openssl_error("cannot create TLS context"));
  boost::asio::ssl::context owned(ctx);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Error::msg(verifier::openssl_error("cannot load the default verify paths"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER,
                     danger_accept_invalid_cert ? &accept_invalid_chain : nullptr);
  return std::make_shared<verifier::ClientConfig>(std::move(owned), verifier::HostCheck::Required);
}

}  // namespace zul_common::native_tls
