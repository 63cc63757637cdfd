// Outgoing connections through the configured proxy: the Stream that connect_tcp_local gives
// when the proxy setting is set, against microsocks and tinyproxy behind counting relays.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/socket_client.h"
#include "tests/support/fixture.h"
#include "tests/support/run_coroutine.h"
#include "tests/zul_common/loopback_peer.h"
#include "tests/zul_common/proxy/peers.h"

namespace zul_common::socket_client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using proxy_test::host_port;
using proxy_test::kMicrosocks;
using proxy_test::kTinyproxy;
using proxy_test::kV4;
using proxy_test::kV6;
using proxy_test::Loopback;
using proxy_test::RunningProxy;
using proxy_test::Server;

class StreamThroughProxyTest : public test_support::FreshProcessTest {
 protected:
  void set_proxy(std::string url, std::string user = "", std::string password = "") {
    config::Config::set_socks(config::Socks5Server{
        .proxy = std::move(url), .username = std::move(user), .password = std::move(password)});
  }

  struct Outcome {
    std::string result;  // "echoed" or the error text
    tcp::endpoint local;
    std::optional<bool> nodelay;  // TCP_NODELAY on the connection to the proxy, when asked
  };

  // Where clients reach a proxy started with a relay.
  static tcp::endpoint relay_of(const RunningProxy& proxy) {
    return tcp::endpoint(asio::ip::make_address(proxy.where.text), proxy.relay->port());
  }

  // One connect_tcp_local and a framed round trip through the echo target. With `proxy`, the
  // connection to it is looked at too.
  Outcome round_trip(const std::string& target, std::optional<tcp::endpoint> local = {},
                     std::optional<tcp::endpoint> proxy = {}) {
    return test_support::run([&]() -> asio::awaitable<Outcome> {
      Result<stream::Stream> stream = co_await connect_tcp_local(target, local, 3000);
      if (!stream) co_return Outcome{stream.error().message(), {}, {}};
      const tcp_bytes payload = {1, 2, 3, 4, 5};
      Result<void> sent = co_await stream->send_raw(payload);
      if (!sent) co_return Outcome{"send: " + sent.error().message(), {}, {}};
      auto back = co_await stream->next_timeout(3000);
      if (!back) co_return Outcome{"nothing came back", {}, {}};
      if (!*back) co_return Outcome{"receive: " + back->error().message(), {}, {}};
      co_return Outcome{**back == payload ? "echoed" : "garbled", stream->local_addr(),
                        proxy ? loopback::nodelay_of(stream->local_addr(), *proxy) : std::nullopt};
    }());
  }

  using tcp_bytes = zul_common::tcp::Bytes;
  test_support::TempDir dir_;
};

TEST_F(StreamThroughProxyTest, Socks5RoadRecordsTheConnectionToTheProxy) {
  SKIP_UNLESS_INSTALLED(kMicrosocks);
  Server echo4(kV4, proxy_test::echo);
  Server echo6(kV6, proxy_test::echo);
  for (const Loopback* where : {&kV4, &kV6}) {
    RunningProxy socks = proxy_test::start_microsocks(dir_, *where, {}, true);
    set_proxy("socks5://" + socks.address());
    for (const Server* echo : {&echo4, &echo6}) {
      Outcome got = round_trip(echo->target(), {}, relay_of(socks));
      EXPECT_EQ(got.result, "echoed") << socks.address() << " -> " << echo->target();
      // The recorded address is the local end of the connection to the proxy, not to the
      // target.
      ASSERT_FALSE(socks.relay->peer_ports().empty());
      EXPECT_EQ(got.local.port(), socks.relay->peer_ports().back());
      EXPECT_EQ(got.local.address().to_string(), where->text);
      // Small frames go out at once, as on the direct road.
      EXPECT_EQ(got.nodelay, true) << socks.address();
    }
  }
}

TEST_F(StreamThroughProxyTest, BindsTheGivenLocalAddress) {
  SKIP_UNLESS_INSTALLED(kMicrosocks);
  Server echo(kV4, proxy_test::echo);
  RunningProxy socks = proxy_test::start_microsocks(dir_, kV4, {}, true);
  set_proxy(socks.address());  // a bare address is read as a SOCKS5 proxy
  const uint16_t port = proxy_test::free_port(kV4);
  Outcome got = round_trip(echo.target(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_EQ(got.result, "echoed");
  EXPECT_EQ(got.local.port(), port);
  EXPECT_EQ(socks.relay->peer_ports(), std::vector<uint16_t>{port});
}

TEST_F(StreamThroughProxyTest, CredentialsOfTheSettingReplaceTheUrls) {
  SKIP_UNLESS_INSTALLED(kMicrosocks);
  Server echo(kV4, proxy_test::echo);
  RunningProxy socks =
      proxy_test::start_microsocks(dir_, kV6, {"-u", "alice", "-P", "s3cret"}, true);
  set_proxy("socks5://alice:wrong@" + socks.address(), "alice", "s3cret");
  EXPECT_EQ(round_trip(echo.target()).result, "echoed");
  // Either half empty: the URL's credentials stay.
  set_proxy("socks5://alice:s3cret@" + socks.address(), "bob", "");
  EXPECT_EQ(round_trip(echo.target()).result, "echoed");
  set_proxy("socks5://alice:wrong@" + socks.address(), "", "s3cret");
  EXPECT_EQ(round_trip(echo.target()).result, "Password authentication failure");
}

TEST_F(StreamThroughProxyTest, UserNameWithoutPasswordConnectsWithoutCredentials) {
  SKIP_UNLESS_INSTALLED(kMicrosocks);
  Server echo(kV4, proxy_test::echo);
  RunningProxy socks = proxy_test::start_microsocks(dir_, kV4, {}, true);
  set_proxy("socks5://" + socks.address(), "alice", "");
  EXPECT_EQ(round_trip(echo.target()).result, "echoed");
}

TEST_F(StreamThroughProxyTest, HttpRoadWithBasicAuthentication) {
  SKIP_UNLESS_INSTALLED(kTinyproxy);
  Server echo(kV6, proxy_test::echo);
  RunningProxy http = proxy_test::start_tinyproxy(dir_, kV4, "BasicAuth alice s3cret\n", true);
  set_proxy("http://" + http.address(), "alice", "s3cret");
  Outcome got = round_trip(echo.target(), {}, relay_of(http));
  EXPECT_EQ(got.result, "echoed");
  ASSERT_EQ(http.relay->peer_ports().size(), 1u);
  EXPECT_EQ(got.local.port(), http.relay->peer_ports()[0]);
  EXPECT_EQ(got.nodelay, true);
}

TEST_F(StreamThroughProxyTest, NoDirectAttemptAfterAProxyFailure) {
  SKIP_UNLESS_INSTALLED(kTinyproxy);
  Server echo(kV4, proxy_test::echo);
  RunningProxy http = proxy_test::start_tinyproxy(dir_, kV4, "BasicAuth alice s3cret\n", true);
  set_proxy("http://" + http.address());
  EXPECT_EQ(round_trip(echo.target()).result, "The HTTP code is not equal 200: 407");
  test_support::RefusedPort closed = proxy_test::refused_port(kV4);
  set_proxy(closed.target());
  EXPECT_EQ(round_trip(echo.target()).result, "Connection refused (os error 111)");
  set_proxy("ftp://" + http.address());
  EXPECT_EQ(round_trip(echo.target()).result, "The url is error: ftp");
  EXPECT_EQ(echo.accepted(), 0);
}

}  // namespace
}  // namespace zul_common::socket_client
