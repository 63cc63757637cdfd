/*
 * Tests the STUN message code, the rule for public IPv6 addresses and the probe that asks several
 * STUN servers at once and stores the address from the first usable answer. The message tests work
 * on byte vectors alone; the others talk over ::1 to a FakeStun thread with scripted behaviour or
 * to a real coturn. Timeouts, server list, clock and name resolver are replaced through the
 * testing hooks, and the fixture puts them back after detached probe threads have ended. A test
 * drives the probe on its own io_context while the fake servers answer from their threads, so the
 * counters and flags they share are atomic.
 */
#include "src/common/ipv6_probe.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/tcp.h"
#include "src/common/stun.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/watchdog.h"
#include "tests/zul_common/proxy/peers.h"

namespace libkorvel::common {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using zul_common::log::Level;

// The bytes all differ, so a shifted or reordered id cannot compare equal by chance.
const stun::TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Appends the high byte first, as network byte order requires: 0x0118 becomes 01 18.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// A Binding answer carrying one address attribute, optionally XOR-ed.
std::vector<uint8_t> answer(const stun::TransactionId& id, uint32_t cookie, const udp::endpoint& ep,
                            uint16_t type = stun::kBindingSuccess, bool xored = true) {
  std::vector<uint8_t> body;
  // The cookie in network order followed by the 12 id bytes gives 16 bytes. They mask the address
  // and also serve unchanged as bytes 4 to 19 of the header below.
  std::vector<uint8_t> mask = {static_cast<uint8_t>(cookie >> 24),
                               static_cast<uint8_t>(cookie >> 16),
                               static_cast<uint8_t>(cookie >> 8), static_cast<uint8_t>(cookie)};
  mask.insert(mask.end(), id.begin(), id.end());
  std::vector<uint8_t> addr;
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    addr.assign(b.begin(), b.end());
  } else {
    auto b = ep.address().to_v6().to_bytes();
    addr.assign(b.begin(), b.end());
  }
  // An IPv4 address uses just the four cookie bytes of the mask, an IPv6 address the full 16. The
  // mask comes from the arguments, so an answer with a wrong cookie still decodes consistently and
  // only its header gives it away.
  if (xored) {
    for (size_t i = 0; i < addr.size(); ++i) addr[i] ^= mask[i];
  }
  put16(body, xored ? stun::kAttrXorMappedAddress : stun::kAttrMappedAddress);
  // The 4 covers the zero byte, the family byte and the port, so the length is 8 for IPv4 and 20
  // for IPv6.
  put16(body, static_cast<uint16_t>(4 + addr.size()));
  body.push_back(0);
  body.push_back(ep.address().is_v4() ? 1 : 2);
  // The port is masked with the upper half of the cookie: with 0x2112 in front, port 40001
  // (0x9C41) is sent as 0xBD53.
  put16(body, xored ? static_cast<uint16_t>(ep.port() ^ (cookie >> 16)) : ep.port());
  body.insert(body.end(), addr.begin(), addr.end());
  std::vector<uint8_t> out;
  put16(out, type);
  // The header's length field leaves out the 20 header bytes. One IPv6 attribute gives 4 + 20 =
  // 24, in a datagram of 44 bytes.
  put16(out, static_cast<uint16_t>(body.size()));
  out.insert(out.end(), mask.begin(), mask.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

udp::endpoint ep(const char* addr, uint16_t port) {
  return udp::endpoint(asio::ip::make_address(addr), port);
}

TEST(StunMessage, BindingRequestLayout) {
  auto request = stun::encode_binding_request(kId, kStunSoftware);
  ASSERT_EQ(kStunSoftware.size(), 20u);
  // Header, attribute header and name. The 20 bytes of the name are a multiple of four, so no
  // padding follows; a name of another length could change this sum.
  ASSERT_EQ(request.size(), 20u + 4 + 20);
  EXPECT_EQ(request[0], 0x00);
  EXPECT_EQ(request[1], 0x01);
  // Counts the attribute header and the name, 4 + 20, and not the message header.
  EXPECT_EQ((request[2] << 8) | request[3], 24);
  EXPECT_EQ(request[4], 0x21);
  EXPECT_EQ(request[7], 0x42);
  EXPECT_TRUE(std::equal(kId.begin(), kId.end(), request.begin() + 8));
  EXPECT_EQ((request[20] << 8) | request[21], stun::kAttrSoftware);
  EXPECT_EQ(std::string(request.begin() + 24, request.end()), kStunSoftware);
}

TEST(StunMessage, ParserTable) {
  const auto v6 = ep("2001:db8::7", 40001);
  const auto v4 = ep("192.0.2.9", 5000);
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    // An ignored datagram gives an empty optional, which lets a caller go on waiting for the real
    // answer. An error means that the datagram belongs to this transaction but yields no address.
    bool ignored;
    std::optional<udp::endpoint> address;  // none: an error
  };
  // Just the last byte differs, so a comparison that stopped short of the full id would accept it.
  stun::TransactionId other = kId;
  other[11] ^= 0xFF;
  std::vector<Case> cases = {
      {"xor v6", answer(kId, stun::kMagicCookie, v6), false, v6},
      {"xor v4", answer(kId, stun::kMagicCookie, v4), false, v4},
      {"plain mapped", answer(kId, stun::kMagicCookie, v6, stun::kBindingSuccess, false), false,
       v6},
      {"wrong cookie", answer(kId, 0x01020304, v6), true, std::nullopt},
      {"wrong transaction id", answer(other, stun::kMagicCookie, v6), true, std::nullopt},
      {"error response", answer(kId, stun::kMagicCookie, v6, stun::kBindingError), false,
       std::nullopt},
      {"request, not an answer", answer(kId, stun::kMagicCookie, v6, stun::kBindingRequest), true,
       std::nullopt},
      {"too short", {0x01, 0x01, 0, 0}, true, std::nullopt},
  };
  auto truncated = answer(kId, stun::kMagicCookie, v6);
  // The IPv6 answer shrinks from 44 to 40 bytes while its attribute still claims 20 bytes and has
  // 16 left. Cookie and id match, so this is an error and not a datagram to ignore.
  truncated.resize(truncated.size() - 4);
  cases.push_back({"truncated attribute", truncated, false, std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = stun::parse_binding_response(c.datagram, kId);
    if (c.ignored) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    if (c.address) {
      ASSERT_TRUE(parsed->ok()) << parsed->error().message();
      EXPECT_EQ(parsed->value(), *c.address);
    } else {
      EXPECT_FALSE(parsed->ok());
    }
  }
}

TEST(Ipv6Probe, LocalAddressRule) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"2001:db8::5", true}, {"3fff::1", true},  {"2000::", true},     {"fe80::1", false},
      {"fd00::1", false},    {"4000::1", false}, {"::1", false},       {"::", false},
      {"ff02::1", false},    {"1fff::1", false}, {"127.0.0.1", false}, {"8.8.8.8", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_public_ipv6(asio::ip::make_address(text)), expected) << text;
  }
}

