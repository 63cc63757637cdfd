/*
 * Simulates a display service in memory, with one mutex over the displays, callbacks, fault
 * settings and counters. Tests arrange state with put() and change(), and the interface methods
 * work on that same state, so a table set through the interface shows up in get() and loaded().
 * Functions given to on_next_count() and callbacks run by fire() execute with the lock released
 * and may call back in; an edit given to change() runs under the lock. Changing a display notifies
 * nobody until the test calls fire().
 */
#include "libs/desktop_platform/src/simulated/displays.h"

#include <algorithm>
#include <utility>

namespace desktop_platform::simulated {

GammaTable GammaTable::ramp(uint32_t samples, float top) {
  GammaTable t;
  for (uint32_t i = 0; i < samples; ++i) {
    // Dividing by samples - 1 makes the last sample reach `top`: 5 samples up to 1 give 0, 0.25,
    // 0.5, 0.75, 1. A single sample takes `top` directly, which avoids dividing by zero.
    float v = samples > 1 ? top * static_cast<float>(i) / static_cast<float>(samples - 1) : top;
    t.red.push_back(v);
    t.green.push_back(v);
    t.blue.push_back(v);
  }
  return t;
}

GammaTable GammaTable::flat(uint32_t samples, float value) {
  GammaTable t;
  t.red.assign(samples, value);
  t.green.assign(samples, value);
  t.blue.assign(samples, value);
  return t;
}

bool GammaTable::black() const {
  auto dark = [](const std::vector<float>& c) {
    // The negated comparison makes a NaN sample count as dark. An empty channel is dark too, so a
    // default GammaTable is black.
    return std::all_of(c.begin(), c.end(), [](float v) { return !(v > 0.01f); });
  };
  return dark(red) && dark(green) && dark(blue);
}

SimDisplay SimulatedDisplays::make(DisplayId id, std::string uuid, uint32_t capacity) {
  SimDisplay d;
  d.id = id;
  d.uuid = std::move(uuid);
  d.capacity = capacity;
  d.table = GammaTable::ramp(capacity);
  d.profile = d.table;
  return d;
}

void SimulatedDisplays::put(SimDisplay display) {
  std::lock_guard guard(lock_);
  displays_[display.id] = std::move(display);
}

SimDisplay SimulatedDisplays::get(DisplayId id) const {
  std::lock_guard guard(lock_);
  auto it = displays_.find(id);
  // An unknown id yields a default SimDisplay, which reads as online with id 0, so `online` alone
  // does not show that a display exists.
  return it == displays_.end() ? SimDisplay{} : it->second;
}

void SimulatedDisplays::change(DisplayId id, const std::function<void(SimDisplay&)>& edit) {
  std::lock_guard guard(lock_);
  // The mutex is not recursive, so an edit may touch the SimDisplay it receives but must not call
  // this object. An unknown id is ignored.
  if (SimDisplay* d = find_locked(id)) edit(*d);
}

void SimulatedDisplays::set_online(DisplayId id, bool online) {
  change(id, [online](SimDisplay& d) { d.online = online; });
}

void SimulatedDisplays::on_next_count(std::function<void(SimulatedDisplays&)> change) {
  std::lock_guard guard(lock_);
  on_count_ = std::move(change);
}

void SimulatedDisplays::set_list_error(DisplayError error, int successes_first) {
  std::lock_guard guard(lock_);
  list_error_ = error;
  list_successes_ = successes_first;
}

void SimulatedDisplays::fire(DisplayId id, uint32_t flags) {
  std::vector<std::pair<ReconfigurationCallback, void*>> callbacks;
  {
    std::lock_guard guard(lock_);
    // Working on a copy lets a callback register or remove entries. One removed during the round
    // is still called in it if its turn had not come.
    callbacks = callbacks_;
  }
  for (auto& [callback, user] : callbacks) callback(id, flags, user);
}

size_t SimulatedDisplays::callbacks() const {
  std::lock_guard guard(lock_);
  return callbacks_.size();
}

int SimulatedDisplays::set_calls() const {
  std::lock_guard guard(lock_);
  return set_calls_;
}

std::vector<std::pair<DisplayId, GammaTable>> SimulatedDisplays::loaded() const {
  std::lock_guard guard(lock_);
  return loaded_;
}

int SimulatedDisplays::color_sync_restores() const {
  std::lock_guard guard(lock_);
  return restores_;
}

SimDisplay* SimulatedDisplays::find_locked(DisplayId id) {
  auto it = displays_.find(id);
  return it == displays_.end() ? nullptr : &it->second;
}

DisplayError SimulatedDisplays::online_display_list(uint32_t max, DisplayId* ids, uint32_t* count) {
  std::function<void(SimulatedDisplays&)> change;
  uint32_t online = 0;
  {
    std::lock_guard guard(lock_);
    if (list_error_ != kDisplaySuccess) {
      // With `successes_first` 1, a counting call passes and lowers it to 0, and the filling call
      // after it fails.
      if (list_successes_ == 0) return list_error_;
      --list_successes_;
    }
    if (ids == nullptr) {
      for (auto& [id, d] : displays_) online += d.online ? 1 : 0;
      *count = online;
      // Taken out before it runs, which makes it one-shot; it may set another for a later count.
      // Filling calls leave it in place.
      change = std::exchange(on_count_, nullptr);
    } else {
      for (auto& [id, d] : displays_) {
        // Displays beyond `max` are left out without an error: with 1, 2 and 3 online and `max` 2,
        // the caller gets 1, 2 and a count of 2.
        if (!d.online || online == max) continue;
        ids[online++] = id;
      }
      *count = online;
    }
  }
  // Needs the lock released, as the function changes this object through its locking methods. The
  // count is already written, so the caller holds the number from before the change.
  if (change) change(*this);
  return kDisplaySuccess;
}

std::string SimulatedDisplays::display_uuid(DisplayId display) {
  std::lock_guard guard(lock_);
  SimDisplay* d = find_locked(display);
  return d && d->uuid ? *d->uuid : std::string();
}

uint32_t SimulatedDisplays::gamma_table_capacity(DisplayId display) {
  std::lock_guard guard(lock_);
  SimDisplay* d = find_locked(display);
  return d && d->online ? d->capacity : 0;
}

DisplayError SimulatedDisplays::get_transfer_by_table(DisplayId display, uint32_t capacity,
                                                      float* red, float* green, float* blue,
                                                      uint32_t* samples) {
  std::lock_guard guard(lock_);
  *samples = 0;
  SimDisplay* d = find_locked(display);
  if (!d || !d->online) return kDisplayIllegalArgument;
  if (d->read_error != kDisplaySuccess) return d->read_error;
  // The length comes from red alone, so green and blue in a stored table must be at least as long.
  uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(d->table.red.size()));
  std::copy_n(d->table.red.begin(), n, red);
  std::copy_n(d->table.green.begin(), n, green);
  std::copy_n(d->table.blue.begin(), n, blue);
  *samples = n;
  return kDisplaySuccess;
}

