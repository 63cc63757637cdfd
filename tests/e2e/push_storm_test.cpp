// A push storm against the real service, ended by kill -9.
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "tests/e2e/sandbox.h"

namespace e2e {
namespace {

namespace data = libkorvel::ipc::data;

constexpr int kPeers = 200;

// One suite with the load test: both start many peers, and neither belongs in a timed run.
using LoadTest = ServiceTest;

// Pushes from 200 peers at once, then kill -9 while they go on: each file is whole TOML and
// holds one of the pushed records.
TEST_F(LoadTest, KillNineInAPushStormLeavesBothFilesWholeWithAPushedRecord) {
  ASSERT_TRUE(start_service());
  PeerRun first = peer({"fetch"});
  ASSERT_EQ(first.lines.size(), 1u);
  auto records = message_of(first.lines[0]);
  ASSERT_TRUE(records);
  (**std::get<data::SyncConfig>(*records).value).first.salt = "storm-salt";
  const fs::path push = dir_.path() / "push.json";
  test_support::write_file(push, libkorvel::ipc::encode_data(*records));

  const fs::path config = home_ / "Library/Preferences/com.morvani.Tavrin";
  auto marker_of = [&]() -> std::string {
    try {
      toml::table stored2 = toml::parse_file((config / "Tavrin2.toml").string());
      return stored2["options"]["load-marker"].value_or(std::string());
    } catch (const toml::parse_error&) {
      return "<unreadable>";
    }
  };
  Process storm =
      Process::spawn({peer_exe_.string(), fmt::format("load={},30,{}", kPeers, push.string())},
                     {"PATH=/usr/bin:/bin"});
  storm.close_stdin();
  bool storming = false;
  for (int i = 0; i < 1000 && !storming; ++i) {
    storming = !marker_of().empty();
    if (!storming) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(storming);
  std::this_thread::sleep_for(200ms);  // well inside the storm
  service_.kill();
  service_.wait_exit(10s);
  storm.kill();

  EXPECT_THAT(marker_of(), ::testing::MatchesRegex("[0-9]+-[0-9]+"));
  toml::table stored = toml::parse_file((config / "Tavrin.toml").string());
  EXPECT_EQ(stored["salt"].value_or(std::string()), "storm-salt");
  EXPECT_TRUE(stored["enc_id"].value_or(std::string()).starts_with("00"));
}

}  // namespace
}  // namespace e2e
