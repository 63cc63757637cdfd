/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM text together with
 * their private key. The make_ functions each create a fresh key and go through issue(), which
 * fills in the certificate, adds its extensions and signs it, either with a CA key read back from
 * PEM or with the certificate's own key. The OpenSSL objects live only inside these calls, held by
 * owning pointers, so callers keep just strings. A failure caught by check() ends the whole
 * process.
 */
#include "tests/support/test_pki.h"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace test_support {

namespace {

// One deleter serves four OpenSSL types: the pointer's type picks the overload, and unique_ptr
// calls it only for a non-null pointer.
struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* c) const { X509_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

void check(bool ok, const char* what) {
  if (!ok) {
    ADD_FAILURE() << "OpenSSL failed: " << what;
    std::abort();
  }
}

std::unique_ptr<EVP_PKEY, Free> new_key() {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

std::unique_ptr<EVP_PKEY, Free> read_key(const std::string& pem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, Free> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "PEM_read_bio_PrivateKey");
  return key;
}

std::unique_ptr<X509, Free> read_cert(const std::string& pem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "PEM_read_bio_X509");
  return cert;
}

// Builds the extension from OpenSSL's configuration syntax, such as "CA:FALSE". The context
// supplies the two certificates from which "hash" and "keyid" are worked out, so the subject's
// public key must be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends at the end.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO and are not zero-terminated, so they are copied by size before it
  // is freed.
  return std::string(data, static_cast<size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// Signs a new certificate for `key`; a null issuer makes it self-signed.
CertAndKey issue(const std::string& common_name, EVP_PKEY* key, X509* issuer_cert,
                 EVP_PKEY* issuer_key, bool is_ca, const std::vector<std::string>& names) {
  static long serial = 1000;
  std::unique_ptr<X509, Free> cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // When self-signed, the signer is the certificate itself, so its subject must be filled in
  // before it is copied as the issuer name below.
  X509* signer = issuer_cert != nullptr ? issuer_cert : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // The key id is taken from the signer's subject key identifier. For a self-signed certificate
    // that is the extension added just above, so the order matters.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  if (!names.empty()) {
    std::string san;
    for (const std::string& n : names) san += (san.empty() ? "" : ",") + n;
    add_extension(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "X509_sign");
  return CertAndKey{pem_of(cert.get()), pem_of(key)};
}

}  // namespace

CertAndKey make_test_ca(const std::string& common_name) {
  auto key = new_key();
  return issue(common_name, key.get(), nullptr, nullptr, true, {});
}

CertAndKey make_server_cert(const CertAndKey& ca, const std::string& common_name,
                            const std::vector<std::string>& names) {
  auto key = new_key();
  auto ca_cert = read_cert(ca.cert_pem);
  auto ca_key = read_key(ca.key_pem);
  return issue(common_name, key.get(), ca_cert.get(), ca_key.get(), false, names);
}

CertAndKey make_self_signed_cert(const std::string& common_name,
                                 const std::vector<std::string>& names) {
  auto key = new_key();
  return issue(common_name, key.get(), nullptr, nullptr, false, names);
}

std::vector<std::string> loopback_names() {
  return {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
}

}  // namespace test_support