// A UDP socket bound to ::1 with a port the system chose, and that port.
int bound_loopback_udp(uint16_t* port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The braces leave the port at 0, which asks bind for a free one; getsockname then reads back
  // the number. The caller owns the returned descriptor and has to close it.
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin6_port);
  return fd;
}

// Ipv4Answer and GoodLate wait 200 ms and 400 ms before they answer, both within the fixture's
// limit of 600 ms, so that the order of events in a race is known.
enum class Mode { Silent, WrongId, WrongCookie, Ipv4Answer, Good, GoodLate, Held };

// A UDP server on ::1 that answers Binding requests as its mode says.
class FakeStun {
 public:
  // A Held server answers, with address() and its own port, only once `gate` is open.
  explicit FakeStun(Mode mode, const std::atomic<bool>* gate = nullptr) : mode_(mode), gate_(gate) {
    // The socket is bound before the thread starts, so server() is valid once the constructor
    // returns, and a request sent before the first poll waits in the socket.
    fd_ = bound_loopback_udp(&port_);
    thread_ = std::thread([this] { run(); });
  }
  // The thread is stopped and joined before the socket is closed; otherwise it could poll a
  // descriptor that is closed or already reused.
  ~FakeStun() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string server() const { return fmt::format("[::1]:{}", port_); }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  bool answered() const { return answered_; }
  // 2001:db8:: followed by the port in hexadecimal: each server's answer differs.
  std::string address() const { return fmt::format("2001:db8::{:x}", port_); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long an idle server takes to notice stop_, and so how long
      // the destructor waits.
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[1500];
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Less than a full header has no transaction id to echo, so it is neither answered nor
      // counted.
      if (n < 20) continue;
      ++requests_;
      stun::TransactionId id;
      std::memcpy(id.data(), buf + 8, 12);
      std::vector<uint8_t> out;
      switch (mode_) {
        case Mode::Silent:
          // Continues the outer loop, so nothing is sent and answered_ stays false.
          continue;
        case Mode::WrongId:
          // The answer is well formed but belongs to a transaction the client never started.
          id[0] ^= 0xFF;
          out = answer(id, stun::kMagicCookie, ep("2001:db8::1", 1));
          break;
        case Mode::WrongCookie:
          out = answer(id, 0x01020304, ep("2001:db8::1", 1));
          break;
        case Mode::Ipv4Answer:
          // The delay makes this failure arrive after the immediate refusals of closed ports,
          // which the test of the last failure relies on.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          out = answer(id, stun::kMagicCookie, ep("192.0.2.1", 5));
          break;
        case Mode::Good:
          out = answer(id, stun::kMagicCookie, ep("2001:db8::99", 4242));
          break;
        // The wait also watches stop_, so the destructor can still join when a test fails before
        // it opens the gate.
        case Mode::Held:
          while (!*gate_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          out = answer(id, stun::kMagicCookie, ep(address().c_str(), port_));
          break;
        case Mode::GoodLate:
          // Late enough to lose against an immediate answer, yet early enough to arrive before the
          // transaction runs out.
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
          out = answer(id, stun::kMagicCookie, ep("2001:db8::77", 7777));
          break;
      }
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      // Set after sendto, so a test that reads true knows the answer has already been sent.
      answered_ = true;
    }
  }

