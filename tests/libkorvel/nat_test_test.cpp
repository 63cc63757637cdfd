/*
 * Tests the NAT type detection, which asks two adjacent server ports which client port they see
 * and compares the answers. A scripted server pair on loopback plays the rendezvous server and
 * records who connected. Some tests call the single run directly and look at its result; others
 * start the background loop, wait for its threads, and then read the stored type, the log and the
 * recorded connections. Type 0 stands for undetermined, 1 for equal ports and 2 for differing
 * ports or a connection that is not direct.
 */
#include "src/common/nat_test.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/network_state.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/protos/rendezvous/rendezvous.h"
#include "libs/zul_common/src/tcp.h"
#include "src/common/ipv6_probe.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"

namespace libkorvel::common {
namespace {

namespace asio = boost::asio;
namespace rv = zul_common::rendezvous;
using asio::ip::tcp;
using zul_common::config::Config;
using zul_common::log::Level;

// Scripts for the server's answer. Some modes change what is sent in answer to both ports;
// DifferentPorts and PortZero change the answer of the lower port alone.
enum class NatMode {
  SamePort,
  DifferentPorts,
  KeyExchangeFirst,
  TwoKeyExchanges,
  Closes,
  PortZero,
  ConfigUpdate,
};

// A rendezvous server of ours on two adjacent loopback ports, answering test requests as its
// mode says. Server 1 is the upper port, server 2 the one below it.
class RendezvousPair {
 public:
  explicit RendezvousPair(NatMode mode, std::chrono::milliseconds delay = {})
      : mode_(mode), delay_(delay), lower_(ctx_), upper_(ctx_) {
    // The kernel picks a free lower port and the upper one must be its direct neighbour, for
    // example 40000 and 40001. If the neighbour is taken, the search starts again with a new lower
    // port, up to 50 times.
    for (int attempt = 0; attempt < 50; ++attempt) {
      boost::system::error_code ec;
      lower_ = tcp::acceptor(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const uint16_t port = lower_.local_endpoint().port();
      // A fresh acceptor for each attempt: after a failed bind the old one is still open, and
      // opening it again would throw.
      upper_ = tcp::acceptor(ctx_);
      upper_.open(tcp::v4());
      upper_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port + 1), ec);
      if (!ec) {
        upper_.listen();
        break;
      }
    }
    // Both accept loops are queued before the thread starts, because `run` returns at once when
    // the context has no work.
    accept(lower_);
    accept(upper_);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~RendezvousPair() {
    // The accept loops never end by themselves, so the context has to be stopped before the join
    // can return.
    asio::post(ctx_, [this] { ctx_.stop(); });
    thread_.join();
  }
  std::string server() const { return fmt::format("127.0.0.1:{}", upper_.local_endpoint().port()); }
  uint16_t upper_port() const { return upper_.local_endpoint().port(); }
  uint16_t lower_port() const { return lower_.local_endpoint().port(); }
  // (port connected to, client address and port), in order of arrival.
  std::vector<std::pair<uint16_t, tcp::endpoint>> peers() {
    // The server thread appends to this list while tests read it, hence the lock and the returned
    // copy.
    std::lock_guard lock(mutex_);
    return peers_;
  }

 private:
  void accept(tcp::acceptor& acceptor) {
    asio::co_spawn(
        ctx_,
        [this, &acceptor]() -> asio::awaitable<void> {
          while (true) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            // Every connection gets its own coroutine. The acceptor is then free for the next
            // client while an earlier connection is being delayed or held open.
            asio::co_spawn(ctx_, serve(std::move(socket), acceptor.local_endpoint().port()),
                           asio::detached);
          }
        },
        asio::detached);
  }

