/*
 * Picks the stored form of a secret: the existing ciphertext stands when it decrypts to the same
 * plaintext, and otherwise, including when it does not decrypt, the plaintext is encrypted anew.
 */
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/password_security.h"

namespace zul_common::config {

std::string keep_encrypted_storage_if_plaintext_unchanged(std::string_view plaintext,
                                                          std::string_view stored) {
  password_security::DecryptedText d = password_security::decrypt_str_or_original(stored);
  if (d.decrypted && d.text == plaintext) return std::string(stored);
  return password_security::encrypt_str_or_original(plaintext, password_security::kMaxSecretChars);
}

}  // namespace zul_common::config