  Mode mode_;
  // Not owned, and null except for Held, which dereferences it. The flag has to outlive the
  // server, so a test declares it first.
  const std::atomic<bool>* gate_;
  std::atomic<bool> answered_{false};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A ::1 UDP port with nothing behind it.
std::string closed_server() {
  // The port is released as soon as its number is known. With nothing listening, a datagram from a
  // connected socket comes back as connection refused instead of running into the timeout.
  uint16_t port = 0;
  ::close(bound_loopback_udp(&port));
  return fmt::format("[::1]:{}", port);
}

class Ipv6ProbeTest : public test_support::FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    // The retry interval is 100 ms and the overall limit 600 ms, so a silent server costs a test
    // little time.
    testing::set_stun_settings(
        stun::Settings{std::chrono::milliseconds(100), std::chrono::milliseconds(600)});
  }
  void TearDown() override {
    // Has to come first: a probe thread still running could otherwise pick up the settings that
    // are being put back below.
    test_support::finish_detached_work("the IPv6 probe threads");
    testing::set_stun_servers({});
    testing::set_ipv6_clock({});
    testing::set_stun_settings(std::nullopt);
    zul_common::tcp::testing::set_resolver({});
    FreshProcessTest::TearDown();
  }

  // test_ipv6 and its race, run to the end on a runtime of the test.
  bool probe() {
    asio::io_context ctx(1);
    bool started = false;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { started = co_await test_ipv6(); }, asio::detached);
    // Returns once no work is left in the context, so the lambda's reference to started does not
    // outlive this frame.
    ctx.run();
    // Says whether the probe was started, not whether it found an address: it is true even when no
    // server gives a usable answer.
    return started;
  }

  zul_common::Result<std::pair<std::string, udp::endpoint>> query(const std::string& server) {
    asio::io_context ctx(1);
    return test_support::run(ctx, stun_ipv6_test(server));
  }
};

