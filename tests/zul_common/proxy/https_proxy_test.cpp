// The HTTPS proxy road against real peers: stunnel in front of tinyproxy, with a certificate
// from a test CA that only the operating system's TLS trusts (through SSL_CERT_FILE), and a
// second service with a self-signed certificate for "other.invalid" that nothing trusts. Each
// service sits behind a counting relay, so the tests see how many connections each road made.
// A fifth service, self-signed for the loopback names (so only accepting invalid certificates
// gets through, and then with either stack), answers the first CONNECT with 407 and every later
// one with 200.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/proxy.h"
#include "libs/zul_common/src/timeout.h"
#include "libs/zul_common/src/tls.h"
#include "libs/zul_common/src/verifier.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_pki.h"
#include "tests/zul_common/proxy/peers.h"

namespace zul_common::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using log::Level;
using proxy_test::host_port;
using proxy_test::kStunnel;
using proxy_test::kTinyproxy;
using proxy_test::kV4;
using proxy_test::kV6;
using proxy_test::Loopback;
using proxy_test::Program;
using proxy_test::RunningProxy;
using proxy_test::Server;
using tls::TlsType;

// Each test sets this before it connects, because neither SetUp nor TearDown puts it back to "N".
std::string g_allow_insecure = "N";
// Stands in for the option store of the TLS code. Other keys read as empty, so no setting of the
// machine reaches the tests.
std::string fake_option(std::string_view key) {
  return key == "allow-insecure-tls-fallback" ? g_allow_insecure : std::string();
}

// Everything the tests share: the CA, tinyproxy twice (open, and with Basic authentication),
// one stunnel process with four services, a relay in front of each, and an echo target.
class HttpsPeers {
 public:
  // The values index specs, stunnel_ports_ and relays_, so a new service needs the same position
  // here and in specs.
  enum Service { kGood, kOtherName, kAuth, kGoodV6, kRefusesFirstConnect };

  HttpsPeers() {
    // The CA signs only the "good" certificate. The other two are self-signed, so trusting the CA
    // does not help them.
    ca_ = test_support::make_test_ca("Proxy Test CA");
    proxy_test::write_file(dir_.path() / "ca.pem", ca_.cert_pem);
    auto good = test_support::make_server_cert(ca_, "localhost", test_support::loopback_names());
    // Certificate and key share one file because the stunnel configuration names only "cert",
    // where stunnel then looks for the key as well.
    proxy_test::write_file(dir_.path() / "good.pem", good.cert_pem + good.key_pem);
    auto other = test_support::make_self_signed_cert("other.invalid", {"DNS:other.invalid"});
    proxy_test::write_file(dir_.path() / "other.pem", other.cert_pem + other.key_pem);
    auto self = test_support::make_self_signed_cert("localhost", test_support::loopback_names());
    proxy_test::write_file(dir_.path() / "self.pem", self.cert_pem + self.key_pem);

    // The backends have to exist before specs is built, since their ports are copied into it.
    open_port_ = start_tinyproxy("");
    auth_port_ = start_tinyproxy("BasicAuth alice s3cret\n");
    struct Spec {
      const Loopback* where;
      const char* cert;
      uint16_t backend;
    };
    // In the order of Service. The last backend is the in-process server, which is already
    // listening because members are initialised before this body runs.
    const Spec specs[] = {{&kV4, "good.pem", open_port_},
                          {&kV4, "other.pem", open_port_},
                          {&kV4, "good.pem", auth_port_},
                          {&kV6, "good.pem", open_port_},
                          {&kV4, "self.pem", refuses_first_.port()}};
    // The ports are free when chosen but may be taken by another test before stunnel binds
    // them, and stunnel then ends: it is started again on new ports, three times at most.
    std::string log;
    for (int attempt = 0; attempt < 3 && stunnel_ports_.empty(); ++attempt) {
      // Staying in the foreground keeps stunnel a child that Program can hold on to, and the empty
      // pid setting stops it from writing a pid file.
      std::string conf = "foreground = yes\npid =\ndebug = 3\n";
      // Ports are collected locally and reach stunnel_ports_ only once all services listen, so a
      // failed attempt leaves that member empty and the loop goes on.
      std::vector<uint16_t> ports;
      for (const Spec& spec : specs) {
        ports.push_back(proxy_test::free_port(*spec.where));
        // stunnel writes an IPv6 listener without brackets: "::1:PORT".
        conf += fmt::format("[s{}]\naccept = {}:{}\nconnect = 127.0.0.1:{}\ncert = {}\n",
                            ports.size() - 1, spec.where->text, ports.back(), spec.backend,
                            (dir_.path() / spec.cert).string());
      }
      proxy_test::write_file(dir_.path() / "stunnel.conf", conf);
      auto stunnel = std::make_unique<Program>(
          std::vector<std::string>{kStunnel, (dir_.path() / "stunnel.conf").string()},
          dir_.path() / "stunnel.log");
      bool listening = true;
      for (size_t i = 0; i < ports.size() && listening; ++i) {
        // The first port gets 20 seconds because it includes the start of the process; the others
        // should follow quickly and get 5.
        listening = proxy_test::wait_listening(*specs[i].where, ports[i],
                                               std::chrono::seconds(i == 0 ? 20 : 5));
      }
      if (!listening) {
        // The process is dropped before its log is read and before the next attempt uses the same
        // log file.
        stunnel.reset();
        log = test_support::read_file(dir_.path() / "stunnel.log").value_or("(no log)");
        continue;
      }
      stunnel_ports_ = std::move(ports);
      programs_.push_back(std::move(stunnel));
    }
    if (stunnel_ports_.empty()) {
      ADD_FAILURE() << "stunnel did not start; its last log:\n" << log;
      return;
    }
    for (size_t i = 0; i < stunnel_ports_.size(); ++i) {
      // One relay for each service at the same index. Clients use the relay's port, so a
      // connection is counted even when its TLS handshake fails.
      relays_.push_back(std::make_unique<Server>(
          *specs[i].where, proxy_test::relay_to(*specs[i].where, stunnel_ports_[i])));
    }
  }

  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  // The proxy URL of a service (through its relay).
  std::string url(Service s, const std::string& userinfo = "") const {
    const Loopback& where = s == kGoodV6 ? kV6 : kV4;
    return "https://" + userinfo + host_port(where, relays_[s]->port());
  }
  // The TLS cache is looked up by the URL without user information, so connections with and
  // without credentials share one entry.
  std::string key(Service s) const { return url(s); }
  // Counts since the relay started, not since the test began; tests compare the values before and
  // after.
  int connections(Service s) const { return relays_[s]->accepted(); }
  const Server& echo() const { return echo_; }

