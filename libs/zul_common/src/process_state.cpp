/*
 * Keeps two process-wide records: the registered resets and a count of detached work still
 * running. reset_all() waits for the count to reach zero, then runs the resets. Both records are
 * allocated once and never freed, so threads outliving main can still use them.
 */
#include "libs/zul_common/src/process_state.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zul_common::process_state {

namespace {

struct Registry {
  std::mutex lock;
  std::vector<std::pair<std::string, void (*)()>> resets;
};

// Function-local so registration from other translation units' static initializers works
// whatever the initialisation order.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

struct Detached {
  std::mutex lock;
  std::condition_variable ended;
  int running = 0;
};

Detached& detached() {
  static Detached* d = new Detached;
  return *d;
}

}  // namespace

DetachedWork::DetachedWork() {
  Detached& d = detached();
  std::lock_guard guard(d.lock);
  ++d.running;
}

DetachedWork::~DetachedWork() {
  // A moved-from object no longer counts: one made, moved into a thread and destroyed leaves the
  // count at 1 until the thread's copy goes.
  if (!held_) return;
  Detached& d = detached();
  std::lock_guard guard(d.lock);
  if (--d.running == 0) d.ended.notify_all();
}

void wait_for_detached_work() {
  Detached& d = detached();
  std::unique_lock guard(d.lock);
  d.ended.wait(guard, [&] { return d.running == 0; });
}

bool register_reset(std::string_view name, void (*reset)()) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.resets.emplace_back(std::string(name), reset);
  return true;
}

void reset_all() {
  wait_for_detached_work();
  std::vector<std::pair<std::string, void (*)()>> resets;
  {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    // Copied so the resets run without the lock; one that calls register_reset would otherwise
    // deadlock.
    resets = r.resets;
  }
  for (auto& [name, reset] : resets) reset();
}

}  // namespace zul_common::process_state
