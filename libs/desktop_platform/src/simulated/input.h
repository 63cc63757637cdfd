// Simulated input for tests: event taps the test feeds events into, and an event poster
// that records what is posted.
//
// Safe for concurrent use; feed() and the "disabled by" calls belong on the loop thread, as
// a real tap's callback runs there.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/desktop_platform/src/event_posting.h"
#include "libs/desktop_platform/src/input_tap.h"

namespace desktop_platform::simulated {

class SimulatedTaps final : public InputTaps {
 public:
  struct TapState {
    bool exists = false;  // a tap made here is alive
    bool enabled = false;
    bool attached = false;
    uint64_t mask = 0;
  };

  SimulatedTaps();

  std::unique_ptr<EventTap> create_tap(uint64_t event_mask, TapCallback callback,
                                       void* user_data) override;

  // Refuses every later creation while set.
  void set_fail_create(bool fail);
  TapState state() const;
  int created() const;

  // Delivers an event of the given type as the platform would: through the live tap when it
  // is enabled, attached and selects that type; otherwise the event passes untouched. Returns
  // the event that goes on, or none when the tap dropped it.
  std::optional<Event> feed(const Event& event);
  // The system switches the tap off and tells its callback with that type.
  void disable_by_timeout();
  void disable_by_user_input();

  struct Shared;  // state the taps made here share with this object

 private:
  void disable_with(uint32_t type);
  std::shared_ptr<Shared> shared_;
};

struct PostedEvent {
  uint32_t location = 0;
  Event event;
};

class SimulatedEvents final : public EventPoster {
 public:
  // While set, create_source gives none.
  void set_no_source(bool none);
  // While set, every event creation fails.
  void set_fail_events(bool fail);
  // The flags new keyboard events start with.
  void set_new_event_flags(uint64_t flags);
  void set_pointer(Point location);
  void set_double_click_interval(double seconds);

  std::vector<PostedEvent> posted() const;
  int sources_created() const;

  std::shared_ptr<EventSource> create_source(int32_t state) override;
  std::optional<Event> create_event(const EventSource& source) override;
  std::optional<Event> create_keyboard_event(const EventSource& source, uint16_t key_code,
                                             bool down) override;
  std::optional<Event> create_mouse_event(const EventSource& source, uint32_t type, Point location,
                                          uint32_t button) override;
  std::optional<Event> create_scroll_wheel_event(const EventSource& source, int32_t units,
                                                 uint32_t wheel_count, int32_t wheel1,
                                                 int32_t wheel2, int32_t wheel3) override;
  void post(uint32_t location, const Event& event) override;
  double double_click_interval() override;

 private:
  mutable std::mutex lock_;
  bool no_source_ = false;
  bool fail_events_ = false;
  uint64_t new_event_flags_ = 0x100;  // the non-coalesced bit, as fresh events carry
  Point pointer_{};
  double double_click_ = 0.5;
  int sources_ = 0;
  std::vector<PostedEvent> posted_;
};

}  // namespace desktop_platform::simulated
