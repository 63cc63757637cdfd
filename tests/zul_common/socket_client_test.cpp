#include "libs/zul_common/src/socket_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/ipv6_text.h"
#include "libs/zul_common/src/tcp.h"
#include "libs/zul_common/src/unique_fd.h"
#include "tests/support/fixture.h"
#include "tests/support/refused_port.h"
#include "tests/support/ws_test_server.h"
#include "tests/zul_common/loopback_peer.h"

namespace zul_common::socket_client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using loopback::run_bounded;
using HostPort = std::pair<std::string, int32_t>;

// ---- Host and port text ----

struct TextCase {
  std::string text;
  // The host keeps its brackets, as in "[fe80::1]"; nullopt stands for a text without a usable
  // port.
  std::optional<HostPort> split;
  // In the rows whose split is nullopt this equals text: with no port to change, the input comes
  // back as it was.
  std::string decreased;  // increase_port(text, -1)
  // Judged separately from split: "fe80::1" is IPv6 without a port, while "host:21116" has a port
  // and is not IPv6.
  bool ipv6;
};

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(HostPortTextTest, SplitIncreaseAndIpv6Recognition) {
  // 20000 times "ab:" is 60000 characters; cutting at 59999 drops the last colon, so the text ends
  // in a group. The same text with that colon left on is a row of its own and is not IPv6.
  const std::string long_groups = repeat("ab:", 20000).substr(0, 59999);  // "ab:ab:...:ab"
  const std::string arabic_port = "[fe80::1]:\xD9\xA2\xD9\xA1";           // U+0662 U+0661
  // A rewritten port is not checked again: "host:1" becomes "host:0", although "host:0" itself
  // does not split and so comes back unchanged.
  const std::vector<TextCase> cases = {
      {"host:21116", HostPort{"host", 21116}, "host:21115", false},
      {"[fe80::1]:21116", HostPort{"[fe80::1]", 21116}, "[fe80::1]:21115", true},
      {"fe80::1", std::nullopt, "fe80::1", true},
      {"192.0.2.7", std::nullopt, "192.0.2.7", false},
      {"192.0.2.7:21116", HostPort{"192.0.2.7", 21116}, "192.0.2.7:21115", false},
      {"host", std::nullopt, "host", false},
      {"host:0", std::nullopt, "host:0", false},
      {"host:-5", std::nullopt, "host:-5", false},
      {"host:+5", HostPort{"host", 5}, "host:4", false},
      {"host:1", HostPort{"host", 1}, "host:0", false},
      {":80", HostPort{"", 80}, ":79", false},
      {"a:b:c", std::nullopt, "a:b:c", true},
      {"host:", std::nullopt, "host:", false},
      {"host:+", std::nullopt, "host:+", false},
      {"host:5a", std::nullopt, "host:5a", false},
      {"host: 5", std::nullopt, "host: 5", false},
      {"host:++5", std::nullopt, "host:++5", false},
      // Any positive 32-bit value reads as a port here; connections refuse those past 65535.
      {"host:65535", HostPort{"host", 65535}, "host:65534", false},
      {"host:65536", HostPort{"host", 65536}, "host:65535", false},
      {"host:70000", HostPort{"host", 70000}, "host:69999", false},
      {"host:2147483647", HostPort{"host", 2147483647}, "host:2147483646", false},
      {"host:2147483648", std::nullopt, "host:2147483648", false},
      {"host:-2147483648", std::nullopt, "host:-2147483648", false},
      {"host:99999999999999999999", std::nullopt, "host:99999999999999999999", false},
      {"[fe80::1]:70000", HostPort{"[fe80::1]", 70000}, "[fe80::1]:69999", true},
      {"host:-0", std::nullopt, "host:-0", false},
      // IPv6 forms that begin or end with "::".
      {"::1", std::nullopt, "::1", true},
      {"[::1]:21116", HostPort{"[::1]", 21116}, "[::1]:21115", true},
      {"[2001:db8::]:21116", HostPort{"[2001:db8::]", 21116}, "[2001:db8::]:21115", true},
      {"2001:db8::", std::nullopt, "2001:db8::", true},
      {"::ffff:192.0.2.7", std::nullopt, "::ffff:192.0.2.7", true},
      {"[::ffff:192.0.2.7]:80", HostPort{"[::ffff:192.0.2.7]", 80}, "[::ffff:192.0.2.7]:79", true},
      // Not IPv6: three colons, five digits in a group, a trailing line break, no port.
      {"fe80:::1", std::nullopt, "fe80:::1", false},
      {"12345::1", std::nullopt, "12345::1", false},
      {"fe80::1\n", std::nullopt, "fe80::1\n", false},
      {"[fe80::1]", std::nullopt, "[fe80::1]", false},
      {"[fe80::1]:", std::nullopt, "[fe80::1]:", false},
      {"[fe80::1]:21116]:1", std::nullopt, "[fe80::1]:21116]:1", false},
      {"fe80::1%eth0", std::nullopt, "fe80::1%eth0", false},
      {"", std::nullopt, "", false},
      // One hexadecimal group alone is a host name, not IPv6.
      {"cafe", std::nullopt, "cafe", false},
      {"[cafe]:80", HostPort{"[cafe]", 80}, "[cafe]:79", false},
      // Host names of hexadecimal letters with a short port read as IPv6 groups.
      {"cafe:80", std::nullopt, "cafe:80", true},
      // Any decimal digit makes a bracketed port IPv6, but only ASCII ones read as a port.
      {arabic_port, std::nullopt, arabic_port, true},
      // Long texts are matched without recursion.
      {long_groups, std::nullopt, long_groups, true},
      {repeat("ab:", 20000), std::nullopt, repeat("ab:", 20000), false},
      {"[" + long_groups + "]:1", HostPort{"[" + long_groups + "]", 1}, "[" + long_groups + "]:0",
       true},
      {repeat("a:", 30000), std::nullopt, repeat("a:", 30000), false},
  };
  for (const TextCase& c : cases) {
    // Some rows run to about 60000 characters, so the trace shows no more than the first 80.
    SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
    EXPECT_EQ(split_host_port(c.text), c.split);
    EXPECT_EQ(increase_port(c.text, -1), c.decreased);
    EXPECT_EQ(is_ipv6_str(c.text), c.ipv6);
  }
}

