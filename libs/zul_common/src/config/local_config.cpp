/*
 * Keeps one shared record of local options in memory and writes its changes to the "_local" file.
 * The first LOCAL_CONFIG() call loads the record; after that, get_option reads memory, while
 * set_option edits the record and stores it under one write lock. Calling load() directly gives a
 * separate copy that the shared record does not see.
 */
#include "libs/zul_common/src/config/local_config.h"

#include <memory>

#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/process_state.h"

namespace zul_common::config {

namespace {

constexpr std::string_view kLocalSuffix = "_local";

Lazy<RwLocked<LocalConfig>> g_local_config([] {
  return std::make_unique<RwLocked<LocalConfig>>(LocalConfig::load());
});

const bool g_registered =
    process_state::register_reset("LOCAL_CONFIG", [] { g_local_config.reset_for_test(); });

}  // namespace

RwLocked<LocalConfig>& LOCAL_CONFIG() {
  return g_local_config.get();
}

// Asks the holder itself, since going through LOCAL_CONFIG() would create the record and read the
// file.
bool detail::local_config_loaded() {
  return g_local_config.created();
}

LocalConfig LocalConfig::load() {
  return Config::load_<LocalConfig>(kLocalSuffix);
}

void LocalConfig::store() const {
  write_config_file(*this, kLocalSuffix);
}

std::string LocalConfig::get_option(std::string_view key) {
  auto local = LOCAL_CONFIG().read();
  return get_or(OVERWRITE_LOCAL_SETTINGS(), local->options, DEFAULT_LOCAL_SETTINGS(), key)
      .value_or(std::string());
}

void LocalConfig::set_option(std::string key, std::string value) {
  // Worked out before key and value are moved from and before the write lock is taken.
  const bool can_save =
      is_option_can_save(OVERWRITE_LOCAL_SETTINGS(), key, DEFAULT_LOCAL_SETTINGS(), value);
  // The language choice "default" is kept as an explicit empty value, which hides any
  // preset language.
  const bool default_language = can_save && key == "lang" && value == "default";
  auto local = LOCAL_CONFIG().write();
  // With a preset "fr", the usual path would take an empty value as a removal and bring "fr" back;
  // the stored empty string makes get_option return "" instead.
  if (default_language) {
    local->options[std::move(key)].clear();
    local->store();
  } else if (apply_option_write(local->options, std::move(key), std::move(value), can_save)) {
    local->store();
  }
}

}  // namespace zul_common::config
