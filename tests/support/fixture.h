// The base fixture of tests that touch process-wide state: every case starts with all
// lazily created values reset and HOME pointing at a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>

#include "libs/zul_common/src/process_state.h"
#include "tests/support/temp_home.h"

namespace test_support {

class FreshProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { zul_common::process_state::reset_all(); }
  void TearDown() override { zul_common::process_state::reset_all(); }

  TempHome home_;
};

}  // namespace test_support