 private:
  uint16_t start_tinyproxy(const std::string& extra) {
    tinyproxies_.push_back(proxy_test::start_tinyproxy(dir_, kV4, extra));
    return tinyproxies_.back().port;
  }

  // Declared first and so destroyed last, after the programs that use files in it.
  test_support::TempDir dir_;
  test_support::CertAndKey ca_;
  uint16_t open_port_ = 0;
  uint16_t auth_port_ = 0;
  std::vector<uint16_t> stunnel_ports_;
  std::vector<RunningProxy> tinyproxies_;
  std::vector<std::unique_ptr<Program>> programs_;
  std::vector<std::unique_ptr<Server>> relays_;
  Server echo_{kV4, proxy_test::echo};
  // Declared before refuses_first_, whose handler uses it from the moment that server starts until
  // it ends.
  std::atomic<int> connects_{0};
  Server refuses_first_{kV4, [this](int fd) {
                          proxy_test::read_until(fd, "\r\n\r\n");
                          // Counted over the life of the peers, so only the first request of the
                          // whole suite is refused. A second table row relying on the 407 would
                          // not get it.
                          if (++connects_ == 1) {
                            proxy_test::write_text(
                                fd, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
                            return;
                          }
                          proxy_test::write_text(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
                          proxy_test::echo(fd);
                        }};
};

class HttpsProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves peers_ null when a program is missing; SetUp then skips each test before it uses the
    // pointer.
    if (!proxy_test::installed(kStunnel) || !proxy_test::installed(kTinyproxy)) return;
    peers_ = new HttpsPeers();
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  void SetUp() override {
    if (!proxy_test::installed(kStunnel)) GTEST_SKIP() << kStunnel << " is not installed";
    if (!proxy_test::installed(kTinyproxy)) GTEST_SKIP() << kTinyproxy << " is not installed";
    // The operating system's TLS trusts the test CA; the built-in stack does not.
    previous_cert_file_ = std::getenv("SSL_CERT_FILE")
                              ? std::optional<std::string>(std::getenv("SSL_CERT_FILE"))
                              : std::nullopt;
    ::setenv("SSL_CERT_FILE", peers_->ca_file().c_str(), 1);
    tls::testing::set_option_reader(&fake_option);
    // What one test learned about a proxy would change the first attempt of the next, so the cache
    // is emptied before and after each test.
    tls::reset_tls_cache();
  }
  void TearDown() override {
    // Puts back the value saved by SetUp, or removes the variable when none was saved.
    if (previous_cert_file_) {
      ::setenv("SSL_CERT_FILE", previous_cert_file_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    tls::testing::set_option_reader(nullptr);
    // The empty path takes the test CA out of the built-in stack's trust again.
    verifier::testing::set_system_trust_store("");
    tls::reset_tls_cache();
  }

  // Connects through `proxy_url` to the echo server and checks a round trip; the error text
  // when anything fails.
  static std::string round_trip(const std::string& proxy_url, uint64_t ms = 5000,
                                tcp::endpoint* local = nullptr) {
    // The lambda captures by reference and is called in place. Its closure and the captured
    // arguments outlive the coroutine because run returns only when the coroutine has ended.
    return test_support::run([&]() -> asio::awaitable<std::string> {
      ProxyResult<Proxy> p = Proxy::create(proxy_url, ms);
      if (!p) co_return p.error().display();
      auto connected = co_await std::move(*p).connect(peers_->echo().target(), std::nullopt);
      if (!connected) co_return connected.error().message();
      // Stored before the echo, so the address is known even if the round trip then fails.
      if (local) *local = connected->local_addr;
      co_return co_await proxy_test::echo_through(*connected->stream);
    }());
  }

  // Gives the cached state of a proxy as one comparable text, such as "BuiltinTls true", where the
  // second word tells whether invalid certificates are accepted. A dash means that a type is
  // cached without a flag, and "nothing" that no type is cached.
  static std::string cached(const std::string& key) {
    auto type = tls::get_cached_tls_type(key);
    // The flags are keyed by domain and port, so the URL is reduced to that form first, while the
    // type lookup above takes the URL itself.
    auto flag = tls::URL_TLS_DANGER_ACCEPT_INVALID_CERTS().read()->count(
                    tls::get_domain_and_port_from_url(key))
                    ? std::optional<bool>(tls::URL_TLS_DANGER_ACCEPT_INVALID_CERTS().read()->at(
                          tls::get_domain_and_port_from_url(key)))
                    : std::nullopt;
    if (!type) return "nothing";
    return fmt::format("{} {}", tls::debug_name(*type), flag ? (*flag ? "true" : "false") : "-");
  }

  static HttpsPeers* peers_;
  std::optional<std::string> previous_cert_file_;
};

HttpsPeers* HttpsProxyTest::peers_ = nullptr;

const std::string kW1 =
    "Falling back to built-in TLS (accept invalid cert) for HTTPS proxy server.";
const std::string kW2 = "Falling back to system TLS for HTTPS proxy server.";

// The warning and error lines of the proxy road.
std::vector<std::string> proxy_lines(const test_support::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    // More severe levels compare lower, so this keeps errors and warnings and drops the rest.
    if (r.target != kLogTarget || r.level > Level::Warn) continue;
    out.push_back(fmt::format("{}: {}", r.level == Level::Error ? "E" : "W", r.message));
  }
  return out;
}

TEST_F(HttpsProxyTest, FallbackChainsByStartingState) {
  // One starting state and its expected outcome. With nothing cached, the built-in stack first
  // tries with verification. Option Y adds an attempt that accepts any certificate, and system TLS
  // follows if that fails too; with N, system TLS comes directly second. A cached built-in type
  // gets one attempt and no fallback.
  struct Row {
    std::string name;
    HttpsPeers::Service service;
    std::string option;             // "allow-insecure-tls-fallback"
    std::optional<TlsType> cached;  // what the cache holds before
    // Honoured only while the option is "Y": a cached true with option N still verifies and fails.
    // System TLS verifies whatever the flag says.
    bool cached_flag = false;
    bool trust_ca_in_builtin = false;  // the built-in stack's system store holds the test CA
    // An error is compared by its beginning only, since the rest depends on the TLS library.
    std::string result;                // "echoed" or the error text
    // For the 407 proxy with option Y this is 3, as each of the three attempts completes TLS and
    // is then refused. For the self-signed one it is also 3: verification fails, the accepting
    // attempt uses up the single 407, and system TLS rejects the certificate. Cached system TLS
    // takes 2 connections even when it works.
    int connections;                   // TCP connections made to the proxy
    // Compared by their beginnings, so "E: " stands for an error line of any wording. Cached
    // system TLS writes no line, even on failure.
    std::vector<std::string> lines;    // warning (W) and error (E) lines, in order
    // Success stores the type and flag that worked. Failure stores nothing and leaves an earlier
    // entry as it was.
    std::string cache_after;
  };
  using P = HttpsPeers;
  const auto none = std::nullopt;
  const std::string native = "The native tls error: ";
  const std::string io = "IO Error: ";
  const std::string w1 = "W: " + kW1, w2 = "W: " + kW2;
  // clang-format off
  const std::vector<Row> rows = {
      // name, proxy, option, cached type and flag, built-in trusts the CA,
      // result, connections, log lines, cache afterwards
      {"CA proxy, nothing cached, option Y", P::kGood, "Y", none, false, false,
       "echoed", 2, {w1}, "BuiltinTls true"},
      {"CA proxy, nothing cached, option N", P::kGood, "N", none, false, false,
       "echoed", 2, {w2}, "NativeTls false"},
      {"other.invalid, nothing cached, option Y", P::kOtherName, "Y", none, false, false,
       "echoed", 2, {w1}, "BuiltinTls true"},
      {"other.invalid, nothing cached, option N", P::kOtherName, "N", none, false, false,
       native, 2, {w2}, "nothing"},
      {"CA proxy, built-in cached (false), option N", P::kGood, "N", TlsType::BuiltinTls, false, false,
       io, 1, {"E: "}, "BuiltinTls false"},
      {"CA proxy, built-in cached (true), option Y", P::kGood, "Y", TlsType::BuiltinTls, true, false,
       "echoed", 1, {}, "BuiltinTls true"},
      {"CA proxy, built-in cached (true), option N", P::kGood, "N", TlsType::BuiltinTls, true, false,
       io, 1, {"E: "}, "BuiltinTls true"},
      {"CA proxy, system TLS cached (false), option N", P::kGood, "N", TlsType::NativeTls, false, false,
       "echoed", 2, {}, "NativeTls false"},
      {"other.invalid, system TLS cached (false), option Y", P::kOtherName, "Y", TlsType::NativeTls, false, false,
       native, 2, {}, "NativeTls false"},
      {"other.invalid, system TLS cached (true), option Y", P::kOtherName, "Y", TlsType::NativeTls, true, false,
       native, 2, {}, "NativeTls true"},
      {"IPv6 CA proxy, nothing cached, option N", P::kGoodV6, "N", none, false, false,
       "echoed", 2, {w2}, "NativeTls false"},
      {"407 over working TLS, nothing cached, option N", P::kAuth, "N", none, false, true,
       "The HTTP code is not equal 200: 407", 2, {w2}, "nothing"},
      {"407 over working TLS, nothing cached, option Y", P::kAuth, "Y", none, false, true,
       "The HTTP code is not equal 200: 407", 3, {w1, w2}, "nothing"},
      {"built-in trusting the CA, nothing cached, option Y", P::kGood, "Y", none, false, true,
       "echoed", 1, {}, "BuiltinTls false"},
      // The system TLS attempt verifies, as the chain's first attempt did, though the second
      // one accepted any certificate.
      {"self-signed, first CONNECT refused, nothing cached, option Y", P::kRefusesFirstConnect, "Y",
       none, false, false, native, 3, {w1, w2}, "nothing"},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows share services, so an entry left by one row would alter the starting state of the next.
    tls::reset_tls_cache();
    g_allow_insecure = row.option;
    verifier::testing::set_system_trust_store(row.trust_ca_in_builtin ? peers_->ca_file().string()
                                                                      : "");
    const std::string key = peers_->key(row.service);
    if (row.cached) tls::upsert_tls_cache(key, *row.cached, row.cached_flag);
    // Taken after the preparation and just before the connection, because the relay's counter is
    // never reset.
    const int before = peers_->connections(row.service);
    test_support::LogCapture logs;
    const std::string result = round_trip(peers_->url(row.service));
    if (row.result == "echoed") {
      EXPECT_EQ(result, "echoed");
    } else {
      // rfind with position 0 matches only at the start of the text, which makes it a prefix test.
      EXPECT_EQ(result.rfind(row.result, 0), 0u) << result;
    }
    EXPECT_EQ(peers_->connections(row.service) - before, row.connections);
    std::vector<std::string> lines = proxy_lines(logs);
    // A different number of lines ends the whole test here, rows still to come included, and keeps
    // the loop below within both vectors.
    ASSERT_EQ(lines.size(), row.lines.size()) << fmt::format("{}", fmt::join(lines, " | "));
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(row.lines[i], 0), 0u) << lines[i];
    }
    EXPECT_EQ(cached(key), row.cache_after);
  }
}

