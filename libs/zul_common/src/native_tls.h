// The operating system's TLS: OpenSSL as the system configures it.
//
// A connector is OpenSSL's default client configuration (the system's OpenSSL configuration
// file applies) verifying against the default verify paths, which honour the SSL_CERT_FILE
// and SSL_CERT_DIR environment variables. It is the counterpart of the built-in TLS stack
// (verifier.h); both hand out the same ClientConfig.
#pragma once

#include "libs/zul_common/src/result.h"
#include "libs/zul_common/src/verifier.h"

namespace zul_common::native_tls {

// A connector of the operating system's TLS with its default settings: certificate chain and
// host name verified, server name indication on. With danger_accept_invalid_cert a chain
// that does not verify (unknown issuer, expired, self-signed) is accepted, but the
// certificate must still name the host. Built afresh at every call; fails when OpenSSL cannot
// make the context or find its default verify paths.
Result<verifier::ClientConfigPtr> connector(bool danger_accept_invalid_cert);

}  // namespace zul_common::native_tls
