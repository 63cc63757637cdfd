// The proxy road against real proxy programs on loopback: a SOCKS5 proxy (microsocks) with and
// without credentials, an HTTP CONNECT proxy (tinyproxy) with and without Basic
// authentication, each on IPv4 and IPv6, with echo servers as targets.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/proxy.h"
#include "libs/zul_common/src/timeout.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/temp_home.h"
#include "tests/zul_common/proxy/peers.h"

namespace zul_common::proxy {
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
using proxy_test::start_microsocks;
using proxy_test::start_tinyproxy;

// Connects through `proxy_text` to `target`, sends a line and returns what comes back, or the
// error text.
std::string round_trip(const std::string& proxy_text, const std::string& target,
                       std::optional<Credentials> setting = std::nullopt) {
  return test_support::run([&]() -> asio::awaitable<std::string> {
    ProxyResult<Proxy> p = Proxy::create(proxy_text, 3000);
    if (!p) co_return p.error().display();
    if (setting) p->scheme.set_basic_auth(setting->username, setting->password);
    auto connected = co_await std::move(*p).connect(target, std::nullopt);
    if (!connected) co_return connected.error().message();
    co_return co_await proxy_test::echo_through(*connected->stream);
  }());
}

TEST(Socks5PeerTest, WithoutCredentials) {
  SKIP_UNLESS_INSTALLED(kMicrosocks);
  test_support::TempDir dir;
  Server echo4(kV4, proxy_test::echo);
  Server echo6(kV6, proxy_test::echo);
  // "localhost" stands for 127.0.0.1, ::1 or both, as /etc/hosts says, and this proxy connects
  // to the first address it resolves: an echo on ::1 at echo4's port answers either way.
  Server local6(kV6, proxy_test::echo, echo4.port());
  for (const Loopback* where : {&kV4, &kV6}) {
    RunningProxy socks = start_microsocks(dir, *where);
    for (std::string text : {"socks5://" + socks.address(), socks.address()}) {
      EXPECT_EQ(round_trip(text, echo4.target()), "echoed") << text;
      EXPECT_EQ(round_trip(text, echo6.target()), "echoed") << text;
      // A domain target is passed on for the proxy to resolve.
      EXPECT_EQ(round_trip(text, fmt::format("localhost:{}", echo4.port())), "echoed") << text;
    }
    test_support::RefusedPort closed = proxy_test::refused_port(kV4);
    EXPECT_EQ(round_trip(socks.address(), closed.target()), "Connection refused");
  }
}

TEST(Socks5PeerTest, WithCredentials) {
  SKIP_UNLESS_INSTALLED(kMicrosocks);
  test_support::TempDir dir;
  Server echo(kV4, proxy_test::echo);
  RunningProxy socks = start_microsocks(dir, kV6, {"-u", "alice", "-P", "p@ss"});
  const std::string target = echo.target();
  // The URL holds the password percent-encoded; the proxy sees it decoded.
  EXPECT_EQ(round_trip("socks5://alice:p%40ss@" + socks.address(), target), "echoed");
  EXPECT_EQ(round_trip("socks5://alice:p@ss@" + socks.address(), target), "echoed");
  EXPECT_EQ(round_trip("socks5://alice:wrong@" + socks.address(), target),
            "Password authentication failure");
  EXPECT_EQ(round_trip("socks5://" + socks.address(), target), "No acceptable auth methods");
  // Credentials of the setting replace those of the URL, and are taken as plain text.
  EXPECT_EQ(
      round_trip("socks5://alice:wrong@" + socks.address(), target, Credentials{"alice", "p@ss"}),
      "echoed");
  EXPECT_EQ(round_trip("socks5://" + socks.address(), target, Credentials{"alice", "p%40ss"}),
            "Password authentication failure");
}

TEST(HttpPeerTest, WithoutAuthentication) {
  SKIP_UNLESS_INSTALLED(kTinyproxy);
  test_support::TempDir dir;
  Server echo4(kV4, proxy_test::echo);
  Server echo6(kV6, proxy_test::echo);
  for (const Loopback* where : {&kV4, &kV6}) {
    RunningProxy http = start_tinyproxy(dir, *where);
    const std::string url = "http://" + http.address();
    EXPECT_EQ(round_trip(url, echo4.target()), "echoed") << url;
    EXPECT_EQ(round_trip(url, echo6.target()), "echoed") << url;
    EXPECT_EQ(round_trip(url, fmt::format("localhost:{}", echo4.port())), "echoed") << url;
    // tinyproxy answers a target it cannot reach with a status other than 200.
    test_support::RefusedPort closed = proxy_test::refused_port(kV4);
    EXPECT_EQ(round_trip(url, closed.target()).rfind("The HTTP code is not equal 200: ", 0), 0u);
  }
}

TEST(HttpPeerTest, BasicAuthentication) {
  SKIP_UNLESS_INSTALLED(kTinyproxy);
  test_support::TempDir dir;
  Server echo(kV4, proxy_test::echo);
  RunningProxy http = start_tinyproxy(dir, kV4, "BasicAuth alice s3cret\n");
  const std::string target = echo.target();
  EXPECT_EQ(round_trip("http://" + http.address(), target), "The HTTP code is not equal 200: 407");
  EXPECT_EQ(round_trip("http://alice:s3cret@" + http.address(), target), "echoed");
  // Percent-encoded credentials in the URL are decoded before they are sent ("%65" is "e").
  EXPECT_EQ(round_trip("http://alice:s3cr%65t@" + http.address(), target), "echoed");
  // tinyproxy answers wrong credentials with 401.
  EXPECT_EQ(round_trip("http://alice:nope@" + http.address(), target),
            "The HTTP code is not equal 200: 401");
  EXPECT_EQ(
      round_trip("http://alice:nope@" + http.address(), target, Credentials{"alice", "s3cret"}),
      "echoed");
}

}  // namespace
}  // namespace zul_common::proxy
