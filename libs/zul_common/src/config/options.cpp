// Option reads and writes of the Config2 side, through the settings maps.
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/settings.h"

namespace zul_common::config {

namespace {

bool can_save(std::string_view key, std::string_view value) {
  return is_option_can_save(OVERWRITE_SETTINGS(), key, DEFAULT_SETTINGS(), value);
}

// Entries of from overwrite those already in merged, so the order of calls sets the priority.
template <class To>
void lay_over(To& merged, const auto& from) {
  for (const auto& [key, value] : from) merged.insert_or_assign(std::string(key), value);
}

}  // namespace

std::string Config::get_option(std::string_view key) {
  auto config = CONFIG2().read();
  return get_or(OVERWRITE_SETTINGS(), config->options, DEFAULT_SETTINGS(), key).value_or("");
}

std::map<std::string, std::string> Config::get_options() {
  std::map<std::string, std::string> merged;
  // Lowest priority first: defaults {a: 1, b: 1}, stored {b: 2} and forced {a: 3} give {a: 3, b:
  // 2}. Each lock is let go at the end of its statement, so the result is not one snapshot of all
  // three maps.
  lay_over(merged, *DEFAULT_SETTINGS().read());
  lay_over(merged, CONFIG2().read()->options);
  lay_over(merged, *OVERWRITE_SETTINGS().read());
  return merged;
}

void Config::set_option(std::string key, std::string value) {
  // Must come before key and value are moved from below.
  const bool savable = can_save(key, value);
  auto config = CONFIG2().write();
  if (apply_option_write(config->options, std::move(key), std::move(value), savable)) {
    Config2::store(*config);
  }
}

// Replaces the whole stored map, so a stored key missing from options is dropped. Entries that may
// not be saved are filtered out before the comparison; if the rest equals the stored map, nothing
// is written and the result is false.
bool Config::set_options(std::map<std::string, std::string> options) {
  std::erase_if(options, [](const auto& entry) { return !can_save(entry.first, entry.second); });
  auto config = CONFIG2().write();
  if (config->options == options) return false;
  config->options = std::move(options);
  Config2::store(*config);
  return true;
}

// Reads the built-in settings, so a stored option of the same name has no effect here.
bool Config::is_disable_change_permanent_password() {
  return is_switch_on(BUILTIN_SETTINGS(), "disable-change-permanent-password");
}

bool Config::is_disable_unlock_pin() {
  return is_switch_on(BUILTIN_SETTINGS(), "disable-unlock-pin");
}

}  // namespace zul_common::config
