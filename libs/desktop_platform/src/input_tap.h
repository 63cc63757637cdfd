// Event taps: a filter on the input stream that sees each event before applications do and
// passes or drops it.
//
// A tap acts only while it is enabled and attached to the desktop loop; its callback then runs
// on the loop thread. Creation, enabling and attaching happen on the loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "libs/desktop_platform/src/event_posting.h"

namespace desktop_platform {

// Returns the event to pass it on, or none to drop it. `type` is the event's type, or one of
// the two "disabled by" types when the system switched the tap off.
using TapCallback = std::optional<Event> (*)(uint32_t type, const Event& event, void* user_data);

class EventTap {
 public:
  virtual ~EventTap() = default;
  virtual void set_enabled(bool enabled) = 0;
  // Adds the tap's source to, or removes it from, the desktop loop.
  virtual void attach_to_loop() = 0;
  virtual void detach_from_loop() = 0;
};

class InputTaps {
 public:
  virtual ~InputTaps() = default;
  // An active tap at the head of the device-level stream for the event types in `event_mask`
  // (bit n = type n), disabled and detached; null when the platform refuses one.
  virtual std::unique_ptr<EventTap> create_tap(uint64_t event_mask, TapCallback callback,
                                               void* user_data) = 0;
};

// No input devices to filter: every tap is refused.
class HeadlessTaps final : public InputTaps {
 public:
  std::unique_ptr<EventTap> create_tap(uint64_t, TapCallback, void*) override { return nullptr; }
};

}  // namespace desktop_platform
