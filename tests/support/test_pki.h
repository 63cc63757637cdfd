// Certificates made on the spot for TLS tests: a certificate authority of the test's own and
// server certificates it signs, or self-signed ones. Keys are P-256, so making them is quick.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

// A CA certificate with the given common name, valid from an hour ago for a day.
CertAndKey make_test_ca(const std::string& common_name);

// A server certificate signed by `ca`. `names` are subject alternative names in the
// "DNS:localhost" / "IP:127.0.0.1" form. Aborts the test when OpenSSL fails.
CertAndKey make_server_cert(const CertAndKey& ca, const std::string& common_name,
                            const std::vector<std::string>& names);

// A self-signed server certificate (its own issuer) with the given names.
CertAndKey make_self_signed_cert(const std::string& common_name,
                                 const std::vector<std::string>& names);

// The names a test server on this machine answers to: localhost and both loopback addresses.
std::vector<std::string> loopback_names();

}  // namespace test_support