DisplayError SimulatedDisplays::set_transfer_by_table(DisplayId display, uint32_t samples,
                                                      const float* red, const float* green,
                                                      const float* blue) {
  std::lock_guard guard(lock_);
  // Counts failed calls as well, unlike loaded().
  ++set_calls_;
  SimDisplay* d = find_locked(display);
  if (!d || !d->online) return kDisplayIllegalArgument;
  if (d->set_error != kDisplaySuccess) return d->set_error;
  d->table.red.assign(red, red + samples);
  d->table.green.assign(green, green + samples);
  d->table.blue.assign(blue, blue + samples);
  loaded_.emplace_back(display, d->table);
  return kDisplaySuccess;
}

void SimulatedDisplays::restore_color_sync_settings() {
  std::lock_guard guard(lock_);
  ++restores_;
  for (auto& [id, d] : displays_) {
    // An offline display keeps the table it had.
    if (d.online) d.table = d.profile;
  }
}

DisplayError SimulatedDisplays::register_reconfiguration_callback(ReconfigurationCallback callback,
                                                                  void* user_data) {
  std::lock_guard guard(lock_);
  callbacks_.emplace_back(callback, user_data);
  return kDisplaySuccess;
}

DisplayError SimulatedDisplays::remove_reconfiguration_callback(ReconfigurationCallback callback,
                                                                void* user_data) {
  std::lock_guard guard(lock_);
  // Both callback and user data must match. Only the first match goes, so a pair registered twice
  // has to be removed twice.
  auto it = std::find(callbacks_.begin(), callbacks_.end(), std::make_pair(callback, user_data));
  if (it == callbacks_.end()) return kDisplayIllegalArgument;
  callbacks_.erase(it);
  return kDisplaySuccess;
}

}  // namespace desktop_platform::simulated
