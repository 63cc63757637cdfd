// The connection-state tables of src/server/connection and the account state of
// src/zuls_http/sync.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/server/connection/connection.h"
#include "src/zuls_http/sync/sync.h"
#include "tests/support/fixture.h"

namespace libkorvel::server::connection {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The two tokens differ in each of their sixteen bytes, so a comparison of any part of them tells
// them apart.
constexpr Uuid kToken{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr Uuid kOtherToken{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

using ConnectionStateTest = test_support::FreshProcessTest;

// Puts an entry of the given age (counted back from `now`) straight into a table, as the code
// that fills it would.
void put(SwitchSidesTable& table, const std::string& id, Clock::duration age, const Uuid& uuid,
         Clock::time_point now = Clock::now()) {
  // The lock ends with this function, so a test can call the code under test right afterwards.
  const std::lock_guard lock(table.mutex);
  // The stored time is `now - age`, so an age of 10 s gives a stamp ten seconds in the past. A
  // second put for the same id overwrites the first.
  table.entries.insert_or_assign(id, std::pair(now - age, uuid));
}

bool holds(SwitchSidesTable& table, const std::string& id) {
  const std::lock_guard lock(table.mutex);
  return table.entries.contains(id);
}

TEST_F(ConnectionStateTest, PendingSwitchSidesCheck) {
  struct Case {
    const char* what;
    Clock::duration age;
    Uuid asked;
    bool result;
    bool stays;
  };
  // An entry counts as expired from exactly 10 s on. An expired entry is dropped even though the
  // answer is false, while a wrong token on a live entry answers false and leaves it in place.
  const Case cases[] = {
      {"same token, 9.9 s old", 9900ms, kToken, true, false},
      {"same token, 10 s old", 10s, kToken, false, false},
      {"same token, an hour old", 1h, kToken, false, false},
      {"other token, fresh", 0ms, kOtherToken, false, true},
      {"other token, 9.9 s old", 9900ms, kOtherToken, false, true},
      // At the boundary itself, on a clock that stands still.
      {"same token, exactly 10 s old", 10s, kToken, false, false},
      {"same token, 1 ns short of 10 s", 10s - 1ns, kToken, true, false},
  };
  // One reading serves both the stored stamp and the clock the code reads, so the age is exact.
  // With a running clock the case 1 ns short of 10 s could not be told from 10 s.
  const Clock::time_point now = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::set_switch_sides_clock([now] { return now; });
    put(PENDING_SWITCH_SIDES_UUID(), "123456789", c.age, kToken, now);
    EXPECT_EQ(remove_pending_switch_sides_uuid("123456789", c.asked), c.result);
    EXPECT_EQ(holds(PENDING_SWITCH_SIDES_UUID(), "123456789"), c.stays);
    // Some cases leave their entry behind; the reset empties the tables before the next case.
    zul_common::process_state::reset_all();
  }
}

TEST_F(ConnectionStateTest, PendingCheckDropsStaleEntriesOfOtherIdsAndKeepsFreshOnes) {
  // The clock is left running here: an entry stored as 10 s old can only get older, and the one of
  // 1 s has nine seconds to spare.
  put(PENDING_SWITCH_SIDES_UUID(), "stale", 10s, kToken);
  put(PENDING_SWITCH_SIDES_UUID(), "fresh", 1s, kToken);
  // Asking for an id without an entry still sweeps the whole table.
  EXPECT_FALSE(remove_pending_switch_sides_uuid("absent", kToken));
  EXPECT_FALSE(holds(PENDING_SWITCH_SIDES_UUID(), "stale"));
  EXPECT_TRUE(holds(PENDING_SWITCH_SIDES_UUID(), "fresh"));
  // A wrong token does not use the entry up, so the right one still succeeds afterwards. That
  // success removes the entry, and the same question then fails.
  EXPECT_FALSE(remove_pending_switch_sides_uuid("fresh", kOtherToken));
  EXPECT_TRUE(remove_pending_switch_sides_uuid("fresh", kToken));
  EXPECT_FALSE(remove_pending_switch_sides_uuid("fresh", kToken));
}

TEST_F(ConnectionStateTest, HandedOutTokensAreNotPendingOnes) {
  insert_switch_sides_uuid("123456789", kToken);
  EXPECT_TRUE(holds(SWITCH_SIDES_UUID(), "123456789"));
  EXPECT_FALSE(remove_pending_switch_sides_uuid("123456789", kToken));
  EXPECT_TRUE(holds(SWITCH_SIDES_UUID(), "123456789"));

  // The same id now sits in both tables with different tokens. Inserting into one must not touch
  // the other, and taking the pending one must leave the handed-out one.
  put(PENDING_SWITCH_SIDES_UUID(), "987654321", 0ms, kOtherToken);
  insert_switch_sides_uuid("987654321", kToken);
  EXPECT_TRUE(remove_pending_switch_sides_uuid("987654321", kOtherToken));
  EXPECT_TRUE(holds(SWITCH_SIDES_UUID(), "987654321"));
}

TEST_F(ConnectionStateTest, InsertReplacesTheIdsEntryAndDropsStaleOnes) {
  put(SWITCH_SIDES_UUID(), "stale", 10s, kToken);
  put(SWITCH_SIDES_UUID(), "young", 9900ms, kToken);
  // This entry is both expired and under the other token, so the insert has to renew the time as
  // well as the token.
  put(SWITCH_SIDES_UUID(), "again", 1h, kOtherToken);
  const Clock::time_point before = Clock::now();
  insert_switch_sides_uuid("again", kToken);

  // Taken after the insert has returned and held to the end of the test, because `entries` refers
  // straight into the table.
  const std::lock_guard lock(SWITCH_SIDES_UUID().mutex);
  const auto& entries = SWITCH_SIDES_UUID().entries;
  EXPECT_FALSE(entries.contains("stale"));
  EXPECT_TRUE(entries.contains("young"));
  ASSERT_TRUE(entries.contains("again"));
  EXPECT_GE(entries.at("again").first, before);
  EXPECT_EQ(entries.at("again").second, kToken);
  // What remains is "young" and "again": the stale entry is gone and the repeated id was not added
  // twice.
  EXPECT_EQ(entries.size(), 2u);
}

// The remote-modify state is bits 22 and 23 of an entry's word.
constexpr uint32_t remote_modify(uint32_t state) {
  // State 1 gives 0x00400000, state 2 gives 0x00800000 and state 3 gives 0x00c00000.
  return state << 22;
}

TEST_F(ConnectionStateTest, RemoteModifyState) {
  struct Case {
    std::vector<uint32_t> words;
    std::optional<bool> state;
  };
  // State 2 means true and state 1 means false, and a false wins over a true in either order.
  // States 0 and 3 express nothing, so a table with just those gives no value. The mask 0xff3fffff
  // sets each bit except 22 and 23.
  const Case cases[] = {
      {{}, std::nullopt},
      {{remote_modify(2), remote_modify(1)}, false},
      {{remote_modify(1), remote_modify(2)}, false},
      {{remote_modify(0), remote_modify(2)}, true},
      {{remote_modify(3), remote_modify(0)}, std::nullopt},
      // Other permission states share the word and do not count.
      {{remote_modify(2) | 0xff3fffffu}, true},
      {{0xff3fffffu}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    {
      ControlPermissionsArray& table = CONTROL_PERMISSIONS_ARRAY();
      // The inner block releases the lock before get_control_permission_state is called.
      const std::lock_guard lock(table.mutex);
      table.entries.clear();
      for (uint32_t word : c.words) table.entries.push_back({word});
    }
    EXPECT_EQ(get_control_permission_state(), c.state);
  }
}

TEST_F(ConnectionStateTest, VideoConnectionsAreThoseOfKindZero) {
  EXPECT_EQ(video_conn_count(), 0u);
  {
    const std::lock_guard lock(AUTHED_CONNS().mutex);
    // The kinds are 0, 1, 0 and 2, so two of the four connections count as video.
    AUTHED_CONNS().conns = {{0}, {1}, {0}, {2}};
  }
  EXPECT_EQ(video_conn_count(), 2u);
}

TEST_F(ConnectionStateTest, ControlledPeersAreReplacedWhole) {
  EXPECT_TRUE(zuls_http::sync::controlled_peers().empty());
  zuls_http::sync::set_controlled_peers({"111", "222"});
  zuls_http::sync::set_controlled_peers({"333"});
  EXPECT_EQ(zuls_http::sync::controlled_peers(), std::vector<std::string>{"333"});
  zuls_http::sync::set_controlled_peers({});
  EXPECT_TRUE(zuls_http::sync::controlled_peers().empty());
}

// Each case starts as a fresh process would: whatever the last one left is gone.
TEST_F(ConnectionStateTest, ResetGivesTheInitialContents) {
  // Each piece of state is first moved away from its initial value, since otherwise the checks
  // after the reset would pass without it doing anything.
  insert_switch_sides_uuid("1", kToken);
  put(PENDING_SWITCH_SIDES_UUID(), "2", 0ms, kToken);
  AUTHED_CONNS().conns.push_back({0});
  CONTROL_PERMISSIONS_ARRAY().entries.push_back({remote_modify(2)});
  CLICK_TIME = 5;
  MOUSE_MOVE_TIME = 6;
  zuls_http::sync::set_controlled_peers({"3"});
  zuls_http::sync::set_pro(true);

  zul_common::process_state::reset_all();

  EXPECT_FALSE(holds(SWITCH_SIDES_UUID(), "1"));
  EXPECT_FALSE(holds(PENDING_SWITCH_SIDES_UUID(), "2"));
  EXPECT_EQ(video_conn_count(), 0u);
  EXPECT_EQ(get_control_permission_state(), std::nullopt);
  EXPECT_EQ(CLICK_TIME, 0);
  EXPECT_EQ(MOUSE_MOVE_TIME, 0);
  EXPECT_TRUE(zuls_http::sync::controlled_peers().empty());
  EXPECT_FALSE(zuls_http::sync::is_pro());
}

}  // namespace
}  // namespace libkorvel::server::connection
