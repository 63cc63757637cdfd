#include "libs/desktop_platform/src/displays.h"

namespace desktop_platform {

std::vector<DisplayId> online_displays(Displays& displays) {
  uint32_t count = 0;
  if (displays.online_display_list(0, nullptr, &count) != kDisplaySuccess || count == 0) return {};
  std::vector<DisplayId> ids(count);
  uint32_t filled = 0;
  if (displays.online_display_list(count, ids.data(), &filled) != kDisplaySuccess) return {};
  ids.resize(filled < count ? filled : count);
  return ids;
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
