// The base fixture of tests that touch process-wide state: every case starts with all
// lazily created values reset, HOME pointing at a fresh temporary directory, and a fixed
// machine identity of the test's own, so that no case depends on the host's (minimal
// systems and containers have no machine id at all).
#pragma once

#include <gtest/gtest.h>

#include "libs/zul_common/src/machine_uid.h"
#include "libs/zul_common/src/process_state.h"
#include "tests/support/temp_home.h"
#include "tests/support/watchdog.h"

namespace test_support {

// A machine whose every fact can be read; the user name is the real one, which the
// retry rules of the machine id depend on.
inline zul_common::MachineIdentity test_machine_identity() {
  zul_common::MachineIdentity identity = zul_common::system_machine_identity();
  identity.machine_id = [] {
    return zul_common::Result<std::string>("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  };
  identity.host_name = [] { return zul_common::Result<std::string>("test-host"); };
  identity.hardware_address = [] {
    return std::optional<zul_common::HardwareAddress>(
        zul_common::HardwareAddress{2, 0, 0, 0x5e, 0, 1});
  };
  return identity;
}

class FreshProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      const Watchdog watchdog("the process-state reset: detached work and configuration stores");
      zul_common::process_state::reset_all();
    }
    zul_common::testing::install_machine_identity(test_machine_identity());
  }
  void TearDown() override {
    // The reset first waits for detached work and drains the configuration writer, neither
    // with a limit of its own.
    const Watchdog watchdog("the process-state reset: detached work and configuration stores");
    zul_common::process_state::reset_all();
  }

  TempHome home_;
};

}  // namespace test_support