// Starts coturn on ::1 and waits until it answers; skips the test when it is not installed.
class Coturn {
 public:
  explicit Coturn(const std::filesystem::path& dir)
      : port_(proxy_test::free_port(proxy_test::kV6)),
        program_({"/usr/bin/turnserver", "-n", "--stun-only", "--listening-ip=::1",
                  fmt::format("--listening-port={}", port_), "--no-cli", "--no-tls", "--no-dtls",
                  "--log-file=stdout", "--simple-log",
                  fmt::format("--pidfile={}", (dir / "turn.pid").string())},
                 dir / "turnserver.log") {}
  std::string server() const { return fmt::format("[::1]:{}", port_); }
  uint16_t port() const { return port_; }
  // True once a Binding request from a connected socket gets an answer (at most 5 s).
  bool ready() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      asio::io_context ctx(1);
      udp::socket socket(ctx, udp::endpoint(udp::v6(), 0));
      socket.connect(udp::endpoint(asio::ip::make_address("::1"), port_));
      auto mapped = test_support::run(
          ctx, stun::binding(socket, kStunSoftware,
                             {std::chrono::milliseconds(100), std::chrono::milliseconds(300)}));
      // Until coturn listens, a request can be refused at once, so the loop sleeps 50 ms between
      // tries instead of spinning.
      if (mapped) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  // Declared before program_, whose command line contains the port.
  uint16_t port_;
  proxy_test::Program program_;
};

TEST_F(Ipv6ProbeTest, CoturnReportsOurOwnAddressAndPortAndTheProbeStoresIt) {
  SKIP_UNLESS_INSTALLED("/usr/bin/turnserver");
  Coturn coturn(home_.path());
  ASSERT_TRUE(coturn.ready());

  asio::io_context ctx(1);
  udp::socket socket(ctx, udp::endpoint(udp::v6(), 0));
  socket.connect(udp::endpoint(asio::ip::make_address("::1"), coturn.port()));
  auto mapped = test_support::run(ctx, stun::binding(socket, kStunSoftware, {}));
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  // A STUN server reports the source address and port it sees. Nothing translates addresses on
  // loopback, so that is exactly the local endpoint of the socket.
  EXPECT_EQ(*mapped, socket.local_endpoint());

  test_support::LogCapture log;
  testing::set_stun_servers({coturn.server(), closed_server(), closed_server()});
  EXPECT_TRUE(probe());
  auto stored = public_ipv6_addr().address;
  ASSERT_TRUE(stored.has_value());
  // The port of the answer is replaced by 0, since it belonged to the probe's own short-lived
  // socket.
  EXPECT_EQ(*stored, ep("::1", 0));
  EXPECT_TRUE(log.contains(
      Level::Debug,
      fmt::format("Found public IPv6 address via STUN server {}: [::1]:0", coturn.server())));
  // The local source address toward ::1 is loopback: neither kept nor warned about.
  EXPECT_EQ(log.messages(Level::Warn).size(), 0u);
}

