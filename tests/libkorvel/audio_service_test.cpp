/*
 * Exercises the recorded voice call input device and the restart flag that goes with it. A set
 * that changes the record raises RESTARTING and logs one line, while a set that changes nothing is
 * silent. Both are process-wide state, so the tests start from a fresh one, and once the flag is
 * up the log lines are what tells further requests apart.
 */
#include "src/server/audio_service/audio_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"

namespace libkorvel::server::audio_service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zul_common::log::Level;

constexpr const char* kRestartLine = "restart the audio service, freezing now...";

class VoiceCallDeviceTest : public test_support::FreshProcessTest {
 protected:
  test_support::LogCapture logs_;
};

TEST_F(VoiceCallDeviceTest, NothingRecordedAtStart) {
  EXPECT_EQ(get_voice_call_input_device(), std::nullopt);
  EXPECT_FALSE(RESTARTING);
}

TEST_F(VoiceCallDeviceTest, EachChangeAsksForARestart) {
  set_voice_call_input_device("Mic A", true);
  EXPECT_EQ(get_voice_call_input_device(), "Mic A");
  EXPECT_TRUE(RESTARTING);
  EXPECT_THAT(logs_.messages(Level::Info), ElementsAre(kRestartLine));
  for (const auto& r : logs_.records()) EXPECT_EQ(r.target, "libkorvel::server::audio_service");

  logs_.clear();
  set_voice_call_input_device("Mic A", true);
  EXPECT_THAT(logs_.messages(), IsEmpty());

  set_voice_call_input_device(std::string(), true);
  EXPECT_EQ(get_voice_call_input_device(), "");
  set_voice_call_input_device(std::nullopt, true);
  EXPECT_EQ(get_voice_call_input_device(), std::nullopt);
  // The record is already nullopt, so this call is silent. Since the log was cleared, just the
  // steps from "Mic A" to "" and from "" to nullopt count, which gives two lines.
  set_voice_call_input_device(std::nullopt, true);
  EXPECT_THAT(logs_.messages(Level::Info), ElementsAre(kRestartLine, kRestartLine));
  EXPECT_TRUE(RESTARTING);
}

TEST_F(VoiceCallDeviceTest, WithoutReplaceOnlyFillsAnEmptyRecord) {
  set_voice_call_input_device("Mic A", false);
  EXPECT_EQ(get_voice_call_input_device(), "Mic A");
  EXPECT_THAT(logs_.messages(Level::Info), ElementsAre(kRestartLine));
  logs_.clear();
  set_voice_call_input_device("Mic B", false);
  // With replace false a filled record wins over nullopt too, so such a call cannot clear the
  // device.
  set_voice_call_input_device(std::nullopt, false);
  EXPECT_EQ(get_voice_call_input_device(), "Mic A");
  EXPECT_THAT(logs_.messages(), IsEmpty());
}

// Unlike the setter, request_restart compares nothing: a second call logs again although the flag
// is already up.
TEST_F(VoiceCallDeviceTest, RestartRequestLogsEveryTime) {
  request_restart();
  request_restart();
  EXPECT_TRUE(RESTARTING);
  EXPECT_THAT(logs_.messages(Level::Info), ElementsAre(kRestartLine, kRestartLine));
}

}  // namespace
}  // namespace libkorvel::server::audio_service
