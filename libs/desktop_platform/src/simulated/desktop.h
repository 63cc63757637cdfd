// A whole simulated desktop for a test: a fake clock, a manual loop on it and the simulated
// backends, installed as one platform.
#pragma once

#include <memory>

#include "libs/desktop_platform/src/platform.h"
#include "libs/desktop_platform/src/simulated/displays.h"
#include "libs/desktop_platform/src/simulated/input.h"
#include "libs/desktop_platform/src/simulated/layouts.h"

namespace desktop_platform::simulated {

struct SimulatedDesktop {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // The calling thread of make() is the loop thread.
  std::shared_ptr<ManualLoop> loop = std::make_shared<ManualLoop>(clock);
  std::shared_ptr<SimulatedDisplays> displays = std::make_shared<SimulatedDisplays>();
  std::shared_ptr<SimulatedTaps> taps = std::make_shared<SimulatedTaps>();
  std::shared_ptr<SimulatedEvents> events = std::make_shared<SimulatedEvents>();
  std::shared_ptr<SimulatedLayouts> layouts = std::make_shared<SimulatedLayouts>();
  std::shared_ptr<RecordingDiagnostics> diagnostics = std::make_shared<RecordingDiagnostics>();

  std::shared_ptr<Platform> platform() const;
  // Makes this desktop the current platform.
  void install() const;
};

}  // namespace desktop_platform::simulated