  asio::awaitable<void> serve(tcp::socket socket, uint16_t port) {
    // Read before the socket is moved into the stream, after which it could no longer be asked.
    const tcp::endpoint remote = socket.remote_endpoint();
    {
      // Recorded before anything is read or answered, so connections that end without a response
      // count too.
      std::lock_guard lock(mutex_);
      peers_.emplace_back(port, remote);
    }
    zul_common::tcp::FramedStream stream(zul_common::tcp::box_stream(std::move(socket)), remote);
    auto frame = co_await stream.next();
    // Covers both a read error and a stream that ended without a frame.
    if (!frame || !*frame) co_return;
    auto request = rv::decode(**frame);
    if (!request || !request->holds<rv::TestNatRequest>()) co_return;
    if (delay_.count() > 0) {
      asio::steady_timer timer(ctx_, delay_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Tells the two servers apart by the port that was connected to, not by the order of arrival.
    const bool first = port == upper_port();
    rv::TestNatResponse response;
    response.port = 40001;
    // With DifferentPorts the client hears 40001 from the upper and 40002 from the lower port,
    // which makes type 2. SamePort leaves 40001 in both answers, which makes type 1.
    switch (mode_) {
      case NatMode::Closes:
        co_return;
      case NatMode::DifferentPorts:
        response.port = first ? 40001 : 40002;
        break;
      case NatMode::KeyExchangeFirst:
        co_await send(stream, rv::RendezvousMessage::of(rv::KeyExchangeMessage{}));
        break;
      // The client passes over one key exchange before the answer but gives up at a second one, so
      // the response sent after these is of no use to it.
      case NatMode::TwoKeyExchanges:
        co_await send(stream, rv::RendezvousMessage::of(rv::KeyExchangeMessage{}));
        co_await send(stream, rv::RendezvousMessage::of(rv::KeyExchangeMessage{}));
        break;
      case NatMode::PortZero:
        response.port = first ? 40001 : 0;
        break;
      case NatMode::ConfigUpdate:
        response.config_update =
            rv::ConfigUpdate{.serial = 7, .rendezvous_servers = {"a.example", "b.example"}};
        break;
      case NatMode::SamePort:
        break;
    }
    co_await send(stream, rv::RendezvousMessage::of(std::move(response)));
    // Hold the connection until the client closes it.
    co_await stream.next();
  }

  static asio::awaitable<void> send(zul_common::tcp::FramedStream& stream,
                                    const rv::RendezvousMessage& message) {
    // A message that cannot be encoded is dropped, and the client then sees no answer.
    auto bytes = rv::encode(message);
    if (bytes) co_await stream.send_bytes(*bytes);
  }

  NatMode mode_;
  std::chrono::milliseconds delay_;
  // Declared before the acceptors, which are built on it and must be destroyed first. The thread
  // comes last, so what it uses already exists when it starts.
  asio::io_context ctx_;
  tcp::acceptor lower_;
  tcp::acceptor upper_;
  std::mutex mutex_;
  std::vector<std::pair<uint16_t, tcp::endpoint>> peers_;
  std::thread thread_;
};

class NatTest : public test_support::FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    // The IPv6 probe that starts beside every test stays on loopback.
    testing::set_stun_servers({"[::1]:1", "[::1]:1", "[::1]:1"});
  }
  void TearDown() override {
    // The background threads call the sleep hook and read the STUN list, so they must have ended
    // before either is reset.
    test_support::finish_detached_work("the NAT-test and IPv6 probe threads");
    testing::set_nat_sleep({});
    testing::set_stun_servers({});
    FreshProcessTest::TearDown();
  }
  // Names the upper port as the server; the client finds the lower one itself by subtracting one.
  void use(const RendezvousPair& pair) {
    zul_common::config::EXE_RENDEZVOUS_SERVER().write()->assign(pair.server());
  }
};

TEST_F(NatTest, ServerBehavioursAndStoredResults) {
  struct Case {
    NatMode mode;
    bool determined;
    int32_t type;
    size_t connections;
  };
  // The connection count shows how far a run got. Without a usable first answer there is no second
  // connection, as with Closes; PortZero fails on the second answer and so reaches 2. ConfigUpdate
  // stands last because the options it stores are checked after the loop.
  const std::vector<Case> cases = {
      {NatMode::SamePort, true, 1, 2},         {NatMode::DifferentPorts, true, 2, 2},
      {NatMode::KeyExchangeFirst, true, 1, 2}, {NatMode::TwoKeyExchanges, false, 0, 1},
      {NatMode::Closes, false, 0, 1},          {NatMode::PortZero, false, 0, 2},
      {NatMode::ConfigUpdate, true, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // Clears the type left by the previous case, which an undetermined run would not overwrite.
    Config::set_nat_type(0);
    RendezvousPair pair(c.mode);
    use(pair);
    auto result = test_nat_type_();
    // An undetermined type is not an error: the call succeeds and holds false.
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(*result, c.determined);
    EXPECT_EQ(Config::get_nat_type(), c.type);
    EXPECT_EQ(pair.peers().size(), c.connections);
    EXPECT_EQ(Config::get_option("local-ip-addr"), "127.0.0.1");
  }
  EXPECT_EQ(Config::get_option("rendezvous-servers"), "a.example,b.example");
  EXPECT_EQ(Config::get_serial(), 7);
}

TEST_F(NatTest, SecondConnectionGoesOnePortDownFromTheFirstLocalAddressAndLogs) {
  RendezvousPair pair(NatMode::SamePort);
  use(pair);
  test_support::LogCapture log;
  ASSERT_TRUE(test_nat_type_().ok());
  auto peers = pair.peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].first, pair.upper_port());
  EXPECT_EQ(peers[1].first, pair.lower_port());
  // The second connection leaves from the same local address and port as the first. Only then does
  // a difference between the reported ports say something about the NAT.
  EXPECT_EQ(peers[0].second, peers[1].second);
  auto messages = log.messages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_TRUE(log.contains(Level::Info, "Testing nat ..."));
  EXPECT_TRUE(log.contains(
      Level::Debug,
      fmt::format("Got nat response from 127.0.0.1:{}: port=40001", pair.upper_port())));
  EXPECT_TRUE(log.contains(
      Level::Debug,
      fmt::format("Got nat response from 127.0.0.1:{}: port=40001", pair.lower_port())));
  bool tested = false;
  for (const auto& m : log.messages(Level::Info)) {
    // Compares the beginning alone, because the line goes on with the elapsed time.
    if (m.rfind("Tested nat type: ASYMMETRIC in ", 0) == 0) tested = true;
  }
  EXPECT_TRUE(tested);
}

