// The stored forms of the permanent password.
//
// The password is kept as h1 = SHA-256(password bytes followed by salt bytes). Its hash text
// is "00" followed by the Base64 of h1; the "01" storage, the only form written for a newly
// set password, is "01" followed by the Base64 of the box (password_security.h) that seals
// the hash text. Older versions kept the password itself, sealed in the "00" form.
//
// Thread-safe: pure functions (opening a box reads the machine id and the key-pair cache).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zul_common/src/password_security.h"

namespace zul_common::config::permanent_password {

inline constexpr std::string_view kLogTarget = "zul_common::config::permanent_password";

inline constexpr std::string_view kStorageTag = "01";
inline constexpr std::string_view kHashTextTag = "00";

inline constexpr std::string_view kInvalidHashStorage =
    "Invalid permanent password encrypted hash storage";
inline constexpr std::string_view kHashStorageNeedsSalt =
    "Permanent password hash storage requires a non-empty salt";

// The characters of a salt made here: 2 to 9 and the lower-case letters without l and o.
inline constexpr std::u32string_view kSaltAlphabet = U"23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr size_t kSaltLength = 32;

using H1 = std::array<uint8_t, 32>;

H1 compute_permanent_password_h1(std::string_view password, std::string_view salt);

// (the opened hash text, true, false) for a "01" storage that opens; else (text, false, true).
password_security::DecryptedText decrypt_permanent_password_str_or_original(std::string_view text);

// The h1 inside a hash text: "00" followed by Base64 of exactly 32 bytes; nullopt otherwise.
std::optional<H1> decode_hash_text(std::string_view text);

// The h1 inside a valid "01" storage; nullopt otherwise.
std::optional<H1> decode_permanent_password_h1_from_storage(std::string_view text);

// Whether a local storage can admit a peer: a valid "01" storage when the salt is not empty;
// a plain password, a "00" value that opens, or a "01" value that does not open. Not usable,
// with an error line: a "01" storage that opens to no hash text, a "00" value that looks
// encrypted but does not open. Only whether `salt` is empty matters.
bool local_permanent_password_storage_is_usable_for_auth(std::string_view storage,
                                                         std::string_view salt);

}  // namespace zul_common::config::permanent_password
