// The key and mouse-button enumerations of the input library.
//
// A Key's position in the variant is its number wherever a key is stored as one: Alt is 0,
// RightAlt 79, Layout 80 (the key that types one character on the current layout) and Raw 81
// (a macOS virtual key code used as it is). Both enumerations travel inside the local
// protocol's keyboard and mouse messages in the single-key form: "Tab" for a named key or a
// button, {"Layout":"a"} and {"Raw":36} for the two keys with a payload.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "libs/zul_common/src/json/codec.h"

namespace quillo {

namespace key_detail {
using zul_common::json::Newtype;
using zul_common::json::Unit;

// The function keys stand in the order F1, F10, F11, F12, F2 ... F9. Alt and Option, and
// Command, Meta, Super and Windows, are distinct values that the input code maps to one key
// code each. A key is made from its alternative (zul_common::json::Unit and Newtype):
// Key(Unit<"Tab">{}), Key(Newtype<"Raw", uint16_t>{36}).
using KeyVariant = std::variant<
    Unit<"Alt">, Unit<"Backspace">, Unit<"CapsLock">, Unit<"Command">, Unit<"Control">,
    Unit<"Delete">, Unit<"DownArrow">, Unit<"End">, Unit<"Escape">, Unit<"F1">, Unit<"F10">,
    Unit<"F11">, Unit<"F12">, Unit<"F2">, Unit<"F3">, Unit<"F4">, Unit<"F5">, Unit<"F6">,
    Unit<"F7">, Unit<"F8">, Unit<"F9">, Unit<"Home">, Unit<"LeftArrow">, Unit<"Meta">,
    Unit<"Option">, Unit<"PageDown">, Unit<"PageUp">, Unit<"Return">, Unit<"RightArrow">,
    Unit<"Shift">, Unit<"Space">, Unit<"Super">, Unit<"Tab">, Unit<"UpArrow">, Unit<"Windows">,
    Unit<"Numpad0">, Unit<"Numpad1">, Unit<"Numpad2">, Unit<"Numpad3">, Unit<"Numpad4">,
    Unit<"Numpad5">, Unit<"Numpad6">, Unit<"Numpad7">, Unit<"Numpad8">, Unit<"Numpad9">,
    Unit<"Cancel">, Unit<"Clear">, Unit<"Pause">, Unit<"Kana">, Unit<"Hangul">, Unit<"Junja">,
    Unit<"Final">, Unit<"Hanja">, Unit<"Kanji">, Unit<"Convert">, Unit<"Select">, Unit<"Print">,
    Unit<"Execute">, Unit<"Snapshot">, Unit<"Insert">, Unit<"Help">, Unit<"Sleep">,
    Unit<"Separator">, Unit<"VolumeUp">, Unit<"VolumeDown">, Unit<"Mute">, Unit<"Scroll">,
    Unit<"NumLock">, Unit<"RWin">, Unit<"Apps">, Unit<"Multiply">, Unit<"Add">, Unit<"Subtract">,
    Unit<"Decimal">, Unit<"Divide">, Unit<"Equals">, Unit<"NumpadEnter">, Unit<"RightShift">,
    Unit<"RightControl">, Unit<"RightAlt">, Newtype<"Layout", char32_t>, Newtype<"Raw", uint16_t>>;

}  // namespace key_detail

struct Key : key_detail::KeyVariant {
  using Variant = key_detail::KeyVariant;
  using Variant::Variant;
};

static_assert(std::variant_size_v<Key::Variant> == 82);

enum class MouseButton : uint8_t {
  Left,
  Middle,
  Right,
  Back,
  Forward,
  ScrollUp,
  ScrollDown,
  ScrollLeft,
  ScrollRight,
};

}  // namespace quillo

template <>
inline constexpr bool zul_common::json::single_key_form<quillo::Key> = true;

template <>
struct zul_common::json::UnitEnum<quillo::MouseButton> {
  static constexpr std::array<std::string_view, 9> names{"Left",       "Middle",     "Right",
                                                         "Back",       "Forward",    "ScrollUp",
                                                         "ScrollDown", "ScrollLeft", "ScrollRight"};
};
template <>
inline constexpr bool zul_common::json::single_key_form<quillo::MouseButton> = true;
