// Sealing of the secrets that the configuration files hold, and the temporary password.
//
// A secret is sealed with XSalsa20-Poly1305 under a working key built afresh for every call
// from get_uuid() (the first 32 bytes, zero-padded); the key is never stored or logged and
// is wiped before the call returns. The box is
//     0x01 | 24-byte random nonce | 16-byte MAC | ciphertext
// and its text form is a two-character tag ("00" for stored secrets) followed by the
// Base64 text of the box (base64.h). Opening also accepts the older box that is MAC and
// ciphertext alone under an all-zero nonce, and falls back to a key built from the device's
// public key, so that secrets sealed while the machine id could not be read still open.
//
// Nothing here reports an error to its caller: every text function returns a usable text.
// Any thread may call these functions, with or without the CONFIG or CONFIG2 write lock
// held; they take the key-pair cache's lock only briefly and never a record's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zul_common::password_security {

inline constexpr std::string_view kLogTarget = "zul_common::password_security";

// The tag of the encrypted text form of a stored secret.
inline constexpr std::string_view kEncryptedTag = "00";
// The length limit under which the stores seal the device id, a plain permanent password, the
// unlock PIN and the proxy password: none. A longer text would be stored as empty and lost at
// the next start, while a box of any length opens again.
inline constexpr size_t kMaxSecretChars = static_cast<size_t>(-1);
// Longest trusted-device list, in characters.
inline constexpr size_t kMaxTrustedDevicesChars = 0x100000;

// encrypt true: the box sealing `data` under the key from get_uuid(), with a fresh nonce.
// encrypt false: the opened content of a box, trying in order the versioned and the older
// layout under the key from get_uuid(), then both under the key from the device public key
// (taken from the key-pair cache, or from the Config file when the cache is empty; never
// generated here). nullopt when nothing opens it.
std::optional<std::vector<uint8_t>> symmetric_crypt(std::span<const uint8_t> data, bool encrypt);

struct DecryptedText {
  std::string text;
  bool decrypted = false;
  bool should_store = false;  // a plain value read from a file, to be stored again sealed

  bool operator==(const DecryptedText&) const = default;
};

// The decoded box of `text` when it is longer than two bytes, begins with `tag` and the
// rest is strict Base64; nullopt otherwise.
std::optional<std::vector<uint8_t>> tagged_box(std::string_view tag, std::string_view text);

// `tag` followed by the Base64 of the box sealing `plaintext`; nullopt when sealing fails.
std::optional<std::string> seal_text(std::string_view tag, std::string_view plaintext);

// The opened content of a tagged box as text (ill-formed UTF-8 replaced by U+FFFD);
// nullopt when `text` is no tagged box or nothing opens it.
std::optional<std::string> open_text(std::string_view tag, std::string_view text);

// True when `text` is "00" followed by strict Base64 of at least 16 bytes, the smallest box.
bool looks_encrypted(std::string_view text);

// ("", false, false) for the empty text; (the secret, true, false) for a "00" text that
// opens; else (text, false, should_store), should_store being true unless it looks
// encrypted (a sealed value from another machine is kept as it is, never sealed twice).
DecryptedText decrypt_str_or_original(std::string_view text);

// The "00" form of `text`. Returns a text that already looks encrypted unchanged (logging
// "Duplicate encryption!"), the empty text for one longer than `max_chars` characters, and
// `text` unchanged when sealing fails.
std::string encrypt_str_or_original(std::string_view text, size_t max_chars);

// ---- The temporary password ----
// A short random password kept only in memory (TEMPORARY_PASSWORD, made on first use) and
// never logged; every process has its own.

// A new random password: 10 or 8 characters when "temporary-password-length" is exactly "10"
// or "8", else 6; digits when "allow-numeric-one-time-password" is exactly "Y", else the salt
// alphabet. The options are read at each call.
std::string get_auto_password();
// A copy of the current temporary password.
std::string temporary_password();
// Replaces the temporary password with a new one, made before the lock is taken.
void update_temporary_password();
// True exactly when "approve-mode" is "password", "verification-method" is
// "use-permanent-password" and "allow-hide-cm" is "Y".
bool hide_cm();

}  // namespace zul_common::password_security