TEST_F(HttpsProxyTest, ErrorLineNamesTheFailure) {
  g_allow_insecure = "N";
  // A cached built-in type with flag false rules out any fallback, so exactly one error line and
  // no warning is expected.
  tls::upsert_tls_cache(peers_->key(HttpsPeers::kGood), TlsType::BuiltinTls, false);
  test_support::LogCapture logs;
  const std::string result = round_trip(peers_->url(HttpsPeers::kGood));
  auto lines = proxy_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("E: Failed to connect to the HTTPS proxy server: IoError(", 0), 0u)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(").")) << lines[0];
  // The log line shows the error's kind, while the text returned to the caller has to carry the
  // cause given by the TLS library.
  EXPECT_NE(result.find("certificate verify failed"), std::string::npos) << result;
}

TEST_F(HttpsProxyTest, NextConnectionStartsWithWhatWorked) {
  g_allow_insecure = "Y";
  const auto service = HttpsPeers::kOtherName;
  int before = peers_->connections(service);
  EXPECT_EQ(round_trip(peers_->url(service)), "echoed");
  // The verifying attempt fails on the untrusted certificate and the accepting one succeeds, which
  // caches the built-in type with flag true.
  EXPECT_EQ(peers_->connections(service) - before, 2);
  before = peers_->connections(service);
  // The capture starts after the first round trip, whose fallback warning would otherwise be
  // counted below.
  test_support::LogCapture logs;
  EXPECT_EQ(round_trip(peers_->url(service)), "echoed");
  // The cached flag lets the first attempt accept the certificate, so no second connection is
  // needed.
  EXPECT_EQ(peers_->connections(service) - before, 1);
  EXPECT_TRUE(proxy_lines(logs).empty());
}

