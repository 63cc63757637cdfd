// The machine id source: start-up retries, the cache, the capped failure lines and the
// fallback to the device public key.
#include "libs/zul_common/src/machine_uid.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "tests/support/log_capture.h"
#include "tests/zul_common/config/store_fixture.h"

namespace {

using config_test::Bytes;
using zul_common::get_uuid;
using zul_common::log::Level;

class MachineUidTest : public config_test::StoreTest {
 protected:
  // Returns the start-up retry messages in the order they were logged, so callers can compare both
  // their number and their numbering. The level and target of each one are checked on the way.
  std::vector<std::string> retry_lines(const test_support::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.message.starts_with("Failed to get machine uid in macOS retry #")) {
        EXPECT_EQ(r.level, Level::Error);
        EXPECT_EQ(r.target, "zul_common");
        out.push_back(r.message);
      }
    }
    return out;
  }
};

// Retry numbers start at 0, so n = 3 gives the lines #0, #1 and #2.
std::vector<std::string> expected_retries(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(fmt::format("Failed to get machine uid in macOS retry #{}: {}", i,
                              config_test::kMachineIdError));
  return out;
}

TEST_F(MachineUidTest, TheIdTextIsReadOnceAndKept) {
  const Bytes id(machine_.machine_id.begin(), machine_.machine_id.end());
  EXPECT_EQ(get_uuid(), id);
  EXPECT_EQ(get_uuid(), id);
  // The second call is answered from the cache; another read would make this 2.
  EXPECT_EQ(machine_.reads, 1);
}

TEST_F(MachineUidTest, StartUpRetriesDependOnTheUserName) {
  struct Case {
    std::optional<std::string> user;
    // Only the exact name gets 16 tries, with trailing NUL bytes ignored. Another case, a trailing
    // blank, a leading stray byte or no name at all gives 8.
    int tries;
  } cases[] = {
      {"tester", 8},   {"root", 16}, {std::string("root\0\0", 6), 16},
      {"Root", 8},     {"root ", 8}, {std::nullopt, 8},
      {"\xFFroot", 8},
  };
  for (const Case& c : cases) {
    restart();
    // With a stored pair the fallback need not create one, whose storing thread would read the id
    // too and upset the exact count below.
    write_key_pair_file({Bytes(64, 7), Bytes(32, 9)});
    machine_.user = c.user;
    machine_.failing_reads = 1000;
    // Counting starts after the preparation, so only reads caused by get_uuid are compared.
    machine_.reads = 0;
    test_support::LogCapture logs;
    get_uuid();
    EXPECT_EQ(retry_lines(logs), expected_retries(c.tries)) << c.user.value_or("(none)");
    EXPECT_EQ(machine_.reads, c.tries + 1);  // and one read after the start-up loop
  }
}

TEST_F(MachineUidTest, TheLoopEndsAtTheFirstSuccessfulRead) {
  machine_.failing_reads = 3;
  test_support::LogCapture logs;
  EXPECT_EQ(get_uuid(), Bytes(machine_.machine_id.begin(), machine_.machine_id.end()));
  EXPECT_EQ(retry_lines(logs), expected_retries(3));
  get_uuid();
  // Three failures and one success make four reads; the second get_uuid call adds none.
  EXPECT_EQ(machine_.reads, 4);
}

TEST_F(MachineUidTest, AnUnreadableIdFallsBackToThePublicKey) {
  machine_.always_fail();
  test_support::LogCapture logs;
  const Bytes key = get_uuid();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key, zul_common::config::Config::get_key_pair().second);
  // The new pair is stored by a thread of its own, which fails to read the id as well.
  zul_common::process_state::wait_for_detached_work();
  // Loading from the file, not from memory, shows that the pair was really stored, which is why
  // the detached thread has to be waited for first.
  EXPECT_EQ(zul_common::config::Config::load_<zul_common::config::Config>("").key_pair.second, key);
  EXPECT_GE(logs.count(fmt::format("Failed to get machine uid: {}", config_test::kMachineIdError)),
            1u);
}

TEST_F(MachineUidTest, TheFallbackUsesTheStoredKeyPair) {
  const zul_common::config::KeyPair pair{Bytes(64, 7), Bytes(32, 9)};
  write_key_pair_file(pair);
  machine_.always_fail();
  EXPECT_EQ(get_uuid(), pair.second);
}

TEST_F(MachineUidTest, ALaterSuccessfulReadIsKept) {
  write_key_pair_file({Bytes(64, 7), Bytes(32, 9)});
  // The first call uses reads 1 to 9 (eight in the loop, one after it) and the second call read
  // 10, all failing. The third call succeeds with read 11, and the fourth finds the id in the
  // cache.
  machine_.failing_reads = 8 + 2;  // the start-up loop, then two more calls
  get_uuid();
  get_uuid();
  const Bytes id(machine_.machine_id.begin(), machine_.machine_id.end());
  EXPECT_EQ(get_uuid(), id);
  EXPECT_EQ(get_uuid(), id);
  EXPECT_EQ(machine_.reads, 11);
}

TEST_F(MachineUidTest, AtMostThirtyFailureLinesAreWritten) {
  write_key_pair_file({Bytes(64, 7), Bytes(32, 9)});
  machine_.always_fail();
  test_support::LogCapture logs;
  for (int i = 0; i < 40; ++i) get_uuid();
  // Each of the 40 calls fails once after the loop, but only the first 30 failures are written.
  EXPECT_EQ(logs.count(fmt::format("Failed to get machine uid: {}", config_test::kMachineIdError)),
            30u);
  // The cap limits the lines, not the reads, and the start-up loop of 8 runs only in the first
  // call.
  EXPECT_EQ(machine_.reads, 8 + 40);
}

TEST_F(MachineUidTest, ConcurrentFirstCallersShareOneStartUp) {
  machine_.failing_reads = 2;
  std::vector<std::thread> threads;
  std::vector<Bytes> seen(8);
  // Each thread writes its own element of a vector that is already at full size, so the results
  // need no lock.
  for (auto& s : seen) threads.emplace_back([&s] { s = get_uuid(); });
  for (auto& t : threads) t.join();
  const Bytes id(machine_.machine_id.begin(), machine_.machine_id.end());
  for (const auto& s : seen) EXPECT_EQ(s, id);
  // Two failures and one success, however the eight threads interleave; a second start-up loop or
  // an unshared result would add reads.
  EXPECT_EQ(machine_.reads, 3);
}

TEST(SystemMachineIdentityTest, ReadsTheSameIdEveryTime) {
  auto identity = zul_common::system_machine_identity();
  auto first = identity.machine_id();
  auto second = identity.machine_id();
  // A machine whose id cannot be read still passes, provided both attempts fail alike.
  ASSERT_EQ(first.ok(), second.ok());
  if (first) {
    EXPECT_EQ(*first, *second);
    EXPECT_FALSE(first->empty());
    EXPECT_EQ(first->find_first_of(" \t\r\n"), std::string::npos);
  }
  EXPECT_EQ(identity.hardware_address(), identity.hardware_address());
  EXPECT_TRUE(identity.host_name().ok());
  EXPECT_TRUE(identity.user_name().has_value());
}

}  // namespace
