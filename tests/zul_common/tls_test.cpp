/*
 * Exercises the per-server memory of which TLS stack worked and whether invalid certificates were
 * accepted, along with the key it is filed under. An upsert reduces a URL to host and port and
 * writes two process-wide maps; the lookups come back through the same key, and an option gates
 * the flag when it is read. Since the maps outlive a single test, TlsCacheTest resets the state
 * around each of its tests. It feeds the option through a fake reader, while TlsOptionTest goes
 * through the stored configuration.
 */
#include "libs/zul_common/src/tls.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/process_state.h"
#include "tests/support/fixture.h"

namespace zul_common::tls {
namespace {

// Tests change this while a cache entry stays in place, which shows that the option is consulted
// at the lookup and not frozen into the entry.
std::string g_allow_insecure;
std::string fake_option(std::string_view key) {
  return key == "allow-insecure-tls-fallback" ? g_allow_insecure : std::string();
}

class TlsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_state::reset_all();
    g_allow_insecure = "Y";
    testing::set_option_reader(&fake_option);
  }
  void TearDown() override { process_state::reset_all(); }
};

TEST(TlsTypeTest, DebugFormIsTheName) {
  EXPECT_EQ(fmt::format("{}", TlsType::Plain), "Plain");
  EXPECT_EQ(fmt::format("{}", TlsType::NativeTls), "NativeTls");
  EXPECT_EQ(fmt::format("{}", TlsType::BuiltinTls), "BuiltinTls");
  EXPECT_EQ(static_cast<int>(TlsType::BuiltinTls), 2);
}

TEST(ServerKeyTest, HostAndPortPartOfTheUrl) {
  struct Case {
    std::string url, key;
  };
  const std::vector<Case> cases = {
      {"wss://user:pw@serverhost:443/path?query=1", "serverhost:443"},
      {"wss://serverhost/ws/relay", "serverhost"},
      {"serverhost:21116", "serverhost:21116"},
      {"wss://serverhost/path@b", "b"},
      {"https://Proxy.Example:8443", "Proxy.Example:8443"},
      {"wss://host?x=/y", "host"},
      {"wss://", ""},
      {"a://b://c/d", "b:"},
      {"host%20name:1/x", "host%20name:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_domain_and_port_from_url(c.url), c.key) << c.url;
}

TEST_F(TlsCacheTest, PlainUrlsNeverTouchTheCache) {
  for (std::string url : {"ws://host:21118", "http://proxy:3128"}) {
    upsert_tls_cache(url, TlsType::NativeTls, true);
    EXPECT_EQ(get_cached_tls_type(url), TlsType::Plain) << url;
    EXPECT_EQ(get_cached_tls_accept_invalid_cert(url), false) << url;
  }
  // Read the maps themselves, because the lookups answer for a plain URL without showing whether
  // the upsert stored something.
  EXPECT_TRUE(URL_TLS_TYPE().read()->empty());
  EXPECT_TRUE(URL_TLS_DANGER_ACCEPT_INVALID_CERTS().read()->empty());
  // The test is case-sensitive: an upper-case scheme is not plain.
  EXPECT_EQ(get_cached_tls_type("WS://host"), std::nullopt);
}

TEST_F(TlsCacheTest, UpsertReplacesBothEntriesOfAServer) {
  EXPECT_EQ(get_cached_tls_type("wss://serverhost:443/a"), std::nullopt);
  EXPECT_EQ(get_cached_tls_accept_invalid_cert("wss://serverhost:443/a"), std::nullopt);
  upsert_tls_cache("wss://serverhost:443/a", TlsType::NativeTls, true);
  EXPECT_EQ(get_cached_tls_type("https://serverhost:443"), TlsType::NativeTls);
  EXPECT_EQ(get_cached_tls_accept_invalid_cert("wss://serverhost:443/b"), true);
  // Same host and port with another path and query, so this overwrites the entry and the map still
  // holds one key.
  upsert_tls_cache("wss://serverhost:443/b?x", TlsType::BuiltinTls, false);
  EXPECT_EQ(get_cached_tls_type("wss://serverhost:443/a"), TlsType::BuiltinTls);
  EXPECT_EQ(get_cached_tls_accept_invalid_cert("wss://serverhost:443/a"), false);
  EXPECT_EQ(URL_TLS_TYPE().read()->size(), 1u);
  // Another port is another server.
  EXPECT_EQ(get_cached_tls_type("wss://serverhost/a"), std::nullopt);
}

TEST_F(TlsCacheTest, InvalidCertificatesOnlyWhileTheOptionIsExactlyY) {
  upsert_tls_cache("https://proxy:443", TlsType::BuiltinTls, true);
  for (std::string value : {"", "N", "y", "Y "}) {
    g_allow_insecure = value;
    EXPECT_EQ(get_cached_tls_accept_invalid_cert("https://proxy:443"), false) << value;
  }
  g_allow_insecure = "Y";
  EXPECT_EQ(get_cached_tls_accept_invalid_cert("https://proxy:443"), true);
  // With the option on, a server without an entry gives nullopt, which callers can tell from a
  // stored false.
  EXPECT_EQ(get_cached_tls_accept_invalid_cert("https://other:443"), std::nullopt);
  // The option does not gate the type lookup.
  g_allow_insecure = "N";
  EXPECT_EQ(get_cached_tls_type("https://proxy:443"), TlsType::BuiltinTls);
}

TEST_F(TlsCacheTest, ResetForgetsEveryServer) {
  upsert_tls_cache("wss://a:443", TlsType::NativeTls, true);
  upsert_tls_cache("https://b:443", TlsType::BuiltinTls, false);
  reset_tls_cache();
  for (std::string url : {"wss://a:443", "https://b:443"}) {
    EXPECT_EQ(get_cached_tls_type(url), std::nullopt) << url;
    EXPECT_EQ(get_cached_tls_accept_invalid_cert(url), std::nullopt) << url;
  }
}

class TlsOptionTest : public test_support::FreshProcessTest {};

TEST_F(TlsOptionTest, WithoutTheOptionCertificatesAreVerified) {
  // The flag is stored as true, yet reads as false until the option is set.
  upsert_tls_cache("wss://a:443", TlsType::BuiltinTls, true);
  EXPECT_EQ(get_cached_tls_accept_invalid_cert("wss://a:443"), false);
}

TEST_F(TlsOptionTest, TheStoredOptionIsRead) {
  upsert_tls_cache("wss://a:443", TlsType::BuiltinTls, true);
  config::Config::set_option("allow-insecure-tls-fallback", "Y");
  EXPECT_EQ(get_cached_tls_accept_invalid_cert("wss://a:443"), true);
}

}  // namespace
}  // namespace zul_common::tls
