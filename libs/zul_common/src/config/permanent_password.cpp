/*
 * Turns the permanent password into its stored form, judges whether a stored form can be used, and
 * chooses between the local password and a preset one. A new password is hashed with the salt,
 * written as hash text, sealed and saved; reading undoes the sealing and the Base64 but can never
 * get back past the hash. The local storage and its salt sit together in CONFIG(), the preset pair
 * in HARD_SETTINGS(), and a non-empty local storage hides the preset. Since the hash depends on
 * the salt, changing the salt alone would make a stored hash unmatchable, so set_salt checks the
 * storage first.
 */
#include "libs/zul_common/src/config/permanent_password.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "libs/zul_common/src/base64.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/sodium_init.h"
#include "libs/zul_common/src/text.h"

namespace zul_common::config {

namespace permanent_password {

namespace {

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

H1 compute_permanent_password_h1(std::string_view password, std::string_view salt) {
  H1 h1{};
  crypto_hash_sha256_state state;
  // These calls cannot fail; should one ever, no hash may stand for the password.
  if (crypto_hash_sha256_init(&state) != 0 ||
      crypto_hash_sha256_update(&state, bytes_of(password), password.size()) != 0 ||
      crypto_hash_sha256_update(&state, bytes_of(salt), salt.size()) != 0 ||
      crypto_hash_sha256_final(&state, h1.data()) != 0) {
    std::abort();
  }
  // The state has absorbed password bytes, so it is wiped before the stack frame is given up.
  sodium_memzero(&state, sizeof state);
  return h1;
}

password_security::DecryptedText decrypt_permanent_password_str_or_original(std::string_view text) {
  if (std::optional<std::string> opened = password_security::open_text(kStorageTag, text))
    return {std::move(*opened), true, false};
  return {std::string(text), false, true};
}

std::optional<H1> decode_hash_text(std::string_view text) {
  if (!text.starts_with(kHashTextTag)) return std::nullopt;
  std::optional<std::vector<uint8_t>> bytes = base64::decode(text.substr(kHashTextTag.size()));
  // Base64 of 32 bytes takes 44 characters, so a padded hash text is 46 long with its tag. The
  // length check also keeps the copy below inside h1, and turns away ordinary text that merely
  // begins with the tag.
  if (!bytes || bytes->size() != H1().size()) return std::nullopt;
  H1 h1;
  std::copy(bytes->begin(), bytes->end(), h1.begin());
  return h1;
}

std::optional<H1> decode_permanent_password_h1_from_storage(std::string_view text) {
  // The tag must be tested on the sealed text, because the hash text inside carries a different
  // one: "01" outside, "00" inside.
  if (!text.starts_with(kStorageTag)) return std::nullopt;
  password_security::DecryptedText opened = decrypt_permanent_password_str_or_original(text);
  if (!opened.decrypted) return std::nullopt;
  return decode_hash_text(opened.text);
}

bool local_permanent_password_storage_is_usable_for_auth(std::string_view storage,
                                                         std::string_view salt) {
  if (storage.empty()) return false;
  // A hash made with a salt cannot be recomputed without it, so an intact storage with an empty
  // salt is still unusable.
  if (decode_permanent_password_h1_from_storage(storage)) return !salt.empty();
  if (storage.starts_with(kStorageTag) &&
      decrypt_permanent_password_str_or_original(storage).decrypted) {
    LOG_ERROR("Permanent password storage looks current but cannot be decoded as a hash");
    return false;
  }
  if (storage.starts_with(password_security::kEncryptedTag)) {
    password_security::DecryptedText d = password_security::decrypt_str_or_original(storage);
    // Both flags false means the text looks sealed but does not open. With should_store true it is
    // a plain password that happens to begin with the tag, and it falls through as usable.
    if (!d.decrypted && !d.should_store) {
      LOG_ERROR("Permanent password storage looks encrypted but cannot be decrypted");
      return false;
    }
  }
  return true;
}

}  // namespace permanent_password

namespace {

namespace pp = permanent_password;

// True when `password` is the preset: the same text when the preset has no salt, else a hash
// text holding h1 of `password` and the preset salt. Compared in constant time.
bool matches_preset(std::string_view password, std::string_view preset,
                    std::string_view preset_salt) {
  if (preset_salt.empty()) {
    // The sizes are compared first because sodium_memcmp reads preset.size() bytes from both
    // buffers.
    return password.size() == preset.size() &&
           sodium_memcmp(password.data(), preset.data(), preset.size()) == 0;
  }
  // A salted preset is bare hash text, not the sealed "01" form, so it is decoded without opening
  // a box.
  std::optional<pp::H1> expected = pp::decode_hash_text(preset);
  if (!expected) return false;
  pp::H1 h1 = pp::compute_permanent_password_h1(password, preset_salt);
  const bool equal = sodium_memcmp(h1.data(), expected->data(), h1.size()) == 0;
  sodium_memzero(h1.data(), h1.size());
  return equal;
}

std::string new_salt() {
  return Config::get_auto_password_with_chars(pp::kSaltLength, pp::kSaltAlphabet);
}

// A salt may change only while no hashed storage depends on it.
bool salt_is_protected(const std::string& password) {
  if (password.empty()) return false;
  if (pp::decode_permanent_password_h1_from_storage(password)) return true;
  if (password.size() == 1) return false;
  // Stricter than the check for authentication: a "01" value that does not open may still be a
  // hash made with the present salt, so it counts as protected here although it passes as a plain
  // password there.
  if (password.starts_with(pp::kStorageTag)) return true;
  password_security::DecryptedText d = password_security::decrypt_str_or_original(password);
  return !d.decrypted && !d.should_store;
}

// The "01" storage of the password under `salt`; nullopt when sealing fails.
std::optional<std::string> make_storage(std::string_view password, std::string_view salt) {
  pp::H1 h1 = pp::compute_permanent_password_h1(password, salt);
  std::string hash_text = std::string(pp::kHashTextTag) + base64::encode(h1);
  std::optional<std::string> storage = password_security::seal_text(pp::kStorageTag, hash_text);
  // Both copies are wiped whether or not sealing worked; the returned storage holds only the
  // sealed text.
  sodium_memzero(h1.data(), h1.size());
  sodium_memzero(hash_text.data(), hash_text.size());
  return storage;
}

}  // namespace

// Checks a record and may change it: an old sealed password is replaced in place by its plain
// text. Plain text and a "01" value that does not open pass unchanged. The salt is checked before
// the hash text, so a record with both wrong reports the missing salt.
Result<void> Config::validate_or_decrypt_permanent_password_storage(Config& record) {
  namespace pp = permanent_password;
  if (record.password.empty()) return Ok();
  if (record.password.starts_with(password_security::kEncryptedTag)) {
    password_security::DecryptedText d =
        password_security::decrypt_str_or_original(record.password);
    if (d.decrypted) {
      record.password = std::move(d.text);
      return Ok();
    }
    if (!d.should_store) return Error::msg(std::string(pp::kInvalidHashStorage));
    return Ok();
  }
  password_security::DecryptedText d =
      pp::decrypt_permanent_password_str_or_original(record.password);
  if (!d.decrypted) return Ok();
  if (record.salt.empty()) return Error::msg(std::string(pp::kHashStorageNeedsSalt));
  if (pp::decode_hash_text(d.text)) return Ok();
  return Error::msg(std::string(pp::kInvalidHashStorage));
}

std::pair<std::string, std::string> Config::get_local_permanent_password_storage_and_salt() {
  // Both fields are copied under one guard, so the storage is never paired with a salt from a
  // different update.
  auto config = CONFIG().read();
  return {config->password, config->salt};
}

std::pair<std::string, std::string> Config::get_preset_password_storage_and_salt() {
  auto hard = HARD_SETTINGS().read();
  auto entry = [&](std::string_view key) {
    auto it = hard->find(key);
    // A missing entry reads as the empty string, so callers cannot tell it from an entry that is
    // present but empty.
    return it == hard->end() ? std::string() : it->second;
  };
  return {entry("password"), entry("salt")};
}

bool Config::has_usable_preset_password() {
  auto [preset, preset_salt] = get_preset_password_storage_and_salt();
  if (preset.empty()) return false;
  return preset_salt.empty() || pp::decode_hash_text(preset).has_value();
}

bool Config::has_permanent_password() {
  auto [storage, salt] = get_local_permanent_password_storage_and_salt();
  // The preset counts only when no local storage exists; a local one that is unusable gives false
  // rather than falling back.
  if (storage.empty()) return has_usable_preset_password();
  return pp::local_permanent_password_storage_is_usable_for_auth(storage, salt);
}

bool Config::is_using_preset_password() {
  return get_local_permanent_password_storage_and_salt().first.empty() &&
         has_usable_preset_password();
}

std::string Config::get_auto_password_with_chars(size_t length, std::u32string_view alphabet) {
  std::string out;
  if (alphabet.empty()) return out;
  init_sodium();
  for (size_t i = 0; i < length; ++i) {
    uint64_t draw;
    randombytes_buf(&draw, sizeof draw);
    char utf8[4];
    // `length` counts characters, not bytes, as one character may take up to four bytes in UTF-8.
    // The remainder picks evenly when the alphabet size divides 2^64, as the 32 characters of
    // kSaltAlphabet do.
    out.append(utf8, text::encode_utf8(alphabet[draw % alphabet.size()], utf8));
  }
  return out;
}

std::string Config::get_salt() {
  // The salt is copied and the read guard ends within this initialiser, so set_salt can take the
  // write guard without waiting on its own thread.
  if (std::string salt = CONFIG().read()->salt; !salt.empty()) return salt;
  set_salt(new_salt());
  // Another thread may have set a salt in between that this one could not replace; the
  // caller needs the salt that is in effect.
  return CONFIG().read()->salt;
}

void Config::set_salt(std::string salt) {
  auto config = CONFIG().write();
  if (config->salt == salt) return;
  if (salt_is_protected(config->password)) {
    // A hashed password with an empty salt cannot be used anyway, so filling the gap is let
    // through with a warning; replacing an existing salt is refused.
    if (!config->salt.empty()) {
      LOG_ERROR("Refusing to set salt because permanent password is hashed");
      return;
    }
    LOG_WARN("Salt is empty but permanent password is hashed and salt is empty");
  }
  config->salt = std::move(salt);
  store(*config);
}

bool Config::set_permanent_password(std::string_view password) {
  if (is_disable_change_permanent_password()) return false;
  auto [preset, preset_salt] = get_preset_password_storage_and_salt();
  // The preset is kept only while no local storage exists. If one does, a password equal to the
  // preset is hashed and stored like any other, since the local storage would otherwise stay in
  // effect.
  if (!preset.empty() && !password.empty() && matches_preset(password, preset, preset_salt) &&
      CONFIG().read()->password.empty()) {
    return true;  // the preset stays in effect
  }

  auto config = CONFIG().write();
  std::string storage;
  if (!password.empty()) {
    // The salt is made directly under the held write guard; get_salt would ask for CONFIG() again
    // on the same thread.
    if (config->salt.empty()) config->salt = new_salt();
    std::optional<std::string> made = make_storage(password, config->salt);
    if (!made) {
      LOG_ERROR("Failed to compute permanent password storage; refusing update");
      return false;
    }
    storage = std::move(*made);
  }
  // Clearing a password that is already empty ends here, so nothing is written and trusted devices
  // are kept.
  if (storage == config->password) return true;
  config->password = std::move(storage);
  store(*config);
  // A new password revokes every device trusted under the old one.
  set_trusted_devices({});
  return true;
}

}  // namespace zul_common::config
