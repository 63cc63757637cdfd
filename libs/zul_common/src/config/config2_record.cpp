// The Config2 record: CONFIG2, its first load and its store.
#include <memory>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/config/trusted_devices.h"
#include "libs/zul_common/src/password_security.h"
#include "libs/zul_common/src/process_state.h"

namespace zul_common::config {

namespace {

// Puts the plain text of a stored secret in its place; true when the file held it in plain
// text, so that it must be stored again sealed.
bool open_in_place(std::string& secret) {
  password_security::DecryptedText d = password_security::decrypt_str_or_original(secret);
  secret = std::move(d.text);
  return d.should_store;
}

// Runs inside CONFIG2's initialiser: nothing here may reach CONFIG or CONFIG2.
Config2 first_load() {
  Config2 record = Config::load_<Config2>("2");
  bool plain_found = record.socks && open_in_place(record.socks->password);
  plain_found |= open_in_place(record.unlock_pin);
  if (plain_found) Config2::store(record);
  return record;
}

Lazy<RwLocked<Config2>> g_config2([] { return std::make_unique<RwLocked<Config2>>(first_load()); });

const bool g_registered =
    process_state::register_reset("CONFIG2", [] { g_config2.reset_for_test(); });

}  // namespace

RwLocked<Config2>& CONFIG2() {
  return g_config2.get();
}

bool detail::config2_loaded() {
  return g_config2.created();
}

Config2 Config2::get() {
  return CONFIG2().get();
}

bool Config2::set(Config2 record) {
  auto current = CONFIG2().write();
  if (*current == record) return false;
  const bool new_devices = current->trusted_devices != record.trusted_devices;
  *current = std::move(record);
  store(*current);
  // The pushed list replaces the cached one: the next read decodes it (lock order CONFIG2,
  // then TRUSTED_DEVICES).
  if (new_devices) *TRUSTED_DEVICES().write() = TrustedDevicesCache{};
  return true;
}

void Config2::store(const Config2& record) {
  Config2 copy = record;
  const Config2 stored = Config::load_<Config2>("2", Config::LoadFor::kLook);
  if (copy.socks) {
    copy.socks->password = keep_encrypted_storage_if_plaintext_unchanged(
        copy.socks->password, stored.socks ? stored.socks->password : "");
  }
  copy.unlock_pin =
      keep_encrypted_storage_if_plaintext_unchanged(copy.unlock_pin, stored.unlock_pin);
  write_config_file(copy, "2");
}

}  // namespace zul_common::config
