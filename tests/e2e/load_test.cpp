// Many peers at once against the real service.
#include <sys/resource.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "libs/zul_common/src/bytes_codec.h"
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

// A value in KiB of /proc/PID/status ("VmRSS", "VmHWM", "VmSize"), or 0 when it cannot be read.
size_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string word;
  while (status >> word) {
    if (word == field + ":") {
      size_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

size_t resident_kib(pid_t pid) {
  return status_kib(pid, "VmRSS");
}

// Writes to `path` one frame carrying `payload`, header included.
void write_frame_file(const fs::path& path, const std::string& payload) {
  auto header = zul_common::bytes_codec::encode_header(payload.size());
  ASSERT_TRUE(header);
  std::string bytes(reinterpret_cast<const char*>(header->bytes.data()), header->size);
  bytes += payload;
  test_support::write_file(path, bytes);
}

// The JSON array [0,0,...,0] of exactly `size` bytes (an odd size).
std::string zeros_array(size_t size) {
  std::string text = "[";
  while (text.size() + 2 < size) text += "0,";
  text += "0]";
  return text;
}

constexpr size_t kLargestFrame = 33'554'432;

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

// The hexadecimal text of one frame carrying `payload`, header included.
std::string frame_hex(const std::string& payload) {
  auto header = zul_common::bytes_codec::encode_header(payload.size());
  std::string bytes(reinterpret_cast<const char*>(header->bytes.data()), header->size);
  bytes += payload;
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return hex;
}

// Peers that send three fetches and a push in one write, stop reading first and close: every
// reply fails. Each request is still carried out (the push is stored), each connection still
// ends, leaving no descriptor or memory behind, and the service goes on answering.
TEST_F(LoadTest, PeersGoneBeforeTheirRepliesLeaveNothingBehind) {
  ASSERT_TRUE(start_service());
  PeerRun first = peer({"fetch"});
  ASSERT_EQ(first.lines.size(), 1u);
  auto records = message_of(first.lines[0]);
  ASSERT_TRUE(records);
  ASSERT_TRUE(wait_own_stores_done());
  const size_t fds = idle_descriptors(service_.pid());
  const size_t rss = resident_kib(service_.pid());

  (*std::get<data::SyncConfig>(*records).value)->second.options["flood-marker"] = "last-frame";
  constexpr int kGone = 1000;
  const std::string fetch_frame = "6c7b2274223a2253796e63436f6e666967222c2263223a6e756c6c7d";
  std::string four;
  for (int i = 0; i < 3; ++i) four += fetch_frame;
  four += frame_hex(libkorvel::ipc::encode_data(*records));
  PeerRun run = peer({fmt::format("flood={},{}", kGone, four), "fetch"});
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], "flood ok");
  EXPECT_TRUE(message_of(run.lines[1])) << run.lines[1];

  const fs::path config2 = home_ / "Library/Preferences/com.morvani.Tavrin/Tavrin2.toml";
  auto marker = [&] {
    auto text = test_support::read_file(config2);
    return text && text->find("flood-marker") != std::string::npos;
  };
  for (int i = 0; i < 1000 && !marker(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(marker()) << "waited 10 s for the push sent last to be stored";

  EXPECT_EQ(wait_descriptors(service_.pid(), fds), fds);
  const size_t rss_after = resident_kib(service_.pid());
  // Each connection left open would hold its buffers (16 KiB) and more; allow for what the
  // allocator keeps of its own.
  if (kSystemAllocator) {
    EXPECT_LE(rss_after, rss + 2048) << "resident KiB before " << rss << ", after " << rss_after;
  }
  EXPECT_EQ(peer({"fetch"}).lines.size(), 1u);
}

TEST_F(LoadTest, ConcurrentFetchesAndPushesLeaveNoErrorsNoLeaksAndTheLastPush) {
  ASSERT_TRUE(start_service());
  PeerRun first = peer({"fetch"});
  ASSERT_EQ(first.lines.size(), 1u);
  auto records = message_of(first.lines[0]);
  ASSERT_TRUE(records);
  ASSERT_TRUE(wait_own_stores_done());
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

namespace e2e {
namespace {

// The largest frame a peer may send, one array of 16 million numbers: the service's peak
// memory while it reads and decodes it stays within 8 times the frame, and it goes on.
TEST_F(LoadTest, LargestFrameCostsABoundedMultipleOfItsSize) {
  ASSERT_TRUE(start_service());
  ASSERT_EQ(peer({"fetch"}).lines.size(), 1u);
  ASSERT_TRUE(wait_own_stores_done());
  idle_descriptors(service_.pid());
  const size_t before = resident_kib(service_.pid());
  const fs::path frame = dir_.path() / "zeros.frame";
  write_frame_file(frame, zeros_array(kLargestFrame - 1));

  EXPECT_THAT(peer({"rawfile=" + frame.string(), "recv"}).lines,
              ::testing::ElementsAre("error reset by the peer"));
  const size_t peak = status_kib(service_.pid(), "VmHWM");
  const double ratio = static_cast<double>(peak - before) * 1024 / kLargestFrame;
  if (kSystemAllocator) {
    EXPECT_LE(ratio, 8.0) << "resident KiB before " << before << ", peak " << peak;
  }
  EXPECT_EQ(peer({"fetch"}).lines.size(), 1u);
}

// Peers that each sent one large request and stay connected: the service answered them and
// does not keep their large read buffers.
TEST_F(LoadTest, IdlePeersAfterALargeRequestHoldNoLargeBuffers) {
  if (!kSystemAllocator) GTEST_SKIP() << "resident memory of the system allocator only";
  ASSERT_TRUE(start_service());
  ASSERT_EQ(peer({"fetch"}).lines.size(), 1u);
  ASSERT_TRUE(wait_own_stores_done());
  idle_descriptors(service_.pid());
  const size_t before = resident_kib(service_.pid());
  const fs::path frame = dir_.path() / "padded.frame";
  write_frame_file(frame, R"({"t":"SyncConfig","c":null})" + std::string(4 << 20, ' '));

  constexpr int kPeers = 10;
  std::vector<Process> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(Process::spawn(
        {peer_exe_.string(), "rawfile=" + frame.string(), "recv", "hold"}, {"PATH=/usr/bin:/bin"}));
  }
  for (Process& p : peers) {
    EXPECT_TRUE(p.read_line(10s).starts_with("msg {\"t\":\"SyncConfig\""));
  }
  const size_t held = resident_kib(service_.pid());
  EXPECT_LE(held, before + 2048) << "resident KiB before " << before << ", while held " << held;
  for (Process& p : peers) p.close_stdin();
}

// An allocation that fails while one connection's frame is read and decoded ends that
// connection, not the service.
TEST_F(LoadTest, MemoryExhaustionEndsOnlyThatConnection) {
  if (!kSystemAllocator) GTEST_SKIP() << "a failed allocation ends a sanitized process";
  ASSERT_TRUE(start_service());
  ASSERT_EQ(peer({"fetch"}).lines.size(), 1u);
  const rlim_t limit = (status_kib(service_.pid(), "VmSize") + 64 * 1024) * 1024;
  const rlimit lowered{limit, limit};
  ASSERT_EQ(::prlimit(service_.pid(), RLIMIT_AS, &lowered, nullptr), 0);
  const fs::path frame = dir_.path() / "zeros.frame";
  write_frame_file(frame, zeros_array(kLargestFrame - 1));

  EXPECT_THAT(peer({"rawfile=" + frame.string(), "recv"}).lines,
              ::testing::ElementsAre("error reset by the peer"));
  EXPECT_TRUE(service_.running());
  PeerRun after = peer({"fetch"});
  ASSERT_EQ(after.lines.size(), 1u);
  EXPECT_TRUE(message_of(after.lines[0])) << after.lines[0];
  EXPECT_TRUE(wait_log("ipc '_service' connection closed: out of memory"));
}

}  // namespace
}  // namespace e2e
