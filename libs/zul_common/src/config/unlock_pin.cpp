// The unlock PIN, held in plain text in CONFIG2 and sealed in its file by Config2::store.
#include "libs/zul_common/src/config/config.h"

namespace zul_common::config {

std::string Config::get_unlock_pin() {
  if (is_disable_unlock_pin()) return "";
  return CONFIG2().read()->unlock_pin;
}

void Config::set_unlock_pin(std::string pin) {
  if (is_disable_unlock_pin()) return;
  set_config2_field(&Config2::unlock_pin, std::move(pin));
}

}  // namespace zul_common::config
