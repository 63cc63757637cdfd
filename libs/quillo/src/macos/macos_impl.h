// The input simulator of the desktop: key codes for keys, the key that types a character on
// the current keyboard layout, and posting of events stamped as our own.
//
// A Quillo is not locked internally: its owner serialises every call. It keeps the event and
// layout backends it was made with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/desktop_platform/src/event_posting.h"
#include "libs/desktop_platform/src/keyboard_layouts.h"
#include "libs/quillo/src/keys.h"

namespace quillo::macos::macos_impl {

inline constexpr std::string_view kLogTarget = "quillo::macos::macos_impl";

// Every event posted through Quillo::post carries this in its source user-data field (42), so
// the privacy-mode event tap can tell our events from the user's.
inline constexpr int64_t kInjectedEventMarker = 100;

inline constexpr uint16_t kNoKeyCode = 0xFFFF;

class Quillo {
 public:
  // A simulator on the current platform's backends: reads the double-click interval (logging
  // "double click interval: {}ms" when there is one) and creates the event source (none when
  // the platform gives none).
  static Quillo create();
  Quillo(std::shared_ptr<desktop_platform::EventPoster> events,
         std::shared_ptr<desktop_platform::KeyboardLayouts> layouts);

  // The macOS virtual key code of `key`; kNoKeyCode when it has none. Layout keys consult the
  // current layout (map_key_board).
  uint16_t key_to_keycode(const Key& key);
  // The key code that types `ch` without modifiers on the current layout, else the US
  // table's; kNoKeyCode when neither has one. Fills the keyboard-map cache.
  uint16_t map_key_board(char32_t ch);
  // The key code of `ch` on the unshifted US layout; kNoKeyCode for any other character.
  static uint16_t map_key_board_en(char32_t ch);

  // Stamps `event` (made with event_source()) with the modifier flags and the injected-event
  // marker and posts it at the HID level.
  void post(desktop_platform::Event event, uint16_t key_code);

  // Null when the platform gave no event source.
  const desktop_platform::EventSource* event_source() const { return source_.get(); }
  desktop_platform::EventPoster& events() { return *events_; }
  uint32_t double_click_interval_ms() const { return double_click_interval_ms_; }
  // Input-source ids with a cached map.
  size_t cached_maps() const { return keyboard_maps_.size(); }

 private:
  std::shared_ptr<desktop_platform::EventPoster> events_;
  std::shared_ptr<desktop_platform::KeyboardLayouts> layouts_;
  std::shared_ptr<desktop_platform::EventSource> source_;
  std::map<std::string, std::map<char32_t, uint16_t>> keyboard_maps_;
  uint64_t modifier_flags_ = 0;
  bool keep_flags_ = false;
  uint32_t double_click_interval_ms_ = 500;
  std::optional<uint64_t> last_click_ms_;
  uint32_t click_count_ = 1;
};

}  // namespace quillo::macos::macos_impl

namespace quillo {
using macos::macos_impl::kInjectedEventMarker;
using macos::macos_impl::kNoKeyCode;
using macos::macos_impl::Quillo;
}  // namespace quillo