// The result is not held to the range of a port or of 32 bits. 5 + 2147483647 gives 2147483652,
// which an int32_t sum could not hold, and 5 - 2147483648 gives -2147483643.
TEST(HostPortTextTest, IncreaseAddsAnyDelta) {
  EXPECT_EQ(increase_port("host:21116", 2), "host:21118");
  EXPECT_EQ(increase_port("[::1]:21116", 3), "[::1]:21119");
  EXPECT_EQ(increase_port("host:65535", 1), "host:65536");
  EXPECT_EQ(increase_port("host:5", std::numeric_limits<int32_t>::max()), "host:2147483652");
  EXPECT_EQ(increase_port("host:5", std::numeric_limits<int32_t>::min()), "host:-2147483643");
}

// ---- Connections ----

class SocketClientTest : public test_support::FreshProcessTest,
                         public ::testing::WithParamInterface<asio::ip::address> {};

// Runs the TEST_P cases once for each address family. The generator returns short words because
// gtest wants distinct, alphanumeric names, and the text of an address has dots or colons in it.
INSTANTIATE_TEST_SUITE_P(Loopback, SocketClientTest,
                         ::testing::Values(loopback::kV4, loopback::kV6),
                         [](const auto& info) { return info.param.is_v6() ? "V6" : "V4"; });

