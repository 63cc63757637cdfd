#include "libs/pendry/src/keycodes/macos.h"

#include <array>

namespace pendry::keycodes::macos {

namespace {

constexpr uint16_t N = 0xFFFF;

// By NamedKey order; N: no macOS key.
constexpr std::array<uint16_t, 41> kNamed = {
    58,  61,  51, 57,  59, 62, 117, 125, 119, 53,             // Alt .. Escape
    122, 120, 99, 118, 96, 97, 98,  100, 101, 109, 103, 111,  // F1 .. F12
    63,  115, N,  123, 55, 54, 71,  121, 116, N,   N,         // Function .. PrintScreen
    36,  124, N,  56,  60, 49, 48,  126};                     // Return .. UpArrow

}  // namespace

std::optional<uint16_t> code_from_key(const Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    uint16_t code = kNamed[static_cast<size_t>(*named)];
    if (code == N) return std::nullopt;
    return code;
  }
  if (const auto* raw = std::get_if<RawKey>(&key)) return raw->code;
  uint32_t code = std::get<CodeKey>(key).code;
  // Truncating a wider code would name an unrelated key.
  if (code > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(code);
}

}  // namespace pendry::keycodes::macos