TEST_F(NatTest, ProxyStoresSymmetricWithoutConnectingAndTheFlagIsCleared) {
  RendezvousPair pair(NatMode::SamePort);
  use(pair);
  Config::set_socks(
      zul_common::config::Socks5Server{.proxy = "127.0.0.1:1", .username = "", .password = ""});
  // With a proxy set, type 2 is stored without asking the server, which is why no peer is recorded
  // although one is listening.
  test_nat_type();
  test_support::finish_detached_work("the NAT-test and IPv6 probe threads");
  EXPECT_EQ(Config::get_nat_type(), 2);
  EXPECT_TRUE(pair.peers().empty());
  EXPECT_TRUE(public_ipv6_addr().last_start.has_value());  // the IPv6 probe started too

  // The run above ended; a new start runs a real test.
  Config::set_socks(std::nullopt);
  Config::set_nat_type(0);
  test_nat_type();
  test_support::finish_detached_work("the NAT-test and IPv6 probe threads");
  EXPECT_EQ(Config::get_nat_type(), 1);
}

TEST_F(NatTest, BackOffPausesInOrder) {
  // Nothing listens one port below a closed port: every run fails at once.
  Config::set_option("allow-websocket", "");
  zul_common::config::EXE_RENDEZVOUS_SERVER().write()->assign("127.0.0.1:2");
  std::vector<int64_t> pauses;
  // Stands in for the real sleep, which would take 1102 seconds for these ten pauses. The list is
  // read after the wait below, when the loop no longer writes to it.
  testing::set_nat_sleep([&pauses](std::chrono::seconds d) {
    pauses.push_back(d.count());
    if (pauses.size() == 10) Config::set_nat_type(1);  // a type from elsewhere ends the loop
  });
  test_support::LogCapture log;
  test_nat_type();
  test_support::finish_detached_work("the NAT-test and IPv6 probe threads");
  // Each pause is twice the last plus one, with a ceiling of 300: after 255 would come 511, which
  // is cut to 300.
  EXPECT_EQ(pauses, (std::vector<int64_t>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300}));
  // Ten pauses but eleven runs: the type set during the tenth pause is noticed after the next run
  // has failed too, and that ends the loop.
  EXPECT_EQ(log.count("Testing nat ..."), 11u);
  size_t failures = 0;
  for (const auto& m : log.messages(Level::Error)) failures += m.rfind("test nat: ", 0) == 0;
  EXPECT_EQ(failures, 11u);
}