// The server sends back the one frame it reads, so the client's read proves both directions.
// Comparing the address the server saw with local_addr() shows that nothing stands between the two
// ends.
TEST_P(SocketClientTest, ConnectTcpReachesTheServerDirectly) {
  const asio::ip::address host = GetParam();
  run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::acceptor acceptor = loopback::listen_on(ctx, host);
    tcp::endpoint seen;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          tcp::socket peer = co_await loopback::accept_one(acceptor);
          seen = peer.remote_endpoint();
          std::optional<loopback::Bytes> frame = co_await loopback::read_frame(peer);
          if (frame) co_await loopback::write_all(peer, loopback::frame_of(*frame));
        },
        asio::detached);
    Result<stream::Stream> stream =
        co_await connect_tcp(loopback::target_of(acceptor.local_endpoint()), 18000);
    // CO_ASSERT takes the place of gtest's ASSERT_ macros in coroutines: those contain a plain
    // return, which a coroutine may not have.
    CO_ASSERT(stream.ok());
    // transport() is a variant; this makes sure the connection settled on plain framed TCP.
    EXPECT_TRUE(std::holds_alternative<zul_common::tcp::FramedStream>(stream->transport()));
    CO_ASSERT((co_await stream->send_raw(loopback::pattern(12))).ok());
    std::optional<Result<loopback::Bytes>> back = co_await stream->next_timeout(5000);
    // Two layers to test before ** may read the payload: the optional is empty on a time-out or at
    // the end of the stream, and the Result inside it can hold an error.
    CO_ASSERT(back && back->ok());
    EXPECT_EQ(**back, loopback::pattern(12));
    // The server stored seen before it echoed the frame, so it is set by the time the reply has
    // been read.
    EXPECT_EQ(stream->local_addr(), seen);
  });
}

// Two connections may share one local address because TCP tells them apart by their remote ends,
// which is why the test needs two servers.
TEST_P(SocketClientTest, ConnectTcpLocalBindsTheGivenAddress) {
  const asio::ip::address host = GetParam();
  run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::acceptor first_server = loopback::listen_on(ctx, host);
    tcp::acceptor second_server = loopback::listen_on(ctx, host);
    std::vector<tcp::endpoint> seen;
    for (tcp::acceptor* acceptor : {&first_server, &second_server}) {
      // The loop variable is captured by value. A reference to it would dangle once the loop moves
      // on, while the coroutine is still running.
      asio::co_spawn(
          ctx,
          [&, acceptor]() -> asio::awaitable<void> {
            tcp::socket peer = co_await loopback::accept_one(*acceptor);
            seen.push_back(peer.remote_endpoint());
            // The test sends no frame, so this wait keeps the accepted socket open while the
            // second connection is made.
            co_await loopback::read_frame(peer);
          },
          asio::detached);
    }
    Result<stream::Stream> first = co_await connect_tcp_local(
        loopback::target_of(first_server.local_endpoint()), std::nullopt, 18000);
    CO_ASSERT(first.ok());
    Result<stream::Stream> second = co_await connect_tcp_local(
        loopback::target_of(second_server.local_endpoint()), first->local_addr(), 18000);
    CO_ASSERT(second.ok());
    EXPECT_EQ(second->local_addr(), first->local_addr());
    asio::steady_timer pause(ctx);
    // The kernel completes a connection before the server coroutine has accepted it, so seen may
    // lag behind. The wait ends after 1000 rounds, so that a missing connection shows up in the
    // comparison below and not as a hang.
    for (int i = 0; i < 1000 && seen.size() < 2; ++i) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(seen, (std::vector<tcp::endpoint>{first->local_addr(), first->local_addr()}));
  });
}

TEST_P(SocketClientTest, ConfiguredProxyIsReadAtEveryCallAndNeverBypassed) {
  const asio::ip::address host = GetParam();
  run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::acceptor server = loopback::listen_on(ctx, host);
    int accepted = 0;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            tcp::socket peer = co_await loopback::accept_one(server);
            ++accepted;
          }
        },
        asio::detached);
    // A proxy address where nothing listens.
    test_support::RefusedPort held(host);
    const tcp::endpoint nowhere = held.endpoint();
    const std::string target = loopback::target_of(server.local_endpoint());
    config::Config::set_socks(config::Socks5Server{
        .proxy = "socks5://" + loopback::target_of(nowhere), .username = "", .password = ""});
    Result<stream::Stream> proxied = co_await connect_tcp_local(target, std::nullopt, 2000);
    EXPECT_FALSE(proxied.ok());
    Result<stream::Stream> also_proxied = co_await connect_tcp(target, 2000);
    EXPECT_FALSE(also_proxied.ok());
    // Cleared again: the next call goes straight to the server.
    config::Config::set_socks(std::nullopt);
    Result<stream::Stream> direct = co_await connect_tcp_local(target, std::nullopt, 2000);
    CO_ASSERT(direct.ok());
    asio::steady_timer pause(ctx);
    for (int i = 0; i < 1000 && accepted == 0; ++i) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(accepted, 1);
  });
}

