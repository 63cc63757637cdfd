#include "libs/zul_common/src/verifier.h"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include "libs/zul_common/src/builtin_roots.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"

namespace zul_common::verifier {

namespace {

std::mutex g_store_lock;
std::string g_store_path;  // empty: kSystemTrustStore

const bool g_registered = process_state::register_reset("verifier trust store", [] {
  std::lock_guard guard(g_store_lock);
  g_store_path.clear();
});

std::string trust_store_path() {
  std::lock_guard guard(g_store_lock);
  return g_store_path.empty() ? std::string(kSystemTrustStore) : g_store_path;
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The certificates of every PEM CERTIFICATE block in `pem`; a block that does not parse is
// skipped, so one damaged entry does not cost the others.
std::vector<X509Ptr> parse_certificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<X509Ptr> certs;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = pem.find(kEnd, pos);
    if (end == std::string_view::npos) break;
    end += kEnd.size();
    std::string_view block = pem.substr(pos, end - pos);
    pos = end;
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (bio == nullptr) continue;
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (cert) certs.push_back(std::move(cert));
  }
  ERR_clear_error();
  return certs;
}

// Reads the system's trust store. The errors are returned in their debug form; whatever
// certificates could be read are returned all the same.
std::vector<X509Ptr> load_trust_store(std::vector<std::string>& errors) {
  std::string path = trust_store_path();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno != 0 ? errno : ENOENT;
    errors.push_back(
        fmt::format("Error {{ context: \"failed to read trust store file\", path: "
                    "\"{}\", error: {} }}",
                    path, Error::from_errno(err).debug()));
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    errors.push_back(
        fmt::format("Error {{ context: \"failed to read trust store file\", path: "
                    "\"{}\", error: {} }}",
                    path, Error::from_errno(EIO).debug()));
  }
  return parse_certificates(text.str());
}

std::string list_debug(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// A context of the built-in stack: its own, with TLS 1.2 as the floor.
Result<std::unique_ptr<SSL_CTX, SslCtxFree>> builtin_context() {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Error::msg(openssl_error("cannot create TLS context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return Error::msg(openssl_error("cannot set TLS versions"));
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

}  // namespace

std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("{}: {}", what, text);
}

Result<void> ClientConfig::name_server(SSL* ssl, const std::string& host) const {
  bool is_ip = false;
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str()); ip != nullptr) {
    ASN1_OCTET_STRING_free(ip);
    is_ip = true;
  }
  ERR_clear_error();
  if (!is_ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Error::msg(openssl_error(fmt::format("invalid server name {}", host)));
  }
  // SSL_set1_host takes IP literals as addresses to match against the certificate.
  if (host_check_ == HostCheck::Required && SSL_set1_host(ssl, host.c_str()) != 1) {
    return Error::msg(openssl_error(fmt::format("invalid server name {}", host)));
  }
  return Ok();
}

Result<ClientConfigPtr> client_config(bool danger_accept_invalid_cert) {
  auto ctx = builtin_context();
  if (!ctx) return ctx.error();
  if (danger_accept_invalid_cert) {
    // No chain, no dates, no names: the handshake's own signatures still bind the session to
    // the certificate's key, which is all this configuration promises.
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
    return std::make_shared<ClientConfig>(boost::asio::ssl::context(ctx->release()),
                                          HostCheck::None);
  }

  std::vector<X509Ptr> roots = parse_certificates(builtin_roots_pem());
  std::vector<std::string> errors;
  std::vector<X509Ptr> system = load_trust_store(errors);
  if (!errors.empty()) LOG_WARN("{}{}", kRootLoadingWarning, list_debug(errors));
  for (X509Ptr& cert : system) roots.push_back(std::move(cert));

  X509_STORE* store = SSL_CTX_get_cert_store(ctx->get());
  size_t added = 0;
  for (const X509Ptr& cert : roots) {
    // The same root in both sets is no error; OpenSSL 3 ignores the duplicate.
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return Error::msg("no root certificates to verify servers against");
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx->get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  return std::make_shared<ClientConfig>(boost::asio::ssl::context(ctx->release()),
                                        HostCheck::Required);
}

size_t builtin_root_count() {
  return parse_certificates(builtin_roots_pem()).size();
}

namespace testing {

void set_system_trust_store(std::string path) {
  std::lock_guard guard(g_store_lock);
  g_store_path = std::move(path);
}

}  // namespace testing

}  // namespace zul_common::verifier
