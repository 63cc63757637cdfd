// The low-level key events of the desktop: keys, buttons and events as the input service
// hands them to the platform conversion.
#pragma once

#include <cstdint>
#include <variant>

namespace pendry {

// A platform key: `kind` says whose code `code` is. Kind 4 is a macOS virtual key code.
struct RawKey {
  uint16_t kind = 0;
  uint16_t code = 0;
  bool operator==(const RawKey&) const = default;
};

inline constexpr uint16_t kRawKeyMacos = 4;

enum class NamedKey : uint8_t {
  Alt,
  AltGr,
  Backspace,
  CapsLock,
  ControlLeft,
  ControlRight,
  Delete,
  DownArrow,
  End,
  Escape,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  Function,
  Home,
  Insert,
  LeftArrow,
  MetaLeft,
  MetaRight,
  NumLock,
  PageDown,
  PageUp,
  Pause,
  PrintScreen,
  Return,
  RightArrow,
  ScrollLock,
  ShiftLeft,
  ShiftRight,
  Space,
  Tab,
  UpArrow,
};

// A bare 32-bit platform code.
struct CodeKey {
  uint32_t code = 0;
  bool operator==(const CodeKey&) const = default;
};

using Key = std::variant<NamedKey, RawKey, CodeKey>;

enum class Button : uint8_t { Left, Right, Middle, Unknown };

struct KeyPress {
  Key key;
};
struct KeyRelease {
  Key key;
};
struct ButtonPress {
  Button button;
};
struct ButtonRelease {
  Button button;
};
struct MouseMove {
  double x = 0;
  double y = 0;
};
struct Wheel {
  int64_t delta_x = 0;
  int64_t delta_y = 0;
};

using EventType = std::variant<KeyPress, KeyRelease, ButtonPress, ButtonRelease, MouseMove, Wheel>;

// The text of the one conversion error.
inline constexpr const char* kSimulateError = "Could not simulate event";

}  // namespace pendry
