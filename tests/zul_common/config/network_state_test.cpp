// Rendezvous servers, the latency table with the fastest server it remembers, the NAT type
// and the serial, against real files.
#include "libs/zul_common/src/config/network_state.h"

#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "tests/support/log_capture.h"
#include "tests/zul_common/config/store_fixture.h"

namespace {

using zul_common::config::Config;
using zul_common::config::Config2;
using zul_common::config::EXE_RENDEZVOUS_SERVER;
using zul_common::config::get_online_state;
using zul_common::config::PROD_RENDEZVOUS_SERVER;
using zul_common::log::Level;

class NetworkStateTest : public config_test::StoreTest {
 protected:
  // Reads the record in memory; the tests load the file separately where the stored value matters.
  static std::string remembered() { return Config2::get().rendezvous_server; }
};

// The first non-empty text wins: EXE, then PROD, then the built-in server. The single server gets
// port 21116 when it has none, while the list keeps the text as given. A bare IPv6 address such as
// fd00::1 is left without a port, since its colons already look like one.
TEST_F(NetworkStateTest, ServerTextsAndTheDefaultPort) {
  // Taken from the macro, so the expectations follow whichever server the build names.
  const std::string builtin = ZUL_RENDEZVOUS_SERVER;
  struct Case {
    std::string exe, prod, server;
    std::vector<std::string> servers;
  } cases[] = {
      {"", "", builtin + ":21116", {builtin}},
      {"", "prod.example", "prod.example:21116", {"prod.example"}},
      {"exe.example", "prod.example", "exe.example:21116", {"exe.example"}},
      {"exe.example:4000", "", "exe.example:4000", {"exe.example:4000"}},
      {"fd00::1", "", "fd00::1", {"fd00::1"}},
      {"", "[fd00::1]:7", "[fd00::1]:7", {"[fd00::1]:7"}},
  };
  for (const Case& c : cases) {
    *EXE_RENDEZVOUS_SERVER().write() = c.exe;
    *PROD_RENDEZVOUS_SERVER().write() = c.prod;
    EXPECT_EQ(Config::get_rendezvous_server(), c.server) << c.exe << "|" << c.prod;
    EXPECT_EQ(Config::get_rendezvous_servers(), c.servers) << c.exe << "|" << c.prod;
  }
  // A remembered server is not a source for this lookup: with both texts empty the built-in one is
  // returned, although the record names another.
  Config2 c;
  c.rendezvous_server = "remembered.example";
  Config2::set(c);
  *EXE_RENDEZVOUS_SERVER().write() = "";
  *PROD_RENDEZVOUS_SERVER().write() = "";
  EXPECT_EQ(Config::get_rendezvous_server(), builtin + ":21116");
}

// The steps build on one another. B at 200 beats A at 300, C at -1 was not reached and cannot win,
// A at 200 only ties, and A at 100 finally wins.
TEST_F(NetworkStateTest, TheFastestReachedServerIsRemembered) {
  struct Step {
    std::string host;
    int64_t latency;
    std::string remembered;
    size_t stores;
  } steps[] = {
      {"A", 300, "A", 1}, {"B", 200, "B", 2},
      {"C", -1, "B", 2},  {"A", 200, "B", 2},  // a tie keeps the remembered server
      {"A", 100, "A", 3},
  };
  for (const Step& s : steps) {
    Config::update_latency(s.host, s.latency);
    EXPECT_EQ(remembered(), s.remembered) << s.host << " " << s.latency;
    // The file is stored when the choice changes, not on each report: five reports lead to three
    // stores.
    EXPECT_EQ(stores("2"), s.stores) << s.host << " " << s.latency;
    EXPECT_EQ(Config::load_<Config2>("2").rendezvous_server, s.remembered);
  }
}

// The second report leaves B the fastest and so logs nothing. The third replaces A's 300 with 100
// rather than adding a row, and the table is printed in key order.
TEST_F(NetworkStateTest, AChangeLogsTheServerAndTheTable) {
  test_support::LogCapture logs;
  Config::update_latency("B", 200);
  Config::update_latency("A", 300);
  Config::update_latency("A", 100);
  EXPECT_EQ(logs.messages(Level::Debug),
            (std::vector<std::string>{"Update rendezvous_server in config to B", R"({"B": 200})",
                                      "Update rendezvous_server in config to A",
                                      R"({"A": 100, "B": 200})"}));
}

// Latencies of 0 and below do not count as reached. Even a failure of the remembered server itself
// does not clear it, so the last good choice outlives a spell without network.
TEST_F(NetworkStateTest, NoReachedServerKeepsTheChoice) {
  Config2 c;
  c.rendezvous_server = "kept.example";
  Config2::set(c);
  // Taken after the setup, so a store made by Config2::set does not disturb the comparison.
  const size_t before = stores("2");
  for (auto [host, latency] : {std::pair{"A", -1}, {"B", 0}, {"kept.example", -1}}) {
    Config::update_latency(host, latency);
    EXPECT_EQ(remembered(), "kept.example");
  }
  EXPECT_EQ(stores("2"), before);
}

// The state is the worst latency, not that of the chosen server: with A at 300 and B at 200 it is
// 300, though B is the fastest. An empty table gives 0.
TEST_F(NetworkStateTest, OnlineStateIsTheLargestLatency) {
  EXPECT_EQ(get_online_state(), 0);
  Config::update_latency("A", 300);
  Config::update_latency("B", 200);
  EXPECT_EQ(get_online_state(), 300);
  Config::reset_online();
  EXPECT_EQ(get_online_state(), 0);
  // The table is new after a reset: only what was reported since counts.
  Config::update_latency("B", 250);
  EXPECT_EQ(get_online_state(), 250);
}

// The lower bound applies on reading. A stored -5 reads as 3 while the record still holds -5, and
// 4 passes unchanged.
TEST_F(NetworkStateTest, TheSerialReadsAtLeastThree) {
  for (auto [stored, read] : {std::pair{0, 3}, {1, 3}, {2, 3}, {3, 3}, {-5, 3}, {4, 4}}) {
    Config::set_serial(stored);
    EXPECT_EQ(Config::get_serial(), read) << stored;
    EXPECT_EQ(Config2::get().serial, stored);
  }
}

// A new record holds 0 for both values, so setting 0 is no change and stores nothing. The values 2
// and 9 then cost one store each, and repeating them costs none.
TEST_F(NetworkStateTest, UnchangedNatTypeOrSerialWritesNothing) {
  Config::set_nat_type(0);
  Config::set_serial(0);
  EXPECT_EQ(stores("2"), 0u);
  Config::set_nat_type(2);
  Config::set_serial(9);
  EXPECT_EQ(stores("2"), 2u);
  Config::set_nat_type(2);
  Config::set_serial(9);
  EXPECT_EQ(stores("2"), 2u);
  EXPECT_EQ(Config::get_nat_type(), 2);
  Config::set_nat_type(-7);  // kept as given
  EXPECT_EQ(Config::get_nat_type(), -7);
  // Each setter stores the whole record, so the later NAT type write must keep the serial 9
  // written before it.
  const Config2 disk = Config::load_<Config2>("2");
  EXPECT_EQ(disk.nat_type, -7);
  EXPECT_EQ(disk.serial, 9);
}

}  // namespace
