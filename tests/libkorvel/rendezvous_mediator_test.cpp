/*
 * Checks that restart() raises SHOULD_EXIT and MANUAL_RESTARTED, leaves NEEDS_DEPLOY false and
 * logs under the module's own target.
 */
#include "src/rendezvous_mediator/rendezvous_mediator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"

namespace libkorvel::rendezvous_mediator {
namespace {

using zul_common::log::Level;

class RestartTest : public test_support::FreshProcessTest {};

TEST_F(RestartTest, RaisesBothRestartFlagsAndLogs) {
  test_support::LogCapture logs;
  EXPECT_FALSE(SHOULD_EXIT);
  EXPECT_FALSE(MANUAL_RESTARTED);
  RendezvousMediator::restart();
  EXPECT_TRUE(SHOULD_EXIT);
  EXPECT_TRUE(MANUAL_RESTARTED);
  EXPECT_FALSE(NEEDS_DEPLOY);
  // Both flags are already raised here, yet the call logs again, so the list below holds two equal
  // messages.
  RendezvousMediator::restart();
  EXPECT_THAT(logs.messages(Level::Info),
              ::testing::ElementsAre("server restart", "server restart"));
  for (const auto& r : logs.records()) EXPECT_EQ(r.target, "libkorvel::rendezvous_mediator");
}

}  // namespace
}  // namespace libkorvel::rendezvous_mediator
