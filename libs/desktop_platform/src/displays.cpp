/*
 * Lists the online displays through a count query followed by a fill, and supplies the headless
 * answers that report none.
 */
#include "libs/desktop_platform/src/displays.h"

namespace desktop_platform {

DisplayError online_displays(Displays& displays, std::vector<DisplayId>& ids) {
  ids.clear();
  uint32_t count = 0;
  if (DisplayError e = displays.online_display_list(0, nullptr, &count); e != kDisplaySuccess) {
    return e;
  }
  // Stops here because an empty vector's data() may be null, which would make the next call
  // another count query.
  if (count == 0) return kDisplaySuccess;
  ids.resize(count);
  uint32_t filled = 0;
  if (DisplayError e = displays.online_display_list(count, ids.data(), &filled);
      e != kDisplaySuccess) {
    ids.clear();
    return e;
  }
  // With room for 3 and 2 filled, the list shrinks to 2.
  ids.resize(filled < count ? filled : count);
  return kDisplaySuccess;
}

DisplayError HeadlessDisplays::online_display_list(uint32_t, DisplayId*, uint32_t* count) {
  *count = 0;
  return kDisplaySuccess;
}

DisplayError HeadlessDisplays::get_transfer_by_table(DisplayId, uint32_t, float*, float*, float*,
                                                     uint32_t* samples) {
  *samples = 0;
  return kDisplayIllegalArgument;
}

}  // namespace desktop_platform
