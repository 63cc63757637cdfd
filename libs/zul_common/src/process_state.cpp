#include "libs/zul_common/src/process_state.h"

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

}  // namespace

bool register_reset(std::string_view name, void (*reset)()) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.resets.emplace_back(std::string(name), reset);
  return true;
}

void reset_all() {
  std::vector<std::pair<std::string, void (*)()>> resets;
  {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    resets = r.resets;
  }
  for (auto& [name, reset] : resets) reset();
}

}  // namespace zul_common::process_state