TEST_P(SocketClientTest, DirectFailureIsTheFramedStreamsError) {
  const asio::ip::address host = GetParam();
  run_bounded([&](asio::io_context&) -> asio::awaitable<void> {
    test_support::RefusedPort held(host);
    const tcp::endpoint nowhere = held.endpoint();
    const std::string target = loopback::target_of(nowhere);
    Result<stream::Stream> refused = co_await connect_tcp(target, 2000);
    CO_ASSERT(!refused.ok());
    EXPECT_EQ(refused.error().message(), "Failed to connect to " + target);
    Result<stream::Stream> no_port = co_await connect_tcp_local("rendezvous.test", {}, 2000);
    CO_ASSERT(!no_port.ok());
    EXPECT_EQ(no_port.error().message(), "invalid socket address");
  });
}

// The framed road refuses a port outside 1..65535 in its lookup, and port 0 of a direct target
// is a port no server listens on. The WebSocket road goes where check_ws's URL says: an
// address's URL carries the port plus 2 or 3 without a bound, and one past 65535 does not
// parse, so nothing reaches the port such a value wraps to. A proxy on port 0 is connected
// like any other.
class PortRangeTest : public test_support::FreshProcessTest {};

TEST_F(PortRangeTest, EachRoadReadsThePortItsOwnWay) {
  struct Case {
    std::string allow_websocket;
    std::string proxy;  // empty: none
    std::string target;
    std::string error;
    std::optional<ErrorKind> kind;
    bool at_last_port = false;  // the attempt goes to port 65535, which must be held
  };
  const std::string url_port = "URL error: invalid port number";
  const std::string refused = "Connection refused (os error 111)";
  // The last port parses: held here, it refuses the attempt made to it.
  const std::optional<test_support::RefusedPort> last_port =
      test_support::RefusedPort::at(loopback::kV4, 65535);
  const std::vector<Case> cases = {
      {"N", "", "127.0.0.1:70000", "invalid port value", ErrorKind::InvalidInput},
      {"N", "", "[::1]:65536", "invalid port value", ErrorKind::InvalidInput},
      {"N", "", "127.0.0.1:0", "Failed to connect to 127.0.0.1:0", std::nullopt},
      {"N", "", "[::1]:0", "Failed to connect to [::1]:0", std::nullopt},
      {"N", "", increase_port("127.0.0.1:1", -1), "Failed to connect to 127.0.0.1:0", std::nullopt},
      {"Y", "", "127.0.0.1:65533", "WebSocket error: IO error: " + refused, ErrorKind::Other, true},
      {"Y", "", "127.0.0.1:65534", url_port, ErrorKind::Other},
      {"Y", "", "[::1]:65535", url_port, ErrorKind::Other},
      {"Y", "", "127.0.0.1:70000", url_port, ErrorKind::Other},
      {"Y", "", "127.0.0.1:2147483647", url_port, ErrorKind::Other},
      {"N", "http://127.0.0.1:0", "127.0.0.1:21116", refused, std::nullopt},
      {"N", "http://[::1]:0", "127.0.0.1:21116", refused, std::nullopt},
      {"N", "socks5://127.0.0.1:0", "127.0.0.1:21116", refused, std::nullopt},
      {"N", "socks5://[::1]:0", "127.0.0.1:21116", refused, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allow_websocket + " " + c.proxy + " " + c.target);
    if (c.at_last_port && !last_port) {
      std::cout << "[ NOTE ] port 65535 of 127.0.0.1 is taken by another program: " << c.target
                << " was not tried\n";
      continue;
    }
    config::Config::set_option("allow-websocket", c.allow_websocket);
    std::optional<config::Socks5Server> proxy;
    if (!c.proxy.empty())
      proxy = config::Socks5Server{.proxy = c.proxy, .username = "", .password = ""};
    config::Config::set_socks(proxy);
    run_bounded([&](asio::io_context&) -> asio::awaitable<void> {
      Result<stream::Stream> stream = co_await connect_tcp(c.target, 2000);
      CO_ASSERT(!stream.ok());
      EXPECT_EQ(stream.error().message(), c.error);
      if (c.kind) {
        EXPECT_EQ(stream.error().kind(), *c.kind);
      }
    });
  }
}

