/*
 * Stands in for the system's input stream. SimulatedTaps and the tap it hands out work on one
 * Shared block: the tap records there whether it is enabled and attached, and feed() reads that to
 * decide whether the callback sees an event. A tap must be created, enabled and attached before
 * feed() reaches it. SimulatedEvents is separate: it builds events from its configured flags and
 * pointer and records what is posted, so a posted event does not pass through a tap.
 */
#include "libs/desktop_platform/src/simulated/input.h"

namespace desktop_platform::simulated {

// Owned jointly by SimulatedTaps and its tap, so a tap that outlives its maker still has a valid
// mutex and state. There is one callback slot, hence one live tap at a time.
struct SimulatedTaps::Shared {
  std::mutex lock;
  bool fail_create = false;
  int created = 0;
  TapState state;
  TapCallback callback = nullptr;
  void* user_data = nullptr;
};

namespace {

class SimTap final : public EventTap {
 public:
  explicit SimTap(std::shared_ptr<SimulatedTaps::Shared> shared) : shared_(std::move(shared)) {}
  ~SimTap() override {
    std::lock_guard guard(shared_->lock);
    // Clears `exists` too, so feed() passes events through again and create_tap() can make a new
    // tap.
    shared_->state = {};
    shared_->callback = nullptr;
  }
  void set_enabled(bool enabled) override {
    std::lock_guard guard(shared_->lock);
    shared_->state.enabled = enabled;
  }
  void attach_to_loop() override {
    std::lock_guard guard(shared_->lock);
    shared_->state.attached = true;
  }
  void detach_from_loop() override {
    std::lock_guard guard(shared_->lock);
    shared_->state.attached = false;
  }

