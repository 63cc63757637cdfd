/*
 * Runs real TLS handshakes against a local server to pin down what each client configuration
 * accepts. Two sources of configurations are compared: client_config, which uses compiled-in roots
 * plus the system trust store, and native_tls::connector, which follows the SSL_CERT_FILE
 * variable. Each test prepares a certificate and a trust source, builds the configuration after
 * that, and passes it to handshake, which returns an empty string on success or the error text.
 * The accepting forms differ too: one skips the host name check, the other keeps it.
 */
#include "libs/zul_common/src/verifier.h"

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zul_common/src/native_tls.h"
#include "libs/zul_common/src/timeout.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_pki.h"
#include "tests/support/ws_test_server.h"

namespace zul_common::verifier {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::CertAndKey;
using test_support::WsServerOptions;
using test_support::WsTestServer;
using ::testing::HasSubstr;

// A TLS handshake with `config` to the server at 127.0.0.1:`port`, naming it `host`; the
// handshake error's text, or "" on success. Bounded, so a fault cannot hang the test.
std::string handshake(const ClientConfigPtr& config, uint16_t port, const std::string& host) {
  // Both lambdas capture by reference. That holds because run blocks until the coroutine is done,
  // so the arguments and the lambdas outlive every suspension.
  auto attempt = [&]() -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    asio::ssl::stream<tcp::socket> tls(executor, config->context());
    auto [cec] = co_await tls.lowest_layer().async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
        asio::as_tuple(asio::use_awaitable));
    if (cec) co_return "connect: " + cec.message();
    if (auto named = config->name_server(tls.native_handle(), host); !named) {
      co_return "name: " + named.error().message();
    }
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
    co_return hec ? hec.message() : std::string();
  };
  auto bounded = [&]() -> asio::awaitable<std::string> {
    auto r = co_await zul_common::timeout(5000, attempt());
    // A timeout comes back as text like any other failure, so a stalled handshake fails the
    // comparison in the test with a readable message.
    co_return r ? *r : r.error().message();
  };
  return test_support::run(bounded());
}

class VerifierTest : public test_support::FreshProcessTest {
 protected:
  // A CA of the test's own, trusted by nothing on the machine, and a server it signs.
  CertAndKey ca_ = test_support::make_test_ca("Test Root");
  // Initialised from ca_, so it must stay declared after it: members are built in declaration
  // order.
  CertAndKey server_cert_ =
      test_support::make_server_cert(ca_, "localhost", test_support::loopback_names());
  test_support::TempDir dir_;
};

TEST_F(VerifierTest, BuiltinRootsAreCompiledIn) {
  // The public bundle holds well over a hundred roots; a broken build step holds none.
  EXPECT_GT(builtin_root_count(), 100u);
}

TEST_F(VerifierTest, AcceptingAnyCertificateIgnoresIssuerAndNames) {
  // Self-signed and naming another host: only the accepting configuration gets through.
  WsTestServer server(WsServerOptions{
      .tls = test_support::make_self_signed_cert("other.invalid", {"DNS:other.invalid"})});
  auto accepting = client_config(true);
  ASSERT_TRUE(accepting);
  EXPECT_EQ((*accepting)->host_check(), HostCheck::None);
  EXPECT_EQ(handshake(*accepting, server.port(), "localhost"), "");
  auto verifying = client_config(false);
  ASSERT_TRUE(verifying);
  EXPECT_THAT(handshake(*verifying, server.port(), "localhost"),
              HasSubstr("certificate verify failed"));
  // Two clients connected but one handshake is counted: the verifying client broke off before the
  // server could finish its side.
  EXPECT_EQ(server.tls_handshakes(), 1);
}

