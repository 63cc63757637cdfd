// Base64 in the one form stored secrets and signed files use: the standard alphabet of
// RFC 4648 with "=" padding. Decoding is strict: the whole text must decode, padding is
// required and canonical, and no character (white space, line break) is skipped.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zul_common::base64 {

std::string encode(std::span<const uint8_t> bytes);

// The decoded bytes, or nullopt when `text` is not strict Base64.
std::optional<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace zul_common::base64
