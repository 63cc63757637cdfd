/*
 * Checks that LOG_TOLERATED turns a failed result, or an error passed to it directly, into one
 * debug line made of the error's debug text, the log target and the source position.
 */
#include <gtest/gtest.h>

#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/result.h"
#include "tests/support/log_capture.h"

namespace probe::tolerated {
inline constexpr std::string_view kLogTarget = "probe::tolerated";

zul_common::Result<void> failing_call() {
  return zul_common::Error::io(zul_common::ErrorKind::BrokenPipe, "Broken pipe");
}
zul_common::Result<int> working_call() {
  return 7;
}
}  // namespace probe::tolerated

namespace {

using zul_common::log::Level;
using namespace probe::tolerated;

TEST(LogToleratedTest, NamesTheLineAndColumnOfTheToleratedCall) {
  test_support::LogCapture logs;
  // The macro call must stay directly below this line, since the expected position is computed as
  // __LINE__ + 1.
  const int line = __LINE__ + 1;
  LOG_TOLERATED(failing_call());
  // A success writes nothing, which the count of one below confirms.
  LOG_TOLERATED(working_call());
  const std::vector<std::string> debug = logs.messages(Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  // The column is where the statement around the call starts on its line.
  const std::string where = std::string(__FILE__) + ":" + std::to_string(line) + ":3";
  EXPECT_EQ(debug[0],
            zul_common::Error::io(zul_common::ErrorKind::BrokenPipe, "Broken pipe").debug() +
                ", probe::tolerated:" + where);
}

TEST(LogToleratedTest, TakesAnErrorAlreadyMade) {
  test_support::LogCapture logs;
  LOG_TOLERATED(zul_common::Error::msg("gone"));
  ASSERT_EQ(logs.messages(Level::Debug).size(), 1u);
  // Only the text up to the target is compared here; the test above checks the position.
  EXPECT_TRUE(logs.messages(Level::Debug)[0].starts_with(zul_common::Error::msg("gone").debug() +
                                                         ", probe::tolerated:"));
}

}  // namespace
