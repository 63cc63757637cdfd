// The set of desktop backends the desktop code runs on, and the one place that chooses it.
//
// Production uses the headless set (this machine has no displays, input devices, layouts or
// event sources); a test installs a set of its own, typically simulated::SimulatedDesktop's.
// current() and install() are safe for concurrent use; code that needs a backend asks for
// current() at each use and keeps the returned pointer only for that use.
#pragma once

#include <memory>

#include "libs/desktop_platform/src/clock.h"
#include "libs/desktop_platform/src/desktop_loop.h"
#include "libs/desktop_platform/src/diagnostics.h"
#include "libs/desktop_platform/src/displays.h"
#include "libs/desktop_platform/src/event_posting.h"
#include "libs/desktop_platform/src/input_tap.h"
#include "libs/desktop_platform/src/keyboard_layouts.h"

namespace desktop_platform {

struct Platform {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<DesktopLoop> loop;
  std::shared_ptr<Displays> displays;
  std::shared_ptr<InputTaps> taps;
  std::shared_ptr<EventPoster> events;
  std::shared_ptr<KeyboardLayouts> layouts;
  std::shared_ptr<Diagnostics> diagnostics;
};

// A fresh headless set: monotonic clock, a ThreadLoop, no displays, no taps, no event source,
// no layouts, diagnostics on standard error.
std::shared_ptr<Platform> headless_platform();

// The installed set; the headless set made on first use when none was installed.
std::shared_ptr<const Platform> current();

// Replaces the installed set. Code already running keeps the set it holds until it returns.
void install(std::shared_ptr<const Platform> platform);

}  // namespace desktop_platform