// Whether a program accepts TCP connections at `where`. A connection still pending after two
// seconds (a listener whose queue is full) counts as one; a refusal, or an address this
// machine lacks, does not.
bool accepts_connections(const tcp::endpoint& where) {
  zul_common::UniqueFd fd(
      ::socket(where.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), where.data(), static_cast<socklen_t>(where.size())) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 2000) != 1) return true;
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// A host name's WebSocket URL names no port, so the scheme's default applies whatever the
// endpoint's own port is: "localhost:70000" makes one attempt at port 80, as "localhost:21116"
// does. Port 80 of the loopback addresses takes a superuser and a free port; without them
// the attempt's own connect error shows that it was made. Another program listening on port 80
// at an address the attempt reaches before any server of ours decides how it ends (an answer,
// or silence until the time limit), so the check is then skipped.
TEST_F(PortRangeTest, AHostNamesWebSocketUrlGoesToTheDefaultPort) {
  config::Config::set_option("allow-websocket", "Y");
  std::map<asio::ip::address, std::unique_ptr<test_support::WsTestServer>> servers;
  for (const asio::ip::address& address : {loopback::kV4, loopback::kV6}) {
    try {
      servers[address] = std::make_unique<test_support::WsTestServer>(test_support::WsServerOptions{
          .tls = std::nullopt, .address = address.to_string(), .port = 80});
    } catch (const std::exception&) {
      // Not the superuser, port 80 taken, or no ::1 here.
    }
  }
  // The attempt tries the addresses of localhost in the order of the lookup, passes over those
  // that refuse and ends at the first that accepts.
  std::vector<tcp::endpoint> order;
  run_bounded([&](asio::io_context&) -> asio::awaitable<void> {
    Result<std::vector<tcp::endpoint>> found =
        co_await zul_common::tcp::lookup_host("localhost:80");
    CO_ASSERT(found.ok());
    order = std::move(*found);
  });
  const test_support::WsTestServer* ours = nullptr;
  asio::ip::address ours_at;
  for (const tcp::endpoint& at : order) {
    if (auto it = servers.find(at.address()); it != servers.end()) {
      ours = it->second.get();
      ours_at = at.address();
      break;
    }
    if (accepts_connections(at)) {
      GTEST_SKIP() << "port 80 of " << at.address().to_string()
                   << " belongs to another program, whose answer would decide the attempt: the "
                      "port-80 check is skipped";
    }
  }
  for (const auto& [target, path] : std::vector<std::pair<std::string, std::string>>{
           {"localhost:70000", "/ws/relay"}, {"localhost:21116", "/ws/id"}}) {
    SCOPED_TRACE(target);
    const int before = ours ? ours->upgrades() : 0;
    std::optional<tcp::endpoint> reached;
    run_bounded([&](asio::io_context&) -> asio::awaitable<void> {
      Result<stream::Stream> stream = co_await connect_tcp(target, 5000);
      if (!stream.ok()) {
        // Nothing listens: the attempt's own error shows that it was made.
        EXPECT_EQ(ours, nullptr) << stream.error().message();
        EXPECT_NE(stream.error().message(), "invalid port value");
        EXPECT_TRUE(stream.error().message().starts_with("WebSocket")) << stream.error().message();
        co_return;
      }
      EXPECT_TRUE(std::holds_alternative<websocket::WsFramedStream>(stream->transport()));
      reached = stream->local_addr();
    });
    if (!reached) continue;
    ASSERT_NE(ours, nullptr) << reached->address().to_string();
    EXPECT_EQ(*reached, tcp::endpoint(ours_at, 80));
    EXPECT_EQ(ours->upgrades(), before + 1);
    const std::vector<std::string> heads = ours->request_heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_TRUE(heads.back().starts_with("GET " + path + " HTTP/1.1\r\n")) << heads.back();
  }
  if (ours == nullptr) {
    std::cout << "[ NOTE ] port 80 of localhost's addresses could not be bound (needs the "
                 "superuser and a free port): only that the attempt was made was checked\n";
  }
}

}  // namespace
}  // namespace zul_common::socket_client
