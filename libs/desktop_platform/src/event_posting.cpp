/*
 * Maps two numeric field ids onto members of the event record; another id reads as 0, and a write
 * to it changes nothing.
 */
#include "libs/desktop_platform/src/event_posting.h"

namespace desktop_platform {

int64_t Event::field(uint32_t which) const {
  switch (which) {
    case kFieldSourceUserData:
      return user_data;
    case kFieldSourceStateId:
      return source_state_id;
    default:
      return 0;
  }
}

void Event::set_field(uint32_t which, int64_t value) {
  switch (which) {
    case kFieldSourceUserData:
      user_data = value;
      break;
    case kFieldSourceStateId:
      source_state_id = value;
      break;
    default:
      break;
  }
}

}  // namespace desktop_platform
