// Many peers at once against the real service.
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
constexpr int kSeconds = 10;

size_t descriptors_of(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

using LoadTest = ServiceTest;

TEST_F(LoadTest, ConcurrentFetchesAndPushesLeaveNoErrorsNoLeaksAndTheLastPush) {
  ASSERT_TRUE(start_service());
  PeerRun first = peer({"fetch"});
  ASSERT_EQ(first.lines.size(), 1u);
  auto records = message_of(first.lines[0]);
  ASSERT_TRUE(records);
  const size_t baseline = descriptors_of(service_.pid());

  const fs::path push = dir_.path() / "push.json";
  test_support::write_file(push, libkorvel::ipc::encode_data(*records));
  PeerRun load = peer({fmt::format("load={},{},{}", kPeers, kSeconds, push.string())});
  ASSERT_EQ(load.lines.size(), 1u);
  EXPECT_THAT(load.lines[0], ::testing::MatchesRegex("load ok [1-9][0-9]*"));
  EXPECT_EQ(load.status, 0);

  // Every connection has closed; the service holds what it held before.
  size_t now = descriptors_of(service_.pid());
  for (int i = 0; i < 1000 && now != baseline; ++i) {
    std::this_thread::sleep_for(10ms);
    now = descriptors_of(service_.pid());
  }
  EXPECT_EQ(now, baseline);

  auto& pair = **std::get<data::SyncConfig>(*records).value;
  pair.second.options["load-marker"] = "last";
  test_support::write_file(push, libkorvel::ipc::encode_data(*records));
  EXPECT_THAT(peer({"push=" + push.string()}).lines,
              ::testing::ElementsAre(R"(msg {"t":"SyncConfig","c":null})"));

  const fs::path config = home_ / "Library/Preferences/com.morvani.Tavrin";
  toml::table stored2 = toml::parse_file((config / "Tavrin2.toml").string());
  EXPECT_EQ(stored2["options"]["load-marker"].value_or(std::string()), "last");
  toml::table stored = toml::parse_file((config / "Tavrin.toml").string());
  EXPECT_TRUE(stored["enc_id"].value_or(std::string()).starts_with("00"));
  auto served = message_of(peer({"fetch"}).lines.at(0));
  ASSERT_TRUE(served);
  EXPECT_EQ((*std::get<data::SyncConfig>(*served).value)->second.options.at("load-marker"), "last");
}

}  // namespace
}  // namespace e2e
