// The whiteboard events carried by the local protocol's Whiteboard message.
//
// A Cursor event is written {"t":"Cursor","c":{"t":"Cursor","x":1.5,...}}: the record carries
// a tag of its own as its first key. Readers do not check that tag; the record is read from an
// object (the five fields once each, any order, other keys skipped) or from an array of
// exactly its five field values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "libs/zul_common/src/json/codec.h"
#include "libs/zul_common/src/reflect.h"

namespace libkorvel::whiteboard {

struct Cursor {
  float x = 0;
  float y = 0;
  uint32_t argb = 0;  // alpha, red, green, blue
  int32_t btns = 0;
  std::string text;

  bool operator==(const Cursor&) const = default;
  static constexpr auto fields() {
    using zul_common::field;
    return std::make_tuple(field("x", &Cursor::x), field("y", &Cursor::y),
                           field("argb", &Cursor::argb), field("btns", &Cursor::btns),
                           field("text", &Cursor::text));
  }
};

namespace custom_event {
struct Cursor : zul_common::json::Newtype<"Cursor", whiteboard::Cursor> {};
struct Clear : zul_common::json::Unit<"Clear"> {};
struct Exit : zul_common::json::Unit<"Exit"> {};
using Variant = std::variant<Cursor, Clear, Exit>;
}  // namespace custom_event

// A whiteboard event, in the tagged form.
struct CustomEvent : custom_event::Variant {
  using Variant = custom_event::Variant;
  using Variant::Variant;
};

}  // namespace libkorvel::whiteboard

template <>
struct zul_common::json::Codec<libkorvel::whiteboard::Cursor> {
  static void write(Writer& w, const libkorvel::whiteboard::Cursor& v);
  static bool read(Value v, Mode mode, libkorvel::whiteboard::Cursor& out);
};