TEST_F(Ipv6ProbeTest, FaultsOfOneServer) {
  {
    FakeStun silent(Mode::Silent);
    auto r = query(silent.server());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), zul_common::ErrorKind::TimedOut);
    // Sent again every retry interval until the overall limit (100 ms, 600 ms).
    EXPECT_GE(silent.requests(), 4);
    // Requests at 0, 100, ... 500 ms make 6, and one more may fall on the limit itself. The lower
    // bound of 4 leaves room for a slow machine.
    EXPECT_LE(silent.requests(), 7) << "sent too often";
  }
  // Answers that do not fit the transaction are dropped and do not end the query, so the outcome
  // is the same timeout as with a silent server.
  for (Mode mode : {Mode::WrongId, Mode::WrongCookie}) {
    FakeStun fake(mode);
    auto r = query(fake.server());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), zul_common::ErrorKind::TimedOut);
  }
  {
    FakeStun v4(Mode::Ipv4Answer);
    auto r = query(v4.server());
    ASSERT_FALSE(r.ok());
    // This answer does fit the transaction, so it ends the query with its own error and not with a
    // timeout.
    EXPECT_EQ(r.error().message(), "STUN server returned non-IPv6 address: 192.0.2.1:5");
  }
  {
    const auto start = std::chrono::steady_clock::now();
    auto r = query(closed_server());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), zul_common::ErrorKind::ConnectionRefused);
    // Half of the 600 ms limit, which shows that the refusal ends the query early instead of being
    // retried until time runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  }
  {
    FakeStun good(Mode::Good);
    auto r = query(good.server());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->first, good.server());
    EXPECT_EQ(r->second, ep("2001:db8::99", 4242));
    // A port past 65535 is refused, never cut down to the 16 bits that reach this server.
    const int requests = good.requests();
    // Cut to 16 bits the sum is the good server's port again: 40000 + 65536 = 105536 becomes
    // 40000. The unchanged request count below shows that nothing reached it.
    auto wrapped = query(fmt::format("[::1]:{}", good.port() + 65536));
    ASSERT_FALSE(wrapped.ok());
    EXPECT_EQ(wrapped.error().message(), "invalid port value");
    EXPECT_EQ(good.requests(), requests);
  }
}

TEST_F(Ipv6ProbeTest, FirstAnswerWinsWithPortZero) {
  FakeStun late(Mode::GoodLate);
  FakeStun good(Mode::Good);
  test_support::LogCapture log;
  // The late server comes first in the list, so the result shows that arrival decides and not
  // position.
  testing::set_stun_servers({late.server(), good.server(), closed_server()});
  EXPECT_TRUE(probe());
  EXPECT_EQ(public_ipv6_addr().address, ep("2001:db8::99", 0));
  EXPECT_EQ(log.count(fmt::format("Found public IPv6 address via STUN server {}: [2001:db8::99]:0",
                                  good.server())),
            1u);
  // The late server answers after 400 ms with a valid address, but the race is already decided, so
  // its result must not be logged.
  EXPECT_EQ(log.count(fmt::format("Found public IPv6 address via STUN server {}: [2001:db8::77]:0",
                                  late.server())),
            0u);
}

