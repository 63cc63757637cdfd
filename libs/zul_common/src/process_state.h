// Resets of the lazily created process-wide values, for tests.
//
// A module that owns such a value (CONFIG, APP_NAME, a cache, a throttle) registers a reset
// of it from a static initializer; a test fixture calls reset_all() so that each test case
// starts as a fresh process would. Production code never calls reset_all().
#pragma once

#include <string_view>

namespace zul_common::process_state {

// Registers `reset` under `name`. Returns true so it can initialise a static:
//     static const bool registered = register_reset("CONFIG", [] { ... });
bool register_reset(std::string_view name, void (*reset)());

// Runs every registered reset, in registration order, once no DetachedWork is held any more.
void reset_all();

// Held by a detached thread that uses process-wide values, for the whole of its life, so
// that reset_all() never pulls those values from under it. Made by the thread that starts
// the work (before it starts) and moved into it.
class DetachedWork {
 public:
  DetachedWork();
  ~DetachedWork();
  DetachedWork(DetachedWork&& other) noexcept : held_(other.held_) { other.held_ = false; }
  DetachedWork& operator=(DetachedWork&&) = delete;
  DetachedWork(const DetachedWork&) = delete;
  DetachedWork& operator=(const DetachedWork&) = delete;

 private:
  bool held_ = true;
};

// Waits until no DetachedWork is held (reset_all() does this first).
void wait_for_detached_work();

}  // namespace zul_common::process_state
