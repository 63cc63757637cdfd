// The real service on a machine without a machine id, as minimal systems and containers are:
// both id files read empty in a mount namespace of the service's own. It must serve, and keep
// the secrets it seals (with the device key pair's public key then) readable across restarts.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/sandbox.h"

namespace e2e {
namespace {

namespace data = libkorvel::ipc::data;

class NoIdentityTest : public ServiceTest {
 protected:
  // Starts the service with every machine-id file that exists here hidden behind an empty
  // one; nullopt when that cannot be done here (the text says what is missing).
  std::optional<std::string> start_without_identity() {
    // A machine that has no id file at all (a minimal system, a chroot) needs nothing hidden.
    if (!fs::exists("/etc/machine-id") && !fs::exists("/var/lib/dbus/machine-id")) {
      service_ = Process::spawn({service_exe_.string()}, service_env());
      return describe(wait_serving(service_));
    }
    const std::string hide_then_run =
        R"(for f in /etc/machine-id /var/lib/dbus/machine-id; do )"
        R"(if [ -e "$f" ]; then mount --bind /dev/null "$f" || exit 97; fi; done; exec "$0")";
    Process probe = Process::spawn(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c", hide_then_run, "/bin/true"}, service_env());
    if (probe.wait_exit(20s) != 0) return std::nullopt;
    service_ = Process::spawn(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c", hide_then_run, service_exe_.string()},
        service_env());
    return describe(wait_serving(service_));
  }

  static std::string describe(const ::testing::AssertionResult& started) {
    return started ? "" : started.message();
  }
};

// Also shown in process, through the machine-id seam, by
// HandleTest.WithoutAMachineIdAFetchPushedBackKeepsTheSecretsReadableAfterARestart.
TEST_F(NoIdentityTest, ServesAndKeepsItsSecretsAcrossARestart) {
  std::optional<std::string> started = start_without_identity();
  if (!started) {
    GTEST_SKIP() << "no private mount namespace here (unshare -m refused) to hide the machine-id "
                    "files from the service";
  }
  ASSERT_EQ(*started, "");
  // At once: the first fetch makes the key pair that seals the secrets here, and must hand it
  // out, since a peer pushes back what it fetched.
  std::optional<data::ConfigPair> first = fetch();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->first.id.empty());
  EXPECT_FALSE(first->first.key_pair.first.empty());
  // The id was looked for and not found: the log says so, and the service went on.
  bool told = false;
  for (const std::string& m : log_messages())
    told = told || m.starts_with("Failed to get machine uid: ");
  EXPECT_TRUE(told);

  first->second.unlock_pin = "246810";
  const fs::path push = dir_.path() / "push.json";
  test_support::write_file(push, libkorvel::ipc::encode_data(libkorvel::ipc::Data{
                                     data::SyncConfig{zul_common::Box<data::ConfigPair>(*first)}}));
  PeerRun run = peer({"push=" + push.string()});
  EXPECT_THAT(run.lines, ::testing::ElementsAre(R"(msg {"t":"SyncConfig","c":null})"));

  service_ = Process();  // killed right after the acknowledgement
  clear_socket_dir();
  ASSERT_EQ(start_without_identity(), std::optional<std::string>(""));
  std::optional<data::ConfigPair> again = fetch();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.id, first->first.id);
  EXPECT_EQ(again->second.unlock_pin, "246810");
}

}  // namespace
}  // namespace e2e
