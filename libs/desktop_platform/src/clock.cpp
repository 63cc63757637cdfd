/*
 * Reads the system's monotonic clock and joins its seconds and nanoseconds into one nanosecond
 * count.
 */
#include "libs/desktop_platform/src/clock.h"

#include <time.h>

namespace desktop_platform {

std::chrono::nanoseconds MonotonicClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace desktop_platform
