// The Config record: CONFIG, its first load with the id migration, and its store.
#include <memory>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/config/local_config.h"
#include "libs/zul_common/src/config/permanent_password.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/password_security.h"
#include "libs/zul_common/src/process_state.h"

namespace zul_common::config {

namespace {

using password_security::decrypt_str_or_original;

constexpr int kIdTries = 3;

// Gives the device a new id when the stored one cannot be read here.
void make_new_id(Config& record) {
  LOG_WARN("ID is invalid, generating new one");
  for (int i = 0; i < kIdTries; ++i) {
    if (std::optional<std::string> id = Config::gen_id()) {
      record.id = std::move(*id);
      Config::store(record);
      return;
    }
    LOG_ERROR("Failed to generate new id");
  }
}

// Runs inside CONFIG's initialiser: nothing here may reach CONFIG or CONFIG2.
Config first_load() {
  Config record = Config::load_<Config>("");
  if (Result<void> valid = Config::validate_or_decrypt_permanent_password_storage(record); !valid)
    LOG_ERROR("Failed to validate or decrypt permanent password storage: {}",
              valid.error().message());

  if (password_security::DecryptedText enc = decrypt_str_or_original(record.enc_id);
      enc.decrypted) {
    record.id = std::move(enc.text);
    return record;
  }
  // A file of an older version holds the plain id only; it is sealed now. An id that looks
  // sealed is not plain even when it does not open here: the store could not seal it again, so
  // the file would keep it unopenable and the next start would find no id.
  if (!record.id.empty() && record.enc_id.empty() &&
      decrypt_str_or_original(record.id).should_store) {
    Config::store(record);
    return record;
  }
  make_new_id(record);
  return record;
}

Lazy<RwLocked<Config>> g_config([] { return std::make_unique<RwLocked<Config>>(first_load()); });

const bool g_registered =
    process_state::register_reset("CONFIG", [] { g_config.reset_for_test(); });

}  // namespace

RwLocked<Config>& CONFIG() {
  return g_config.get();
}

bool detail::config_loaded() {
  return g_config.created();
}

bool records_loaded() {
  return detail::config_loaded() && detail::config2_loaded() && detail::local_config_loaded();
}

void load_records() {
  (void)CONFIG();
  (void)CONFIG2();
  (void)LOCAL_CONFIG();
}

Config Config::get() {
  return CONFIG().get();
}

bool Config::set(Config record) {
  KeyPair pair;
  {
    auto current = CONFIG().write();
    if (*current == record) return false;
    *current = std::move(record);
    store(*current);
    pair = current->key_pair;
  }
  auto cache = KEY_PAIR().lock();
  if (cache->has_value() && **cache != pair) {
    cache->reset();
    LOG_INFO("key pair cache invalidated");
  }
  return true;
}

void Config::store(const Config& record) {
  Config copy = record;
  if (Result<void> valid = validate_or_decrypt_permanent_password_storage(copy); !valid) {
    LOG_ERROR("Clearing invalid permanent password storage before storing config: {}",
              valid.error().message());
    copy.password.clear();
    copy.salt.clear();
  } else if (!copy.password.empty() &&
             !permanent_password::decode_permanent_password_h1_from_storage(copy.password)) {
    // A password held as text: sealed, keeping the file's ciphertext when it is unchanged.
    copy.password = keep_encrypted_storage_if_plaintext_unchanged(
        copy.password, load_<Config>("", LoadFor::kLook).password);
  }
  if (password_security::DecryptedText enc = decrypt_str_or_original(copy.enc_id);
      !enc.decrypted || enc.text != copy.id) {
    copy.enc_id =
        password_security::encrypt_str_or_original(copy.id, password_security::kMaxSecretChars);
  }
  copy.id.clear();
  write_config_file(copy, "");
}

}  // namespace zul_common::config
