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

// Runs every registered reset, in registration order.
void reset_all();

}  // namespace zul_common::process_state
