// macOS virtual key codes of pendry keys.
#pragma once

#include <cstdint>
#include <optional>

#include "libs/pendry/src/pendry.h"

namespace pendry::keycodes::macos {

// A named key's code, or none when macOS has no such key; a raw key's code whatever its kind;
// a bare code when it fits in 16 bits, else none.
std::optional<uint16_t> code_from_key(const Key& key);

}  // namespace pendry::keycodes::macos
