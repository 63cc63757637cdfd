#include "libs/zul_common/src/sodium_init.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace zul_common {

void init_sodium() {
  // sodium_init is itself safe to call again; the static only saves the repeated calls.
  static const bool started = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium cannot start\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)started;
}

}  // namespace zul_common