TEST_F(VerifierTest, VerifyingTrustsTheSystemStoreAndIgnoresTheEnvironment) {
  WsTestServer server(WsServerOptions{.tls = server_cert_});
  auto ca_file = dir_.path() / "ca.pem";
  test_support::write_file(ca_file, ca_.cert_pem);
  // The environment names the test CA: the built-in stack must not look there.
  test_support::ScopedEnv cert_file("SSL_CERT_FILE", ca_file.string());
  test_support::ScopedEnv cert_dir("SSL_CERT_DIR", dir_.path().string());
  auto config = client_config(false);
  ASSERT_TRUE(config);
  // Both variables name the test CA and the chain is still refused, so the configuration took no
  // roots from them.
  EXPECT_THAT(handshake(*config, server.port(), "localhost"),
              HasSubstr("certificate verify failed"));

  // Once the system's trust store holds the CA, the same server verifies, by name and by
  // address, and a name it does not carry is refused.
  auto store = dir_.path() / "store.pem";
  // The store mixes the CA with leading text and a block whose body does not decode. Loading has
  // to skip both and still keep the good certificate, or the handshakes below would fail.
  test_support::write_file(store, "junk before\n" + ca_.cert_pem +
                                      "-----BEGIN CERTIFICATE-----\nnot base64\n"
                                      "-----END CERTIFICATE-----\n");
  testing::set_system_trust_store(store.string());
  // Built again after the store path changed; the configuration above was made without the test
  // CA.
  config = client_config(false);
  ASSERT_TRUE(config);
  EXPECT_EQ(handshake(*config, server.port(), "localhost"), "");
  EXPECT_EQ(handshake(*config, server.port(), "127.0.0.1"), "");
  EXPECT_THAT(handshake(*config, server.port(), "other.invalid"),
              HasSubstr("certificate verify failed"));
}

TEST_F(VerifierTest, UnreadableTrustStoreWarnsAndKeepsTheBuiltinRoots) {
  test_support::LogCapture logs;
  std::string missing = (dir_.path() / "missing.pem").string();
  // The path lies in the test's own temporary directory and is not created, so reading it gives
  // the "not found" error quoted below.
  testing::set_system_trust_store(missing);
  auto config = client_config(false);
  ASSERT_TRUE(config);
  auto records = logs.records();
  // One record exactly, and the configuration was still returned: an unreadable store is reported,
  // not treated as a failure.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "zul_common::verifier");
  EXPECT_EQ(records[0].message,
            "native root CA certificate loading errors: [Error { context: \"failed to read trust "
            "store file\", path: \"" +
                missing +
                "\", error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" } "
                "}]");
  // The accepting configuration reads no store and says nothing.
  logs.clear();
  ASSERT_TRUE(client_config(true));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(VerifierTest, TheSystemTrustStoreOfThisMachineLoadsQuietly) {
  test_support::LogCapture logs;
  ASSERT_TRUE(client_config(false));
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
}

TEST_F(VerifierTest, NativeTlsFollowsTheEnvironment) {
  WsTestServer server(WsServerOptions{.tls = server_cert_});
  auto ca_file = dir_.path() / "ca.pem";
  test_support::write_file(ca_file, ca_.cert_pem);
  {
    // Built while the variable does not yet name the CA, which shows that the success further down
    // comes from the variable and not from the machine's own roots.
    auto config = native_tls::connector(false);
    ASSERT_TRUE(config);
    EXPECT_THAT(handshake(*config, server.port(), "localhost"),
                HasSubstr("certificate verify failed"));
  }
  test_support::ScopedEnv cert_file("SSL_CERT_FILE", ca_file.string());
  // A new connector is needed here, built after the variable is set.
  auto config = native_tls::connector(false);
  ASSERT_TRUE(config);
  EXPECT_EQ(handshake(*config, server.port(), "localhost"), "");
  EXPECT_EQ(handshake(*config, server.port(), "127.0.0.1"), "");
  EXPECT_THAT(handshake(*config, server.port(), "other.invalid"),
              HasSubstr("certificate verify failed"));
}

TEST_F(VerifierTest, NativeTlsAcceptingInvalidChainsStillChecksTheName) {
  WsTestServer server(WsServerOptions{
      .tls = test_support::make_self_signed_cert("localhost", test_support::loopback_names())});
  auto verifying = native_tls::connector(false);
  ASSERT_TRUE(verifying);
  EXPECT_THAT(handshake(*verifying, server.port(), "localhost"),
              HasSubstr("certificate verify failed"));
  auto accepting = native_tls::connector(true);
  ASSERT_TRUE(accepting);
  // Accepting an invalid chain leaves the host check Required, whereas client_config(true) reports
  // None. The self-signed certificate therefore passes for "localhost" and fails for any name it
  // does not carry.
  EXPECT_EQ((*accepting)->host_check(), HostCheck::Required);
  EXPECT_EQ(handshake(*accepting, server.port(), "localhost"), "");
  EXPECT_THAT(handshake(*accepting, server.port(), "other.invalid"),
              HasSubstr("certificate verify failed"));
  EXPECT_THAT(handshake(*accepting, server.port(), "127.0.0.2"),
              HasSubstr("certificate verify failed"));
}

}  // namespace
}  // namespace zul_common::verifier
