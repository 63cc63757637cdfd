#include "libs/zul_common/src/tls.h"

#include <atomic>
#include <memory>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/process_state.h"

namespace zul_common::tls {

namespace {

template <class V>
using ServerMap = RwLocked<std::map<std::string, V>>;

Lazy<ServerMap<TlsType>> g_tls_type([] { return std::make_unique<ServerMap<TlsType>>(); });
Lazy<ServerMap<bool>> g_accept_invalid([] { return std::make_unique<ServerMap<bool>>(); });

constexpr auto kOptionLookup = &config::Config::get_option;

// Atomic, so the reader can be swapped while another thread loads it.
std::atomic<std::string (*)(std::string_view)> g_option_reader{kOptionLookup};

// Exists for the side effect of its initializer, which registers the reset callback; the callback
// also puts the normal option reader back.
const bool g_registered = process_state::register_reset("URL_TLS_TYPE/URL_TLS_DANGER", [] {
  g_tls_type.reset_for_test();
  g_accept_invalid.reset_for_test();
  g_option_reader.store(kOptionLookup);
});

bool is_plain(std::string_view url) {
  return url.starts_with("ws://") || url.starts_with("http://");
}

// Returns a copy, so the caller holds no reference into the map once the lock is released; nullopt
// means nothing was recorded for the server.
template <class V>
std::optional<V> lookup(ServerMap<V>& map, std::string_view url) {
  std::string key = get_domain_and_port_from_url(url);
  auto entries = map.read();
  auto it = entries->find(key);
  if (it == entries->end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string_view debug_name(TlsType type) {
  switch (type) {
    case TlsType::Plain:
      return "Plain";
    case TlsType::NativeTls:
      return "NativeTls";
    case TlsType::BuiltinTls:
      return "BuiltinTls";
  }
  return "Plain";
}

RwLocked<std::map<std::string, TlsType>>& URL_TLS_TYPE() {
  return g_tls_type.get();
}
RwLocked<std::map<std::string, bool>>& URL_TLS_DANGER_ACCEPT_INVALID_CERTS() {
  return g_accept_invalid.get();
}

std::string get_domain_and_port_from_url(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url.substr(0, url.find_first_of("/?")));
}

std::optional<TlsType> get_cached_tls_type(std::string_view url) {
  if (is_plain(url)) return TlsType::Plain;
  return lookup(URL_TLS_TYPE(), url);
}

std::optional<bool> get_cached_tls_accept_invalid_cert(std::string_view url) {
  // Unless the option is exactly "Y", the answer is false whatever the map holds; nullopt is
  // possible only with the option on.
  if (g_option_reader.load()("allow-insecure-tls-fallback") != "Y") return false;
  if (is_plain(url)) return false;
  return lookup(URL_TLS_DANGER_ACCEPT_INVALID_CERTS(), url);
}

void upsert_tls_cache(std::string_view url, TlsType tls_type, bool danger_accept_invalid_cert) {
  if (is_plain(url)) return;
  std::string key = get_domain_and_port_from_url(url);
  (*URL_TLS_TYPE().write())[key] = tls_type;
  (*URL_TLS_DANGER_ACCEPT_INVALID_CERTS().write())[key] = danger_accept_invalid_cert;
}

void reset_tls_cache() {
  URL_TLS_TYPE().write()->clear();
  URL_TLS_DANGER_ACCEPT_INVALID_CERTS().write()->clear();
}

namespace testing {

void set_option_reader(std::string (*reader)(std::string_view key)) {
  // Null restores the normal lookup, so the stored pointer can always be called.
  g_option_reader.store(reader != nullptr ? reader : kOptionLookup);
}

}  // namespace testing

}  // namespace zul_common::tls