TEST_F(HttpsProxyTest, CachedSystemTlsKeepsTheFirstConnectionsAddress) {
  g_allow_insecure = "N";
  tls::upsert_tls_cache(peers_->key(HttpsPeers::kGood), TlsType::NativeTls, false);
  // Starts with port 0, so the non-zero port checked below shows that the address was filled in.
  tcp::endpoint local;
  EXPECT_EQ(round_trip(peers_->url(HttpsPeers::kGood), 5000, &local), "echoed");
  EXPECT_EQ(local.address().to_string(), "127.0.0.1");
  EXPECT_NE(local.port(), 0);
}

TEST_F(HttpsProxyTest, CredentialsOfTheUrlOpenTheAuthenticatedProxy) {
  g_allow_insecure = "N";
  // With the CA trusted, the first verifying attempt succeeds, so the cached flag is false and no
  // fallback hides a problem with the credentials.
  verifier::testing::set_system_trust_store(peers_->ca_file().string());
  EXPECT_EQ(round_trip(peers_->url(HttpsPeers::kAuth, "alice:s3cret@")), "echoed");
  // Looked up without the credentials, although the connection was made with them.
  EXPECT_EQ(cached(peers_->key(HttpsPeers::kAuth)), "BuiltinTls false");
}

TEST_F(HttpsProxyTest, SilentTlsHandshakeRunsIntoTheTimeLimit) {
  g_allow_insecure = "Y";
  // Accepts the connection and keeps reading for a text that does not come, so the client's
  // handshake gets no answer.
  Server silent(kV4, [](int fd) { proxy_test::read_until(fd, "never"); });
  test_support::LogCapture logs;
  EXPECT_EQ(round_trip(fmt::format("https://127.0.0.1:{}", silent.port()), 300),
            "deadline has elapsed");
  // Option Y would permit further attempts, but running out of time ends the chain: one
  // connection, no fallback warning and nothing cached.
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_TRUE(proxy_lines(logs).empty());
  EXPECT_EQ(cached(fmt::format("https://127.0.0.1:{}", silent.port())), "nothing");
}

}  // namespace
}  // namespace zul_common::proxy
