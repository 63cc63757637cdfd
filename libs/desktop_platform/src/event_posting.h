// Synthetic input events: event sources, event creation and posting, and the pointer's
// double-click interval.
//
// An Event is a plain record of what the desktop code reads or writes of a platform event.
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace desktop_platform {

// Event types.
inline constexpr uint32_t kEventLeftMouseDown = 1;
inline constexpr uint32_t kEventLeftMouseUp = 2;
inline constexpr uint32_t kEventRightMouseDown = 3;
inline constexpr uint32_t kEventRightMouseUp = 4;
inline constexpr uint32_t kEventMouseMoved = 5;
inline constexpr uint32_t kEventKeyDown = 10;
inline constexpr uint32_t kEventKeyUp = 11;
inline constexpr uint32_t kEventFlagsChanged = 12;
inline constexpr uint32_t kEventScrollWheel = 22;
inline constexpr uint32_t kEventTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr uint32_t kEventTapDisabledByUserInput = 0xFFFFFFFF;

// Integer fields of an event that the desktop code reads or writes.
inline constexpr uint32_t kFieldSourceUserData = 42;
inline constexpr uint32_t kFieldSourceStateId = 45;

// Source states.
inline constexpr int32_t kSourceStateCombinedSession = 0;
inline constexpr int32_t kSourceStateHidSystem = 1;

// Where an event is posted.
inline constexpr uint32_t kHidEventTap = 0;
inline constexpr uint32_t kSessionEventTap = 1;

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Event {
  uint32_t type = 0;
  uint16_t key_code = 0;  // keyboard events
  uint64_t flags = 0;
  int64_t user_data = 0;        // field 42
  int64_t source_state_id = 0;  // field 45: the state of the source that made the event
  Point location;
  uint32_t mouse_button = 0;
  int32_t wheel_units = 0;
  uint32_t wheel_count = 0;
  int32_t wheel[3] = {0, 0, 0};

  bool key_down() const { return type == kEventKeyDown; }
  int64_t field(uint32_t which) const;
  void set_field(uint32_t which, int64_t value);
};

// A source of events; events made with it carry its state.
struct EventSource {
  int32_t state = kSourceStateCombinedSession;
};

class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // A new source of the given state, or null when the platform gives none.
  virtual std::shared_ptr<EventSource> create_source(int32_t state) = 0;
  // A blank event of `source` that carries the pointer's current location; none on failure.
  virtual std::optional<Event> create_event(const EventSource& source) = 0;
  virtual std::optional<Event> create_keyboard_event(const EventSource& source, uint16_t key_code,
                                                     bool down) = 0;
  virtual std::optional<Event> create_mouse_event(const EventSource& source, uint32_t type,
                                                  Point location, uint32_t button) = 0;
  virtual std::optional<Event> create_scroll_wheel_event(const EventSource& source, int32_t units,
                                                         uint32_t wheel_count, int32_t wheel1,
                                                         int32_t wheel2, int32_t wheel3) = 0;
  virtual void post(uint32_t location, const Event& event) = 0;
  // The pointer's double-click interval in seconds; 0 or less when it cannot be read.
  virtual double double_click_interval() = 0;
};

// No event source: nothing can be made or posted. The double-click interval is 0.5 s.
class HeadlessEvents final : public EventPoster {
 public:
  std::shared_ptr<EventSource> create_source(int32_t) override { return nullptr; }
  std::optional<Event> create_event(const EventSource&) override { return std::nullopt; }
  std::optional<Event> create_keyboard_event(const EventSource&, uint16_t, bool) override {
    return std::nullopt;
  }
  std::optional<Event> create_mouse_event(const EventSource&, uint32_t, Point, uint32_t) override {
    return std::nullopt;
  }
  std::optional<Event> create_scroll_wheel_event(const EventSource&, int32_t, uint32_t, int32_t,
                                                 int32_t, int32_t) override {
    return std::nullopt;
  }
  void post(uint32_t, const Event&) override {}
  double double_click_interval() override { return 0.5; }
};

}  // namespace desktop_platform
