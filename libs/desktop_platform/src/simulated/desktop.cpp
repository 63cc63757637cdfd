/*
 * Offers a simulated desktop's backends as a Platform that shares them, so what a test changes
 * through its own members reaches code using current() after install().
 */
#include "libs/desktop_platform/src/simulated/desktop.h"

namespace desktop_platform::simulated {

std::shared_ptr<Platform> SimulatedDesktop::platform() const {
  auto p = std::make_shared<Platform>();
  p->clock = clock;
  p->loop = loop;
  p->displays = displays;
  p->taps = taps;
  p->events = events;
  p->layouts = layouts;
  p->diagnostics = diagnostics;
  return p;
}

void SimulatedDesktop::install() const {
  desktop_platform::install(platform());
}

}  // namespace desktop_platform::simulated