TEST_F(NatTest, DirectRuleCheckedBeforeEveryRun) {
  zul_common::config::EXE_RENDEZVOUS_SERVER().write()->assign("127.0.0.1:2");
  // The first run fails and the pause after it switches the option on. The loop then stores type 2
  // instead of testing again, so the start message appears once.
  testing::set_nat_sleep([](std::chrono::seconds) { Config::set_option("allow-websocket", "Y"); });
  test_support::LogCapture log;
  test_nat_type();
  test_support::finish_detached_work("the NAT-test and IPv6 probe threads");
  EXPECT_EQ(log.count("Testing nat ..."), 1u);
  EXPECT_EQ(Config::get_nat_type(), 2);
}

TEST_F(NatTest, GuardStartsATestOnlyWhenDirectnessFlips) {
  // The guard compares directness at its construction and its destruction, so the option must
  // change inside the guard's scope for a test to start.
  RendezvousPair pair(NatMode::SamePort);
  use(pair);
  { CheckTestNatType guard; }
  test_support::finish_detached_work("the NAT-test and IPv6 probe threads");
  EXPECT_TRUE(pair.peers().empty());
  EXPECT_EQ(Config::get_nat_type(), 0);

  {
    CheckTestNatType guard;
    Config::set_option("allow-websocket", "Y");
  }
  test_support::finish_detached_work("the NAT-test and IPv6 probe threads");
  EXPECT_EQ(Config::get_nat_type(), 2);
  EXPECT_TRUE(pair.peers().empty());

  // Reset so that the 1 expected below can only come from the test started by switching the option
  // off again.
  Config::set_nat_type(0);
  {
    CheckTestNatType guard;
    Config::set_option("allow-websocket", "");
  }
  test_support::finish_detached_work("the NAT-test and IPv6 probe threads");
  EXPECT_EQ(Config::get_nat_type(), 1);
  EXPECT_EQ(pair.peers().size(), 2u);
}

TEST_F(NatTest, DoubleStartRunsOneLoop) {
  // Each answer is held back by 200 ms, so the first loop is still busy when the second start
  // comes. Two loops would have made four connections and two start messages.
  RendezvousPair pair(NatMode::SamePort, std::chrono::milliseconds(200));
  use(pair);
  test_support::LogCapture log;
  test_nat_type();
  test_nat_type();
  test_support::finish_detached_work("the NAT-test and IPv6 probe threads");
  EXPECT_EQ(log.count("Testing nat ..."), 1u);
  EXPECT_EQ(pair.peers().size(), 2u);
}

TEST(NatDuration, Text) {
  using std::chrono::nanoseconds;
  // The unit is the largest one in which the value is at least 1, and trailing zeros of the
  // fraction are dropped: 3250 ns becomes 3.25µs, while 1'000'000'001 ns keeps all nine decimals.
  EXPECT_EQ(duration_text(nanoseconds(1'500'000'000)), "1.5s");
  EXPECT_EQ(duration_text(nanoseconds(2'000'000'000)), "2s");
  EXPECT_EQ(duration_text(nanoseconds(1'000'000'001)), "1.000000001s");
  EXPECT_EQ(duration_text(nanoseconds(12'500'000)), "12.5ms");
  EXPECT_EQ(duration_text(nanoseconds(3'000)), "3µs");
  EXPECT_EQ(duration_text(nanoseconds(3'250)), "3.25µs");
  EXPECT_EQ(duration_text(nanoseconds(7)), "7ns");
}

}  // namespace
}  // namespace libkorvel::common
