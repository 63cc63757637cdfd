/*
 * Turns one pendry event into a platform event without posting it. convert_native_with_source
 * branches on the variant's alternative: keys go through key_event, buttons through button_event,
 * moves and wheels straight to the event poster. Nothing is kept between calls, and an empty
 * result from a platform step ends as the same simulate_error.
 */
#include "libs/pendry/src/macos/simulate.h"

#include <limits>
#include <optional>

#include "libs/pendry/src/keycodes/macos.h"

namespace pendry::macos::simulate {

namespace dp = desktop_platform;
using zul_common::Error;
using zul_common::Result;

namespace {

Error simulate_error() {
  return Error::msg(kSimulateError);
}

Result<dp::Event> made(std::optional<dp::Event> event) {
  if (!event) return simulate_error();
  return *event;
}

Result<dp::Event> key_event(const Key& key, bool down, const dp::EventSource& source,
                            dp::EventPoster& events) {
  std::optional<uint16_t> code;
  // The kind is tested here because code_from_key returns a raw key's code whatever its kind:
  // RawKey{3, 36} would otherwise pass as macOS code 36, Return.
  if (const auto* raw = std::get_if<RawKey>(&key)) {
    if (raw->kind != kRawKeyMacos) return simulate_error();
    code = raw->code;
  } else {
    code = keycodes::macos::code_from_key(key);
  }
  if (!code) return simulate_error();
  std::optional<dp::Event> event = events.create_keyboard_event(source, *code, down);
  if (!event) return simulate_error();
  // Only releases are narrowed; a press keeps the flags it was created with.
  if (!down) workaround_fn(*event, *code);
  return *event;
}

Result<dp::Event> button_event(Button button, bool down, const dp::EventSource& source,
                               dp::EventPoster& events) {
  // Button events carry no coordinates, so the position is read from a fresh event made on a
  // separate HID-state source, which the block then drops.
  std::optional<dp::Point> position;
  {
    std::shared_ptr<dp::EventSource> hid = events.create_source(dp::kSourceStateHidSystem);
    if (!hid) return simulate_error();
    std::optional<dp::Event> probe = events.create_event(*hid);
    if (!probe) return simulate_error();
    position = probe->location;
  }
  uint32_t type = 0;
  switch (button) {
    case Button::Left:
      type = down ? dp::kEventLeftMouseDown : dp::kEventLeftMouseUp;
      break;
    case Button::Right:
      type = down ? dp::kEventRightMouseDown : dp::kEventRightMouseUp;
      break;
    default:
      return simulate_error();
  }
  return made(events.create_mouse_event(source, type, *position, 0));
}

bool fits_i32(int64_t v) {
  // Compared in 64 bits, so 2147483648 is refused here rather than wrapped to -2147483648 by the
  // later cast.
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

Result<dp::Event> convert_native_with_source(const EventType& event,
                                             std::shared_ptr<dp::EventSource> source,
                                             dp::EventPoster& events) {
  if (!source) return simulate_error();
  if (const auto* press = std::get_if<KeyPress>(&event)) {
    return key_event(press->key, true, *source, events);
  }
  if (const auto* release = std::get_if<KeyRelease>(&event)) {
    return key_event(release->key, false, *source, events);
  }
  if (const auto* press = std::get_if<ButtonPress>(&event)) {
    return button_event(press->button, true, *source, events);
  }
  if (const auto* release = std::get_if<ButtonRelease>(&event)) {
    return button_event(release->button, false, *source, events);
  }
  if (const auto* move = std::get_if<MouseMove>(&event)) {
    return made(events.create_mouse_event(*source, dp::kEventMouseMoved, {move->x, move->y}, 0));
  }
  // Wheel is the one alternative left; a new one in EventType needs its own branch above, or
  // std::get throws.
  const auto& wheel = std::get<Wheel>(event);
  if (!fits_i32(wheel.delta_x) || !fits_i32(wheel.delta_y)) return simulate_error();
  // The vertical delta goes before the horizontal one.
  return made(events.create_scroll_wheel_event(*source, 0, 2, static_cast<int32_t>(wheel.delta_y),
                                               static_cast<int32_t>(wheel.delta_x), 0));
}

dp::Event& workaround_fn(dp::Event& event, uint16_t key_code) {
  struct Range {
    uint16_t first, last;
    uint64_t mask;
  };
  // Function, navigation and keypad keys whose releases must drop the secondary-function flag.
  static constexpr Range kRanges[] = {
      {64, 64, 0x7F0100},   {71, 71, 0x7F0100},   {79, 80, 0x7F0100},   {96, 101, 0x7F0100},
      {103, 103, 0x7F0100}, {105, 107, 0x7F0100}, {109, 109, 0x7F0100}, {111, 111, 0x7F0100},
      {113, 113, 0x7F0100}, {114, 114, 0x3F0100}, {115, 122, 0x7F0100}, {123, 126, 0x5F0100},
      {129, 131, 0x7F0100}, {144, 145, 0x7F0100}};
  // The ranges do not overlap, so the first hit decides; other codes keep their flags. For left
  // arrow, 123, flags 0xA00100 & 0x5F0100 give 0x100: the numeric-pad bit 0x200000 goes along with
  // 0x800000.
  for (const Range& r : kRanges) {
    if (key_code >= r.first && key_code <= r.last) {
      event.flags &= r.mask;
      break;
    }
  }
  return event;
}

}  // namespace pendry::macos::simulate
