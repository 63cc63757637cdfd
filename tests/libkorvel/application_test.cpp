/*
 * Checks two backends of the desktop application object: a headless one that merely logs what it
 * cannot do, and one that records calls in memory and in a file. Callers reach the backend through
 * current_application() or quit_gui(), and install_application() swaps it for the whole process,
 * so the tests start from fresh process state.
 */
#include "src/platform/macos/application.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace libkorvel::platform::macos {
namespace {

using zul_common::log::Level;

using ApplicationTest = test_support::FreshProcessTest;

TEST_F(ApplicationTest, HeadlessBackendOnlyLogsAtDebugLevel) {
  test_support::LogCapture logs;
  ASSERT_NE(std::dynamic_pointer_cast<HeadlessApplication>(current_application()), nullptr);
  current_application()->relaunch(bundle_path("Tavrin"));
  quit_gui();
  EXPECT_THAT(logs.messages(Level::Debug),
              ::testing::ElementsAre(
                  "no application bundle to start on this machine: /Applications/Tavrin.app",
                  "no application object to terminate on this machine"));
  // The check above filters by level, so the total of two is what rules out a record at a higher
  // level.
  EXPECT_EQ(logs.records().size(), 2u);
}

TEST_F(ApplicationTest, RecordingBackendKeepsAndAppendsEachCall) {
  const std::string file = (home_.path() / "calls.log").string();
  auto recording = std::make_shared<RecordingApplication>(file);
  install_application(recording);
  current_application()->relaunch("/Applications/A.app");
  quit_gui();
  current_application()->relaunch("/Applications/B.app");
  EXPECT_THAT(recording->calls(), ::testing::ElementsAre("relaunch /Applications/A.app", "quit_gui",
                                                         "relaunch /Applications/B.app"));
  EXPECT_EQ(test_support::read_file(file),
            "relaunch /Applications/A.app\nquit_gui\nrelaunch /Applications/B.app\n");
  // A null pointer selects the headless default again, so later callers no longer reach the
  // recorder.
  install_application(nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<HeadlessApplication>(current_application()), nullptr);
}

}  // namespace
}  // namespace libkorvel::platform::macos
