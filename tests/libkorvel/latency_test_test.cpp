#include "src/common/latency_test.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// GCC 12 sees uninitialised members inside <regex> under the sanitizers where there are none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/network_state.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/tcp.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/watchdog.h"
#include "tests/zul_common/proxy/peers.h"

namespace libkorvel::common {
namespace {

namespace asio = boost::asio;
using zul_common::config::Config;
using zul_common::tcp::SocketAddr;

TEST(CheckPort, Table) {
  // Port 21116 is appended where the text has none. A bare IPv6 address gets brackets first,
  // because a port straight after "2001:db8::1" would read as one more group.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"rs.example.net", "rs.example.net:21116"},
      {"rs.example.net:8000", "rs.example.net:8000"},
      {"10.0.0.1", "10.0.0.1:21116"},
      {"2001:db8::1", "[2001:db8::1]:21116"},
      {"[2001:db8::1]:8000", "[2001:db8::1]:8000"},
      // Addresses by the system's parser, also those that start or end with "::".
      {"::1", "[::1]:21116"},
      {"fe80::", "[fe80::]:21116"},
      // Not an address: "host:port" text is never put in brackets.
      {"cafe:8080", "cafe:8080"},
      {"[2001:db8::1]", "[2001:db8::1]"},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(check_port(host, 21116), expected) << host;
}

// Puts back the process-wide server list and resolver after each test, and owns the listener that
// the fake name leads to.
class LatencyTest : public test_support::FreshProcessTest {
 protected:
  void TearDown() override {
    // The wait comes first: the resolver captures `this`, so a thread still looking up a name must
    // end before the resolver and the fixture go away.
    test_support::finish_detached_work("the latency-test threads");
    testing::set_rendezvous_servers({});
    zul_common::tcp::testing::set_resolver({});
    FreshProcessTest::TearDown();
  }

  // "delayed.test" resolves, after `delay`, to a loopback listener; every lookup is counted.
  void serve_delayed(std::chrono::milliseconds delay) {
    listener_ = proxy_test::listen_socket(proxy_test::kV4, &port_);
    zul_common::tcp::testing::set_resolver(
        [this, delay](std::string_view host,
                      uint16_t port) -> zul_common::Result<std::vector<SocketAddr>> {
          if (host != "delayed.test") return zul_common::Error::msg("no such host");
          ++lookups_;
          // The port asked for is recorded but not used in the answer, which carries the
          // listener's own port. The test can so check the default of 21116 without having to bind
          // it.
          asked_port_ = port;
          std::this_thread::sleep_for(delay);
          return std::vector<SocketAddr>{{asio::ip::make_address("127.0.0.1"), port_}};
        });
  }
  ~LatencyTest() override {
    if (listener_ >= 0) ::close(listener_);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> lookups_{0};
  std::atomic<int> asked_port_{0};
};

TEST_F(LatencyTest, OneServerMeasuresNothing) {
  serve_delayed(std::chrono::milliseconds(0));
  // An entry from before the call. It is still there afterwards only if a run with a single server
  // leaves the latency table alone.
  Config::update_latency("earlier", 5);
  testing::set_rendezvous_servers({"delayed.test"});
  asio::io_context ctx(1);
  test_support::run(ctx, test_rendezvous_server_());
  EXPECT_EQ(lookups_, 0);
  EXPECT_EQ(zul_common::config::ONLINE().get().count("earlier"), 1u);
}

TEST_F(LatencyTest, DelayedServerMeasuredRefusedOneIsMinusOneThenTableEmptied) {
  serve_delayed(std::chrono::milliseconds(60));
  test_support::RefusedPort closed = proxy_test::refused_port(proxy_test::kV4);
  const std::string refused = closed.target();
  testing::set_rendezvous_servers({"delayed.test", refused});
  test_support::LogCapture log;
  test_rendezvous_server();
  test_support::finish_detached_work("the latency-test threads");

  EXPECT_EQ(asked_port_, 21116);
  EXPECT_TRUE(zul_common::config::ONLINE().get().empty());
  EXPECT_EQ(zul_common::config::CONFIG2().read()->rendezvous_server, "delayed.test");
  // The store logs its table when the fastest server changes.
  std::smatch m;
  std::string table;
  for (const auto& line : log.messages()) {
    if (line.find("\"delayed.test\"") != std::string::npos) table = line;
  }
  const std::regex form(fmt::format("\\{{\"{}\": (-?\\d+), \"delayed.test\": (-?\\d+)\\}}",
                                    std::regex_replace(refused, std::regex("\\."), "\\.")));
  ASSERT_TRUE(std::regex_match(table, m, form)) << table;
  EXPECT_EQ(std::stoll(m[1]), -1);
  const int64_t latency = std::stoll(m[2]);
  EXPECT_GE(latency, 60000);
  EXPECT_LT(latency, 1000000);
}

TEST_F(LatencyTest, SecondStartWhileOneRunsIsSkipped) {
  serve_delayed(std::chrono::milliseconds(200));
  // Two servers are needed, since a single one would not be looked up at all. The 200 ms delay
  // keeps the first run busy while the second start arrives.
  testing::set_rendezvous_servers({"delayed.test", "127.0.0.1:1"});
  test_rendezvous_server();
  test_rendezvous_server();
  test_support::finish_detached_work("the latency-test threads");
  EXPECT_EQ(lookups_, 1);
  // The flag is cleared when a test ends, so the next start runs.
  test_rendezvous_server();
  test_support::finish_detached_work("the latency-test threads");
  EXPECT_EQ(lookups_, 2);
}

}  // namespace
}  // namespace libkorvel::common
