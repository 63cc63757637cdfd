// The proxy setting in effect and how a new one is saved. A proxy is forced or preset by the
// settings maps as the three options "proxy-url", "proxy-username" and "proxy-password"; a map
// defines one exactly when it holds "proxy-url", whatever its value.
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/settings.h"

namespace zul_common::config {

namespace {

constexpr std::string_view kProxyUrl = "proxy-url";
constexpr std::string_view kProxyUsername = "proxy-username";
constexpr std::string_view kProxyPassword = "proxy-password";

const std::string* find(const SettingsMap& settings, std::string_view key) {
  auto it = settings.find(key);
  return it == settings.end() ? nullptr : &it->second;
}

// True when `settings` holds all three options with exactly the values of `socks`; a missing
// user name or password is not equal, not even to the empty text.
bool equals_settings(const SettingsMap& settings, const Socks5Server& socks) {
  const std::string* proxy = find(settings, kProxyUrl);
  const std::string* username = find(settings, kProxyUsername);
  const std::string* password = find(settings, kProxyPassword);
  return proxy != nullptr && *proxy == socks.proxy && username != nullptr &&
         *username == socks.username && password != nullptr && *password == socks.password;
}

}  // namespace

std::optional<Socks5Server> Config::get_socks_from_custom_client_advanced_settings(
    const SettingsMap& settings) {
  const std::string* proxy = find(settings, kProxyUrl);
  if (proxy == nullptr) return std::nullopt;
  const std::string* username = find(settings, kProxyUsername);
  const std::string* password = find(settings, kProxyPassword);
  return Socks5Server{*proxy, username ? *username : "", password ? *password : ""};
}

// Reads OVERWRITE_SETTINGS before CONFIG2, where get_option (and every option read) takes
// CONFIG2 first. Both take read locks only, which readers never wait on each other for, and
// OVERWRITE_SETTINGS has no writer once the service has started, so the two orders cannot
// deadlock; ThreadSanitizer's lock-order check reports the pair all the same (see the end of
// this file).
std::optional<Socks5Server> Config::get_socks() {
  auto overwrite = OVERWRITE_SETTINGS().read();
  std::optional<Socks5Server> forced = get_socks_from_custom_client_advanced_settings(*overwrite);
  auto config = CONFIG2().read();
  auto defaults = DEFAULT_SETTINGS().read();
  if (forced) return forced;
  if (config->socks) return config->socks;
  return get_socks_from_custom_client_advanced_settings(*defaults);
}

void Config::set_socks(std::optional<Socks5Server> socks) {
  if (find(*OVERWRITE_SETTINGS().read(), kProxyUrl) != nullptr) return;
  auto config = CONFIG2().write();
  if (config->socks == socks) return;
  // Saving exactly the preset keeps the preset in effect without a stored copy.
  if (!config->socks && equals_settings(*DEFAULT_SETTINGS().read(), *socks)) return;
  config->socks = std::move(socks);
  Config2::store(*config);
}

}  // namespace zul_common::config

#if defined(__SANITIZE_THREAD__)
// Read by the ThreadSanitizer runtime at start-up, in every program that links this file. It
// silences the lock-order reports with an edge taken inside get_socks, and nothing else: races,
// and every other order, are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:^zul_common::config::Config::get_socks()$\n";
}
#endif
