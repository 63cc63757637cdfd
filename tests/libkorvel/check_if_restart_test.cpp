/*
 * Tests a scope guard that notes the watched settings when it is made and compares them when it
 * ends, raising restart flags for what changed in between. Most tests feed it from two globals
 * through kFake, change those inside a block, and look at flags and log lines after the closing
 * brace. Server settings, the audio input, the voice call device and the TLS fallback have
 * separate effects, so the tests also check what must stay untouched.
 */
#include "src/ipc/check_if_restart.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/tls.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/audio_service/audio_service.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"

namespace libkorvel::ipc {
namespace {

using rendezvous_mediator::MANUAL_RESTARTED;
using rendezvous_mediator::SHOULD_EXIT;
using server::audio_service::get_voice_call_input_device;
using server::audio_service::RESTARTING;
using zul_common::log::Level;

constexpr std::string_view kRestartLine = "server restart";
constexpr std::string_view kAudioLine = "restart the audio service, freezing now...";

// The settings the guard sees, changed by the tests between making and ending it.
std::map<std::string, std::string, std::less<>> g_options;
std::vector<std::string> g_servers;

std::string fake_option(std::string_view key) {
  auto it = g_options.find(key);
  return it == g_options.end() ? std::string() : it->second;
}
std::vector<std::string> fake_servers() {
  return g_servers;
}
// Both members take the address of a plain function, which can hold no state of its own; that is
// why the settings are globals.
constexpr RestartWatchSource kFake{.option = &fake_option, .rendezvous_servers = &fake_servers};

class CheckIfRestartTest : public test_support::FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    // Assigned anew for each test, because the globals outlive the fixture and would carry one
    // test's changes into the next.
    g_options = {{"stop-service", "N"}, {"audio-input", "Mic"}, {"api-server", "https://a"}};
    g_servers = {"one.example:21116", "two.example:21116"};
  }

  size_t count(std::string_view line) const { return logs_.count(std::string(line)); }

  test_support::LogCapture logs_;
};

TEST_F(CheckIfRestartTest, EachWatchedServerSettingRaisesTheRestartFlags) {
  struct Case {
    const char* name;
    void (*change)();
  };
  // The list is compared in order: swapping its two servers is a change although the same names
  // remain. Options not set beforehand go from "" to "Y".
  const Case cases[] = {
      {"stop-service", [] { g_options["stop-service"] = "Y"; }},
      {"server list reordered", [] { std::swap(g_servers[0], g_servers[1]); }},
      {"server list shortened", [] { g_servers.pop_back(); }},
      {"allow-websocket", [] { g_options["allow-websocket"] = "Y"; }},
      {"disable-udp", [] { g_options["disable-udp"] = "Y"; }},
      {"api-server removed", [] { g_options.erase("api-server"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand because the cases share one test: it undoes the previous case's change to the
    // options and servers. The log is cleared after it, so that just the guard's own lines are
    // counted.
    SetUp();
    logs_.clear();
    {
      CheckIfRestart guard(kFake);
      c.change();
      // Still down here, as the comparison runs in the guard's destructor at the closing brace.
      EXPECT_FALSE(SHOULD_EXIT);
    }
    EXPECT_TRUE(SHOULD_EXIT);
    EXPECT_TRUE(MANUAL_RESTARTED);
    EXPECT_FALSE(RESTARTING);
    EXPECT_THAT(logs_.messages(), ::testing::ElementsAre(std::string(kRestartLine)));
    // Lowers the flags again; otherwise the next case would find SHOULD_EXIT already raised inside
    // its block.
    zul_common::process_state::reset_all();
  }
}

TEST_F(CheckIfRestartTest, NothingWatchedChangedDoesNothing) {
  // Gives the cache an entry, so that finding it non-empty at the end shows the guard did not
  // clear it.
  zul_common::tls::upsert_tls_cache("wss://one.example:443", zul_common::tls::TlsType::NativeTls,
                                    false);
  {
    CheckIfRestart guard(kFake);
    g_options["some-other-option"] = "Y";
    g_options["stop-service"] = "N";  // written again, same value
  }
  EXPECT_FALSE(SHOULD_EXIT);
  EXPECT_FALSE(MANUAL_RESTARTED);
  EXPECT_FALSE(RESTARTING);
  // This tests for no value at all; an empty device name would count as a recorded one and fail.
  EXPECT_FALSE(get_voice_call_input_device());
  EXPECT_FALSE(zul_common::tls::URL_TLS_TYPE().read()->empty());
  EXPECT_TRUE(logs_.messages().empty());
}

TEST_F(CheckIfRestartTest, AudioInputAloneRestartsOnlyTheAudioService) {
  {
    CheckIfRestart guard(kFake);
    g_options["audio-input"] = "Other mic";
  }
  EXPECT_TRUE(RESTARTING);
  EXPECT_FALSE(SHOULD_EXIT);
  EXPECT_FALSE(MANUAL_RESTARTED);
  EXPECT_THAT(logs_.messages(Level::Info), ::testing::ElementsAre(std::string(kAudioLine)));
  for (const auto& r : logs_.records()) EXPECT_EQ(r.target, "libkorvel::server::audio_service");

  // A second change logs again; the flag simply stays raised.
  {
    CheckIfRestart guard(kFake);
    g_options["audio-input"] = "";
  }
  EXPECT_TRUE(RESTARTING);
  EXPECT_EQ(count(kAudioLine), 2u);
}

TEST_F(CheckIfRestartTest, InsecureTlsFallbackResetsTheTlsCacheAndRestartsOnce) {
  zul_common::tls::upsert_tls_cache("wss://one.example:443", zul_common::tls::TlsType::NativeTls,
                                    true);
  {
    CheckIfRestart guard(kFake);
    g_options["allow-insecure-tls-fallback"] = "Y";
    // A second watched change in the same block: it would raise the flags by itself, yet the two
    // together must log a single restart.
    g_options["stop-service"] = "Y";
  }
  EXPECT_TRUE(zul_common::tls::URL_TLS_TYPE().read()->empty());
  EXPECT_TRUE(zul_common::tls::URL_TLS_DANGER_ACCEPT_INVALID_CERTS().read()->empty());
  EXPECT_TRUE(SHOULD_EXIT);
  EXPECT_TRUE(MANUAL_RESTARTED);
  EXPECT_EQ(count(kRestartLine), 1u);
}

TEST_F(CheckIfRestartTest, VoiceCallInputIsAppliedAgainEvenWhenEmptied) {
  g_options["voice-call-input"] = "Headset";
  // The record starts out equal to the option, so the empty text has to replace a filled record.
  server::audio_service::set_voice_call_input_device("Headset", true);
  logs_.clear();
  {
    CheckIfRestart guard(kFake);
    g_options["voice-call-input"] = "";
  }
  // The empty text is a device of its own, distinct from none.
  EXPECT_EQ(get_voice_call_input_device(), std::optional<std::string>(""));
  EXPECT_TRUE(RESTARTING);
  EXPECT_FALSE(SHOULD_EXIT);
  // One line in all, so the guard may not add a request of its own to the one made by recording
  // the device.
  EXPECT_EQ(count(kAudioLine), 1u);
}

TEST_F(CheckIfRestartTest, ReadsTheStoredOptionsByDefault) {
  zul_common::config::Config::set_option("disable-udp", "N");
  {
    CheckIfRestart guard;
    zul_common::config::Config::set_option("disable-udp", "Y");
  }
  EXPECT_TRUE(SHOULD_EXIT);
  EXPECT_EQ(count(kRestartLine), 1u);
}

}  // namespace
}  // namespace libkorvel::ipc
