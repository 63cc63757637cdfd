// Many peers at once against the real service.
#include <fstream>
#include <set>
#include <sstream>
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

// The connections `pid` holds open on the service socket: its descriptors that are accepted
// (connected) Unix sockets of the socket's path; the listener is left out.
size_t open_connections(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       it != fs::directory_iterator(); it.increment(ec)) {
    const std::string target = fs::read_symlink(it->path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  size_t n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    if (state == "03" && path == kSocket.string() && inodes.contains(inode)) ++n;
  }
  return n;
}

// The descriptor count of `pid` once it holds no connection open (waiting at most 10 s for
// the connections of finished peers to close), so that later counts compare with it.
size_t idle_descriptors(pid_t pid) {
  for (int i = 0; i < 1000 && open_connections(pid) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_connections(pid), 0u);
  return descriptors_of(pid);
}

// The resident memory of `pid` in KiB (VmRSS), or 0 when it cannot be read.
size_t resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      size_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

// Waits (at most 10 s) until `pid` holds `expected` descriptors; the count it holds then.
size_t wait_descriptors(pid_t pid, size_t expected) {
  size_t now = descriptors_of(pid);
  for (int i = 0; i < 1000 && now != expected; ++i) {
    std::this_thread::sleep_for(10ms);
    now = descriptors_of(pid);
  }
  return now;
}

using LoadTest = ServiceTest;

// Peers that send four fetches in one write and close without reading: every reply after
// the first fails. Each connection must still end, leaving no descriptor or memory behind,
// and the service goes on answering.
TEST_F(LoadTest, PeersGoneBeforeTheirRepliesLeaveNothingBehind) {
  ASSERT_TRUE(start_service());
  ASSERT_EQ(peer({"fetch"}).lines.size(), 1u);
  const size_t fds = idle_descriptors(service_.pid());
  const size_t rss = resident_kib(service_.pid());

  constexpr int kGone = 1000;
  const std::string fetch_frame = "6c7b2274223a2253796e63436f6e666967222c2263223a6e756c6c7d";
  std::string four;
  for (int i = 0; i < 4; ++i) four += fetch_frame;
  PeerRun run = peer({fmt::format("flood={},{}", kGone, four), "fetch"});
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], "flood ok");
  EXPECT_TRUE(message_of(run.lines[1])) << run.lines[1];

  EXPECT_EQ(wait_descriptors(service_.pid(), fds), fds);
  const size_t rss_after = resident_kib(service_.pid());
  // Each connection left open would hold its buffers (16 KiB) and more; allow for what the
  // allocator keeps of its own.
  EXPECT_LE(rss_after, rss + 2048) << "resident KiB before " << rss << ", after " << rss_after;
  EXPECT_EQ(peer({"fetch"}).lines.size(), 1u);
}

TEST_F(LoadTest, ConcurrentFetchesAndPushesLeaveNoErrorsNoLeaksAndTheLastPush) {
  ASSERT_TRUE(start_service());
  PeerRun first = peer({"fetch"});
  ASSERT_EQ(first.lines.size(), 1u);
  auto records = message_of(first.lines[0]);
  ASSERT_TRUE(records);
  const size_t baseline = idle_descriptors(service_.pid());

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
