// Displays: the online list, identities and gamma (transfer) tables, and notifications of
// display changes.
//
// Calls return the platform's error code, 0 for success. Safe for concurrent use; the
// reconfiguration callback is called without any lock of the backend held, on whatever thread
// the change is delivered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace desktop_platform {

using DisplayId = uint32_t;
using DisplayError = int32_t;

inline constexpr DisplayError kDisplaySuccess = 0;
inline constexpr DisplayError kDisplayFailure = 1000;
inline constexpr DisplayError kDisplayIllegalArgument = 1001;

// Flags of a reconfiguration notification.
inline constexpr uint32_t kDisplayBeginConfigurationFlag = 1;
inline constexpr uint32_t kDisplaySetModeFlag = 8;
inline constexpr uint32_t kDisplayAddFlag = 0x10;
inline constexpr uint32_t kDisplayRemoveFlag = 0x20;

using ReconfigurationCallback = void (*)(DisplayId display, uint32_t flags, void* user_data);

class Displays {
 public:
  virtual ~Displays() = default;

  // With `ids` null: the number of online displays in `count`. Otherwise fills at most `max`
  // ids and sets `count` to the number filled.
  virtual DisplayError online_display_list(uint32_t max, DisplayId* ids, uint32_t* count) = 0;
  // The display's UUID as text; empty when it cannot be read.
  virtual std::string display_uuid(DisplayId display) = 0;
  // Samples per channel the display's gamma table takes; 0 when it takes none.
  virtual uint32_t gamma_table_capacity(DisplayId display) = 0;
  // Reads the current table: at most `capacity` samples into each channel, their number into
  // `samples`.
  virtual DisplayError get_transfer_by_table(DisplayId display, uint32_t capacity, float* red,
                                             float* green, float* blue, uint32_t* samples) = 0;
  // Loads a table of `samples` entries per channel.
  virtual DisplayError set_transfer_by_table(DisplayId display, uint32_t samples, const float* red,
                                             const float* green, const float* blue) = 0;
  // Loads every display's colour profile again, replacing any table set.
  virtual void restore_color_sync_settings() = 0;
  virtual DisplayError register_reconfiguration_callback(ReconfigurationCallback callback,
                                                         void* user_data) = 0;
  virtual DisplayError remove_reconfiguration_callback(ReconfigurationCallback callback,
                                                       void* user_data) = 0;
};

// The online display ids into `ids`: the count, then a list of that size; the list is as long
// as the second call says, since displays may come or go between the two calls. Returns the
// error of the call that failed, `ids` then empty; an error is never an empty list.
DisplayError online_displays(Displays& displays, std::vector<DisplayId>& ids);

// A machine without displays: the list is empty and every per-display call fails.
class HeadlessDisplays final : public Displays {
 public:
  DisplayError online_display_list(uint32_t max, DisplayId* ids, uint32_t* count) override;
  std::string display_uuid(DisplayId) override { return {}; }
  uint32_t gamma_table_capacity(DisplayId) override { return 0; }
  DisplayError get_transfer_by_table(DisplayId, uint32_t, float*, float*, float*,
                                     uint32_t* samples) override;
  DisplayError set_transfer_by_table(DisplayId, uint32_t, const float*, const float*,
                                     const float*) override {
    return kDisplayIllegalArgument;
  }
  void restore_color_sync_settings() override {}
  DisplayError register_reconfiguration_callback(ReconfigurationCallback, void*) override {
    return kDisplaySuccess;
  }
  DisplayError remove_reconfiguration_callback(ReconfigurationCallback, void*) override {
    return kDisplaySuccess;
  }
};

}  // namespace desktop_platform