// Two answers that wait in their sockets together complete in one turn of the runtime: the
// one handled first wins, and the other, though it has arrived, is neither stored nor logged.
TEST_F(Ipv6ProbeTest, AnswersArrivingTogetherStoreOnlyTheFirst) {
  // Room for a loaded machine: the answers must come within the transaction's limit.
  testing::set_stun_settings(
      stun::Settings{std::chrono::milliseconds(100), std::chrono::milliseconds(10'000)});
  std::atomic<bool> gate{false};
  FakeStun a(Mode::Held, &gate);
  FakeStun b(Mode::Held, &gate);
  test_support::LogCapture log;
  testing::set_stun_servers({a.server(), b.server(), closed_server()});
  asio::io_context ctx(1);
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { co_await test_ipv6(); }, asio::detached);
  // The context runs in slices of 1 ms on this thread, which sends the requests and lets the loop
  // look at the counters in between. The servers hold their answers, so the race cannot end here.
  for (int i = 0; i < 5000 && (a.requests() == 0 || b.requests() == 0); ++i) {
    ctx.run_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(a.requests() > 0 && b.requests() > 0) << "waited 5 s for both STUN requests";
  // From here until ctx.run() the context stands still, so both answers collect in their sockets
  // and are ready together when it goes on.
  gate = true;
  for (int i = 0; i < 5000 && !(a.answered() && b.answered()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(a.answered() && b.answered()) << "waited 5 s for both STUN answers";
  ctx.run();
  std::vector<std::string> found;
  for (const std::string& m : log.messages(Level::Debug)) {
    if (m.starts_with("Found public IPv6 address via STUN server")) found.push_back(m);
  }
  ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
  auto stored = public_ipv6_addr().address;
  ASSERT_TRUE(stored.has_value());
  // Which of the two is handled first is not fixed, so the winner is read from the log line. The
  // stored address must then be the one made from that server's port.
  const FakeStun& winner = found[0].find(a.server()) != std::string::npos ? a : b;
  EXPECT_EQ(found[0], fmt::format("Found public IPv6 address via STUN server {}: [{}]:0",
                                  winner.server(), winner.address()));
  EXPECT_EQ(*stored, ep(winner.address().c_str(), 0));
}

TEST_F(Ipv6ProbeTest, AllFailLogsTheLastFailure) {
  FakeStun v4(Mode::Ipv4Answer);
  test_support::LogCapture log;
  // The closed ports fail at once and the IPv4 answer comes 200 ms later, so its error is the last
  // one and the one that gets logged.
  testing::set_stun_servers({closed_server(), v4.server(), closed_server()});
  EXPECT_TRUE(probe());
  EXPECT_FALSE(public_ipv6_addr().address.has_value());
  EXPECT_TRUE(log.contains(Level::Error,
                           "Failed to get public IPv6 address: STUN server returned non-IPv6 "
                           "address: 192.0.2.1:5"));
}

TEST_F(Ipv6ProbeTest, FirstHostWithoutIpv6WarnsAndTheRaceStillRuns) {
  FakeStun good(Mode::Good);
  // This replaces the lookup for literal addresses too, so "::1" needs its own branch or the good
  // server could not be reached.
  zul_common::tcp::testing::set_resolver([](std::string_view host, uint16_t port)
                                             -> zul_common::Result<
                                                 std::vector<zul_common::tcp::SocketAddr>> {
    if (host == "v4only.test") {
      return std::vector<zul_common::tcp::SocketAddr>{{asio::ip::make_address("127.0.0.1"), port}};
    }
    if (host == "::1") {
      return std::vector<zul_common::tcp::SocketAddr>{{asio::ip::make_address("::1"), port}};
    }
    return zul_common::Error::msg("no such host");
  });
  test_support::LogCapture log;
  // The warning concerns the first server, whose name gives no IPv6 address to connect a socket
  // to. That must not stop the race, in which the second server answers.
  testing::set_stun_servers({"v4only.test:3478", good.server(), closed_server()});
  EXPECT_TRUE(probe());
  EXPECT_TRUE(log.contains(Level::Warn,
                           "Failed to bind IPv6 socket: Failed to resolve STUN ipv6 server "
                           "address: v4only.test:3478"));
  EXPECT_EQ(public_ipv6_addr().address, ep("2001:db8::99", 0));
}

TEST_F(Ipv6ProbeTest, OnceAMinuteGuard) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::now();
  // Shared with the clock function, which stays installed until TearDown and so outlives the
  // locals of this test.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>(t0);
  testing::set_ipv6_clock([t] { return *t; });
  // None of these can answer, so the guard is seen to count starts and not successes: a failed
  // probe blocks the next one as well.
  testing::set_stun_servers({closed_server(), closed_server(), closed_server()});
  EXPECT_TRUE(probe());
  *t = t0 + 10s;
  EXPECT_FALSE(probe());
  *t = t0 + 59s;
  EXPECT_FALSE(probe());
  *t = t0 - 1s;  // a last start later than now
  // The elapsed time is negative here, and that counts as too soon rather than as a long wait.
  EXPECT_FALSE(probe());
  *t = t0 + 60s;
  // Exactly 60 s is enough, while 59 s above was not.
  EXPECT_TRUE(probe());
  EXPECT_EQ(public_ipv6_addr().last_start, t0 + 60s);
}

TEST_F(Ipv6ProbeTest, DetachedThreadRunsTheProbe) {
  FakeStun good(Mode::Good);
  testing::set_stun_servers({good.server(), closed_server(), closed_server()});
  test_ipv6_sync();
  // The call starts the probe on a thread of its own, so the result may be read only after that
  // thread has finished.
  test_support::finish_detached_work("the IPv6 probe threads");
  EXPECT_EQ(public_ipv6_addr().address, ep("2001:db8::99", 0));
}

}  // namespace
}  // namespace libkorvel::common
