// The keyboard, mouse and control messages of the local protocol: the payloads of the Data
// variants Keyboard, KeyboardResponse, Mouse and Control.
//
// Each is an enumeration in the tagged form ({"t":"KeyDown","c":"Shift"}); the alternatives
// of each live in a namespace named after it, in declaration order, and are built as
// aggregates: DataMouse(mouse::MoveTo{{{100, -20}}}), DataKeyboard(keyboard::Sequence{"abc"}).
// Keys and mouse buttons inside them use their own single-key form
// (libs/quillo/src/keys.h). This service only carries these messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "libs/quillo/src/keys.h"
#include "libs/zul_common/src/json/codec.h"
#include "libs/zul_common/src/reflect.h"

namespace libkorvel::ipc {

namespace keyboard {
using zul_common::json::Newtype;
struct Sequence : Newtype<"Sequence", std::string> {};
struct KeyDown : Newtype<"KeyDown", quillo::Key> {};
struct KeyUp : Newtype<"KeyUp", quillo::Key> {};
struct KeyClick : Newtype<"KeyClick", quillo::Key> {};
struct GetKeyState : Newtype<"GetKeyState", quillo::Key> {};
using Variant = std::variant<Sequence, KeyDown, KeyUp, KeyClick, GetKeyState>;
}  // namespace keyboard

struct DataKeyboard : keyboard::Variant {
  using Variant = keyboard::Variant;
  using Variant::Variant;
};

namespace keyboard_response {
struct GetKeyState : zul_common::json::Newtype<"GetKeyState", bool> {};
using Variant = std::variant<GetKeyState>;
}  // namespace keyboard_response

struct DataKeyboardResponse : keyboard_response::Variant {
  using Variant = keyboard_response::Variant;
  using Variant::Variant;
};

namespace mouse {
using zul_common::json::Newtype;
using zul_common::json::TupleVariant;
using zul_common::json::Unit;
struct MoveTo : TupleVariant<"MoveTo", int32_t, int32_t> {};
struct MoveRelative : TupleVariant<"MoveRelative", int32_t, int32_t> {};
struct Down : Newtype<"Down", quillo::MouseButton> {};
struct Up : Newtype<"Up", quillo::MouseButton> {};
struct Click : Newtype<"Click", quillo::MouseButton> {};
struct ScrollX : Newtype<"ScrollX", int32_t> {};
struct ScrollY : Newtype<"ScrollY", int32_t> {};
struct Refresh : Unit<"Refresh"> {};
using Variant = std::variant<MoveTo, MoveRelative, Down, Up, Click, ScrollX, ScrollY, Refresh>;
}  // namespace mouse

struct DataMouse : mouse::Variant {
  using Variant = mouse::Variant;
  using Variant::Variant;
};

namespace control {
// A range of x and of y; the fields stand in this order on the wire (maxx before miny).
struct Resolution {
  static constexpr std::string_view variant_name = "Resolution";
  int32_t minx = 0;
  int32_t maxx = 0;
  int32_t miny = 0;
  int32_t maxy = 0;

  bool operator==(const Resolution&) const = default;
  static constexpr auto fields() {
    using zul_common::field;
    return std::make_tuple(field("minx", &Resolution::minx), field("maxx", &Resolution::maxx),
                           field("miny", &Resolution::miny), field("maxy", &Resolution::maxy));
  }
};
using Variant = std::variant<Resolution>;
}  // namespace control

struct DataControl : control::Variant {
  using Variant = control::Variant;
  using Variant::Variant;
};

}  // namespace libkorvel::ipc
