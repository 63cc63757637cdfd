/*
 * Covers small helpers: the user and application names, the public server check, the role of a
 * process by its command line, and the fingerprint text of a key. Most are fed tables of inputs
 * with the expected answers. The name tests use a fresh process state, because the application
 * name is a global that they overwrite.
 */
#include "src/common/common.h"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "tests/libkorvel/peer_process.h"
#include "tests/support/fixture.h"

namespace libkorvel::common {
namespace {

class CommonTest : public test_support::FreshProcessTest {};

TEST_F(CommonTest, UsernameOfTheEffectiveUser) {
  struct passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(username(), entry->pw_name);
}

TEST_F(CommonTest, UsernameWithoutAnEntryIsUnknown) {
  SKIP_UNLESS_ROOT();
  constexpr uid_t kUnlisted = 54321;
  ASSERT_EQ(::getpwuid(kUnlisted), nullptr);
  // Switching to another user needs root and would affect the whole process, so the lookup runs in
  // a child; its exit status 0 means that the name was "unknown".
  test_peer::Child child =
      test_peer::fork_child(kUnlisted, [] { return username() == "unknown" ? 0 : 1; });
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(CommonTest, ApplicationNameAndCustomClient) {
  EXPECT_EQ(get_app_name(), "Tavrin");
  EXPECT_TRUE(is_custom_client());
  zul_common::config::APP_NAME().write()->assign("Korvel");
  EXPECT_EQ(get_app_name(), "Korvel");
  EXPECT_FALSE(is_custom_client());
  // The comparison with "Korvel" is exact, so a change of case alone makes it a custom client.
  zul_common::config::APP_NAME().write()->assign("korvel");
  EXPECT_TRUE(is_custom_client());
}

TEST(IsPublicTest, DomainFollowedBySlashOrAtTheEnd) {
  const std::string domain = ZUL_PUBLIC_SERVER_DOMAIN;
  std::string upper;
  // The cast matters: toupper is undefined for a negative char value.
  for (char c : domain) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string address;
    bool is_public;
  };
  // Text before the domain and its case do not matter, but what follows does: a port or a further
  // label makes the address not public.
  const std::vector<Case> cases = {
      {"", false},
      {domain, true},
      {"rendezvous." + domain, true},
      {"https://" + upper + "/api", true},
      {upper + "/", true},
      {domain + ":21116", false},
      {"example.org", false},
      {domain + ".example.org", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_public(c.address), c.is_public) << c.address;
}

TEST(ProcessRoleTest, SecondElementDecides) {
  struct Case {
    std::vector<std::string> args;
    bool is_server, is_main;
  };
  // Both roles can be false: "--serverx" begins with two dashes, so it is not main, yet it is not
  // exactly "--server". A single dash, as in "-x", still counts as main.
  const std::vector<Case> cases = {
      {{"service", "--server"}, true, false},
      {{"service"}, false, true},
      {{}, false, true},
      {{"service", "--check-hwcodec-config"}, false, false},
      {{"service", "-x"}, false, true},
      {{"service", "x", "--server"}, false, true},
      {{"service", "--server", "x"}, true, false},
      {{"service", "--serverx"}, false, false},
  };
  for (const Case& c : cases) {
    ProcessRole role = process_role_of(c.args);
    std::string shown = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(role.is_server, c.is_server) << shown;
    EXPECT_EQ(role.is_main, c.is_main) << shown;
  }
}

TEST(ProcessRoleTest, ThisProcessHasTheRoleOfItsCommandLine) {
  // The test runner passes options such as --gtest_filter, or nothing.
  const std::vector<std::string>& args = ::testing::internal::GetArgvs();
  ProcessRole expected = process_role_of(args);
  EXPECT_EQ(is_server(), expected.is_server);
  EXPECT_EQ(is_main(), expected.is_main);
}

TEST(FingerprintTest, GroupsOfFourHexDigits) {
  EXPECT_EQ(pk_to_fingerprint({}), "");
  EXPECT_EQ(pk_to_fingerprint({0x0a, 0xff}), "0aff");
  // An odd byte count leaves a short last group, with no space after it.
  EXPECT_EQ(pk_to_fingerprint({1, 2, 3}), "0102 03");
  std::vector<uint8_t> key(32, 0xab);
  std::string fingerprint = pk_to_fingerprint(key);
  // 32 bytes give 64 digits in 16 groups, with 15 spaces between them: 79.
  EXPECT_EQ(fingerprint.size(), 79u);
  EXPECT_EQ(fingerprint.substr(0, 10), "abab abab ");
}

}  // namespace
}  // namespace libkorvel::common
