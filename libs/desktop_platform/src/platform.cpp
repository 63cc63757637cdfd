/*
 * Keeps one process-wide set of desktop backends behind a mutex and hands it out as a shared
 * pointer. current() fills an empty slot with a headless set, install() swaps in another, and the
 * reset hook empties the slot, so the next current() starts afresh.
 */
#include "libs/desktop_platform/src/platform.h"

#include <mutex>

#include "libs/zul_common/src/process_state.h"

namespace desktop_platform {

namespace {

struct Registry {
  std::mutex lock;
  std::shared_ptr<const Platform> platform;
};

// Never destroyed: desktop work may still run while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

const bool g_registered = zul_common::process_state::register_reset("DESKTOP_PLATFORM", [] {
  std::shared_ptr<const Platform> old;
  {
    std::lock_guard guard(registry().lock);
    old.swap(registry().platform);
  }
  // Dropped outside the lock: ending a loop waits for its thread.
});

}  // namespace

std::shared_ptr<Platform> headless_platform() {
  auto p = std::make_shared<Platform>();
  p->clock = std::make_shared<MonotonicClock>();
  p->loop = std::make_shared<ThreadLoop>();
  p->displays = std::make_shared<HeadlessDisplays>();
  p->taps = std::make_shared<HeadlessTaps>();
  p->events = std::make_shared<HeadlessEvents>();
  p->layouts = std::make_shared<HeadlessLayouts>();
  p->diagnostics = std::make_shared<StderrDiagnostics>();
  return p;
}

std::shared_ptr<const Platform> current() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  // Built under the lock, so concurrent first callers get the same set.
  if (!r.platform) r.platform = headless_platform();
  return r.platform;
}

void install(std::shared_ptr<const Platform> platform) {
  // Outlives the guard's scope: releasing the last reference may end a loop and wait for its
  // thread.
  std::shared_ptr<const Platform> old;
  {
    std::lock_guard guard(registry().lock);
    old = std::exchange(registry().platform, std::move(platform));
  }
}

}  // namespace desktop_platform