 private:
  std::shared_ptr<SimulatedTaps::Shared> shared_;
};

}  // namespace

SimulatedTaps::SimulatedTaps() : shared_(std::make_shared<Shared>()) {}

std::unique_ptr<EventTap> SimulatedTaps::create_tap(uint64_t event_mask, TapCallback callback,
                                                    void* user_data) {
  std::lock_guard guard(shared_->lock);
  // A second tap would overwrite the live one's callback, and the first destructor to run would
  // clear the state of both. A refusal is not counted in created().
  if (shared_->fail_create || shared_->state.exists) return nullptr;
  ++shared_->created;
  shared_->state = TapState{true, false, false, event_mask};
  shared_->callback = callback;
  shared_->user_data = user_data;
  return std::make_unique<SimTap>(shared_);
}

void SimulatedTaps::set_fail_create(bool fail) {
  std::lock_guard guard(shared_->lock);
  shared_->fail_create = fail;
}

SimulatedTaps::TapState SimulatedTaps::state() const {
  std::lock_guard guard(shared_->lock);
  return shared_->state;
}

int SimulatedTaps::created() const {
  std::lock_guard guard(shared_->lock);
  return shared_->created;
}

std::optional<Event> SimulatedTaps::feed(const Event& event) {
  TapCallback callback = nullptr;
  void* user = nullptr;
  {
    std::lock_guard guard(shared_->lock);
    const TapState& s = shared_->state;
    // Shifting a 64-bit mask by 64 or more is undefined, so such types are never selected. For
    // type 10 and mask 0x400, the shift leaves 1 and the event goes to the callback.
    bool selected = event.type < 64 && (s.mask >> event.type & 1) != 0;
    if (!s.exists || !s.enabled || !s.attached || !selected) return event;
    callback = shared_->callback;
    user = shared_->user_data;
  }
  // Called with the lock released, because a callback that uses set_enabled() or state() takes the
  // same mutex.
  return callback(event.type, event, user);
}

void SimulatedTaps::disable_with(uint32_t type) {
  TapCallback callback = nullptr;
  void* user = nullptr;
  {
    std::lock_guard guard(shared_->lock);
    // A live tap is enough here: the notice goes out whatever the mask and even when the tap is
    // detached or already disabled.
    if (!shared_->state.exists) return;
    // Cleared before the callback runs, so a callback that answers with set_enabled(true) leaves
    // the tap enabled.
    shared_->state.enabled = false;
    callback = shared_->callback;
    user = shared_->user_data;
  }
  // Only the type is filled in. The callback's result is dropped, since a notice is not an event
  // to pass on.
  Event notice;
  notice.type = type;
  (void)callback(type, notice, user);
}

void SimulatedTaps::disable_by_timeout() {
  disable_with(kEventTapDisabledByTimeout);
}
void SimulatedTaps::disable_by_user_input() {
  disable_with(kEventTapDisabledByUserInput);
}

void SimulatedEvents::set_no_source(bool none) {
  std::lock_guard guard(lock_);
  no_source_ = none;
}

void SimulatedEvents::set_fail_events(bool fail) {
  std::lock_guard guard(lock_);
  fail_events_ = fail;
}

void SimulatedEvents::set_new_event_flags(uint64_t flags) {
  std::lock_guard guard(lock_);
  new_event_flags_ = flags;
}

void SimulatedEvents::set_pointer(Point location) {
  std::lock_guard guard(lock_);
  pointer_ = location;
}

void SimulatedEvents::set_double_click_interval(double seconds) {
  std::lock_guard guard(lock_);
  double_click_ = seconds;
}

std::vector<PostedEvent> SimulatedEvents::posted() const {
  std::lock_guard guard(lock_);
  return posted_;
}

int SimulatedEvents::sources_created() const {
  std::lock_guard guard(lock_);
  return sources_;
}

std::shared_ptr<EventSource> SimulatedEvents::create_source(int32_t state) {
  std::lock_guard guard(lock_);
  // Refused requests are not counted, so sources_created() tells how many sources were handed out.
  if (no_source_) return nullptr;
  ++sources_;
  auto source = std::make_shared<EventSource>();
  source->state = state;
  return source;
}

std::optional<Event> SimulatedEvents::create_event(const EventSource& source) {
  std::lock_guard guard(lock_);
  if (fail_events_) return std::nullopt;
  // The type keeps its default; the caller gets no key, button or wheel data from here.
  Event e;
  e.source_state_id = source.state;
  e.location = pointer_;
  e.flags = new_event_flags_;
  return e;
}

std::optional<Event> SimulatedEvents::create_keyboard_event(const EventSource& source,
                                                            uint16_t key_code, bool down) {
  std::lock_guard guard(lock_);
  if (fail_events_) return std::nullopt;
  Event e;
  e.type = down ? kEventKeyDown : kEventKeyUp;
  e.key_code = key_code;
  e.flags = new_event_flags_;
  e.source_state_id = source.state;
  e.location = pointer_;
  return e;
}

std::optional<Event> SimulatedEvents::create_mouse_event(const EventSource& source, uint32_t type,
                                                         Point location, uint32_t button) {
  std::lock_guard guard(lock_);
  if (fail_events_) return std::nullopt;
  Event e;
  e.type = type;
  // Uses the caller's location; the configured pointer is neither read nor moved.
  e.location = location;
  e.mouse_button = button;
  e.flags = new_event_flags_;
  e.source_state_id = source.state;
  return e;
}

std::optional<Event> SimulatedEvents::create_scroll_wheel_event(const EventSource& source,
                                                                int32_t units, uint32_t wheel_count,
                                                                int32_t wheel1, int32_t wheel2,
                                                                int32_t wheel3) {
  std::lock_guard guard(lock_);
  if (fail_events_) return std::nullopt;
  Event e;
  e.type = kEventScrollWheel;
  e.wheel_units = units;
  e.wheel_count = wheel_count;
  // All three values are stored whatever `wheel_count` says, so a test can check both.
  e.wheel[0] = wheel1;
  e.wheel[1] = wheel2;
  e.wheel[2] = wheel3;
  e.flags = new_event_flags_;
  e.source_state_id = source.state;
  e.location = pointer_;
  return e;
}

void SimulatedEvents::post(uint32_t location, const Event& event) {
  std::lock_guard guard(lock_);
  // Recorded in call order. Posting ignores the failure switches, and a posted mouse event does
  // not move the pointer.
  posted_.push_back(PostedEvent{location, event});
}

double SimulatedEvents::double_click_interval() {
  std::lock_guard guard(lock_);
  return double_click_;
}

}  // namespace desktop_platform::simulated
