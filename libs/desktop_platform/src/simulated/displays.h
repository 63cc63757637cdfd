// Simulated displays for tests: ids, UUIDs, online state, gamma tables with their colour
// profile, fault switches, call counters and reconfiguration notifications the test fires.
//
// Safe for concurrent use. fire() calls the registered callbacks on the calling thread with
// no lock of this object held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/desktop_platform/src/displays.h"

namespace desktop_platform::simulated {

struct GammaTable {
  std::vector<float> red, green, blue;
  bool operator==(const GammaTable&) const = default;
  // A table of n samples per channel rising from 0 to `top`.
  static GammaTable ramp(uint32_t samples, float top = 1.0f);
  // n samples per channel, every one `value`.
  static GammaTable flat(uint32_t samples, float value);
  // True when no sample exceeds 0.01.
  bool black() const;
};

struct SimDisplay {
  DisplayId id = 0;
  std::optional<std::string> uuid;  // none: the UUID cannot be read
  bool online = true;
  uint32_t capacity = 256;
  GammaTable table;    // in effect now
  GammaTable profile;  // what restoring the colour profile loads
  DisplayError read_error = kDisplaySuccess;
  DisplayError set_error = kDisplaySuccess;
};

class SimulatedDisplays final : public Displays {
 public:
  // A display with a ramp of `capacity` samples as both its table and its profile.
  static SimDisplay make(DisplayId id, std::string uuid, uint32_t capacity = 256);

  // Adds or replaces a display (no notification is sent).
  void put(SimDisplay display);
  // A copy of a display's state.
  SimDisplay get(DisplayId id) const;
  // Changes a display in place.
  void change(DisplayId id, const std::function<void(SimDisplay&)>& edit);
  void set_online(DisplayId id, bool online);
  // Runs once, inside the next counting call, after the count is taken: the list may change
  // before it is filled.
  void on_next_count(std::function<void(SimulatedDisplays&)> change);
  // After `successes_first` more answered calls, every call of the online list fails with
  // `error` (kDisplaySuccess: never again).
  void set_list_error(DisplayError error, int successes_first = 0);

  // Calls every registered callback, as the platform does on a display change.
  void fire(DisplayId id, uint32_t flags);
  size_t callbacks() const;
  int set_calls() const;
  int color_sync_restores() const;
  // The tables loaded by successful set calls, in order.
  std::vector<std::pair<DisplayId, GammaTable>> loaded() const;

  DisplayError online_display_list(uint32_t max, DisplayId* ids, uint32_t* count) override;
  std::string display_uuid(DisplayId display) override;
  uint32_t gamma_table_capacity(DisplayId display) override;
  DisplayError get_transfer_by_table(DisplayId display, uint32_t capacity, float* red, float* green,
                                     float* blue, uint32_t* samples) override;
  DisplayError set_transfer_by_table(DisplayId display, uint32_t samples, const float* red,
                                     const float* green, const float* blue) override;
  void restore_color_sync_settings() override;
  DisplayError register_reconfiguration_callback(ReconfigurationCallback callback,
                                                 void* user_data) override;
  DisplayError remove_reconfiguration_callback(ReconfigurationCallback callback,
                                               void* user_data) override;

 private:
  SimDisplay* find_locked(DisplayId id);

  mutable std::mutex lock_;
  std::map<DisplayId, SimDisplay> displays_;  // list order is id order
  std::vector<std::pair<ReconfigurationCallback, void*>> callbacks_;
  std::function<void(SimulatedDisplays&)> on_count_;
  DisplayError list_error_ = kDisplaySuccess;
  int list_successes_ = 0;
  std::vector<std::pair<DisplayId, GammaTable>> loaded_;
  int set_calls_ = 0;
  int restores_ = 0;
};

}  // namespace desktop_platform::simulated
