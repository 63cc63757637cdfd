#include "libs/zul_common/src/config/permanent_password.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "libs/zul_common/src/base64.h"
#include "libs/zul_common/src/config/config.h"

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
  if (!bytes || bytes->size() != H1().size()) return std::nullopt;
  H1 h1;
  std::copy(bytes->begin(), bytes->end(), h1.begin());
  return h1;
}

std::optional<H1> decode_permanent_password_h1_from_storage(std::string_view text) {
  if (!text.starts_with(kStorageTag)) return std::nullopt;
  password_security::DecryptedText opened = decrypt_permanent_password_str_or_original(text);
  if (!opened.decrypted) return std::nullopt;
  return decode_hash_text(opened.text);
}

}  // namespace permanent_password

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

}  // namespace zul_common::config
