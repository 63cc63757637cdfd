// Which TLS implementation last completed a connection to each server, and whether that
// connection had to accept an invalid certificate.
//
// Two process-wide maps keyed by the server key of a URL (its host and port part), each
// created empty at first use and behind its own reader-writer lock. They are written
// together by upsert_tls_cache and emptied together by reset_tls_cache; nothing is stored on
// disk. Plain URLs ("ws://", "http://") never touch the maps. Every function is safe for
// concurrent use and never fails; the two lookups are not consistent with each other while
// an upsert runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "libs/zul_common/src/sync.h"

namespace zul_common::tls {

enum class TlsType : int {
  Plain = 0,       // no TLS (ws:// and http:// URLs)
  NativeTls = 1,   // the operating system's TLS
  BuiltinTls = 2,  // the built-in TLS stack
};

// The debug form: "Plain", "NativeTls" or "BuiltinTls".
std::string_view debug_name(TlsType type);

RwLocked<std::map<std::string, TlsType>>& URL_TLS_TYPE();
RwLocked<std::map<std::string, bool>>& URL_TLS_DANGER_ACCEPT_INVALID_CERTS();

// The server key: the text after the first "://" (when there is one) and after the last "@"
// (when there is one), cut before the first "/" or "?". Nothing is lower-cased or added.
std::string get_domain_and_port_from_url(std::string_view url);

// Plain for a plain URL, else the cached choice for the URL's server, or none.
std::optional<TlsType> get_cached_tls_type(std::string_view url);

// False unless the option "allow-insecure-tls-fallback" is exactly "Y" (read at every call)
// and the URL is not plain; then the cached decision for the URL's server, or none (allowed
// but not yet tried).
std::optional<bool> get_cached_tls_accept_invalid_cert(std::string_view url);

// Records both values for the URL's server, replacing earlier ones; plain URLs store nothing.
void upsert_tls_cache(std::string_view url, TlsType tls_type, bool danger_accept_invalid_cert);

// Empties both maps, so the next connection to any server chooses afresh.
void reset_tls_cache();

namespace testing {
// Replaces the lookup of effective option values; nullptr restores the built-in lookup.
void set_option_reader(std::string (*reader)(std::string_view key));
}  // namespace testing

}  // namespace zul_common::tls

template <>
struct fmt::formatter<zul_common::tls::TlsType> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(zul_common::tls::TlsType type, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(zul_common::tls::debug_name(type), ctx);
  }
};
