// Who may talk on the protected channels: the real service with sibling and stranger peers,
// a console owned by another user (bind-mounted in a mount namespace of the service's own),
// and an in-process server for the same-file rules, the input channels and the throttle.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "src/ipc/auth/ipc_auth.h"
#include "src/ipc/server.h"
#include "tests/e2e/sandbox.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_channel.h"

namespace e2e {
namespace {

using zul_common::log::Level;

constexpr uid_t kConsoleUser = 4242;
constexpr uid_t kOtherUser = 4343;

// A peer that got in prints exactly one line, which parses as a message. Anything else, no output
// included, counts as refused.
bool admitted(const PeerRun& run) {
  return run.lines.size() == 1 && message_of(run.lines[0]).has_value();
}

// Builds the whole expected log text, with postfix and pid each used twice. fs::canonical resolves
// links and throws when the file does not exist, so both programs must be in place.
std::string mismatch_line(std::string_view postfix, pid_t pid, const fs::path& peer,
                          const fs::path& current) {
  return fmt::format(
      "Rejected unauthorized connection on protected service-scoped IPC channel due to "
      "executable mismatch: postfix={0}, peer_pid=Some({1}), err=Peer executable path mismatch "
      "on ipc channel '{0}': peer_pid={1}, peer_exe='{2}', current_exe='{3}'",
      postfix, pid, fs::canonical(peer).string(), fs::canonical(current).string());
}

std::string user_line(uid_t peer, uid_t console) {
  return fmt::format(
      "Rejected unauthorized connection on protected service-scoped IPC channel: "
      "postfix=_service, peer_uid=Some({}), active_uid=Some({})",
      peer, console);
}

using ServiceAdmissionTest = ServiceTest;

TEST_F(ServiceAdmissionTest, SiblingNamedAfterTheApplicationIsAdmittedWhateverItsCase) {
  ASSERT_TRUE(start_service());
  for (const char* name : {"Tavrin", "TAVRIN", "tavrin"}) {
    const fs::path sibling = dir_.path() / name;
    install(kPeerExe, sibling);
    EXPECT_TRUE(admitted(peer({"fetch"}, sibling))) << name;
  }
  for (const std::string& m : log_messages()) EXPECT_FALSE(m.starts_with("Rejected")) << m;
}

TEST_F(ServiceAdmissionTest, PeerUnderAnotherNameOrInAnotherDirectoryIsRefused) {
  ASSERT_TRUE(start_service());
  // Each program breaks one half of the rule: the first has the right directory but another name,
  // the second the right name but another directory.
  const fs::path other_name = dir_.path() / "other";
  const fs::path other_dir = dir_.path() / "sub" / "Tavrin";
  fs::create_directories(other_dir.parent_path());
  for (const fs::path& program : {other_name, other_dir}) {
    SCOPED_TRACE(program.string());
    install(kPeerExe, program);
    PeerRun run = peer({"fetch"}, program);
    EXPECT_FALSE(admitted(run));
    EXPECT_TRUE(wait_log(mismatch_line("_service", run.pid, program, service_exe_)));
  }
  EXPECT_TRUE(admitted(peer({"fetch"})));
}

TEST_F(ServiceAdmissionTest, NonRootPeerIsAdmittedOnlyWhenItOwnsTheConsole) {
  // The service sees a console owned by kConsoleUser, through a bind mount of its own.
  const fs::path console = dir_.path() / "console";
  test_support::write_file(console, "");
  ASSERT_EQ(::chown(console.c_str(), kConsoleUser, kConsoleUser), 0);
  // With sh -c the first argument after the script is $0 and the next $1, here the console file
  // and the program. The exec replaces the shell, so the process that was spawned becomes the
  // service itself.
  const std::string mount_then_run = R"(mount --bind "$0" /dev/console && exec "$1")";
  // Tries the same mount with /bin/true first, so that a machine which forbids it skips the test
  // instead of failing while the service starts.
  Process probe = Process::spawn(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount_then_run, console.string(), "/bin/true"},
      service_env());
  if (probe.wait_exit(20s) != 0) GTEST_SKIP() << "no private mount namespace here";

  service_ = Process::spawn({"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount_then_run,
                             console.string(), service_exe_.string()},
                            service_env());
  ASSERT_TRUE(wait_serving(service_));
  EXPECT_FALSE(admitted(peer({fmt::format("--uid={}", kOtherUser), "fetch"})));
  EXPECT_TRUE(wait_log(user_line(kOtherUser, kConsoleUser)));
  EXPECT_TRUE(admitted(peer({fmt::format("--uid={}", kConsoleUser), "fetch"})));
  // Without --uid the peer keeps the user of this test, which is let in although it does not own
  // the console.
  EXPECT_TRUE(admitted(peer({"fetch"})));
}

// A server of this test program on the fixed "_service" directory, with its executable
// taken to be one of the programs in the sandbox.
class InProcessAdmissionTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
    zul_common::process_state::reset_all();
    home_env_ = std::make_unique<test_support::TempHome>();
  }

  void TearDown() override {
    // The server goes first, as its thread may still use the process state and the home directory
    // that are taken away after it.
    server_.reset();
    zul_common::process_state::reset_all();
    home_env_.reset();
    ServiceTest::TearDown();
  }

  ::testing::AssertionResult serve_as(const fs::path& executable, const std::string& postfix) {
    // Set before the server starts, so that the first peer is already compared with this program
    // and not with the test binary.
    libkorvel::ipc::ipc_auth::testing::set_current_exe(executable);
    server_ = std::make_unique<test_support::ServerThread>(postfix);
    if (server_->wait_ready()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "in-process server did not start";
  }

  std::unique_ptr<test_support::TempHome> home_env_;
  std::unique_ptr<test_support::ServerThread> server_;
};

TEST_F(InProcessAdmissionTest, SameFileHardLinkAndSymbolicLinkAreAdmitted) {
  const std::string channel = "--channel=_uinput_e2e";
  ASSERT_TRUE(serve_as(peer_exe_, "_uinput_e2e"));
  // Neither link has the name of the application, and a hard link has a path of its own. It can be
  // admitted only as the same file, not by name or path.
  const fs::path hard = dir_.path() / "hard-link";
  const fs::path soft = dir_.path() / "soft-link";
  fs::create_hard_link(peer_exe_, hard);
  fs::create_symlink(peer_exe_, soft);
  test_support::LogCapture logs;
  for (const fs::path& program : {peer_exe_, hard, soft}) {
    EXPECT_TRUE(admitted(peer({channel, "fetch"}, program))) << program;
  }
  for (const auto& r : logs.records()) EXPECT_FALSE(r.message.starts_with("Rejected")) << r.message;
}

TEST_F(InProcessAdmissionTest, SiblingRuleHoldsOnTheServiceChannelOnly) {
  test_support::LogCapture logs;
  ASSERT_TRUE(serve_as(service_exe_, "_uinput_e2e"));
  PeerRun refused = peer({"--channel=_uinput_e2e", "fetch"});
  EXPECT_FALSE(admitted(refused));
  EXPECT_THAT(
      logs.messages(Level::Warn),
      ::testing::ElementsAre(mismatch_line("_uinput_e2e", refused.pid, peer_exe_, service_exe_)));
  // serve_as makes the new server before its assignment drops the old one, so the old one is ended
  // here first.
  server_.reset();
  ASSERT_TRUE(serve_as(service_exe_, "_service"));
  EXPECT_TRUE(admitted(peer({"fetch"})));
}

// Set by the test's thread, read by the server's.
std::atomic<std::chrono::steady_clock::time_point> g_now;
std::chrono::steady_clock::time_point fake_now() {
  return g_now.load();
}

TEST_F(InProcessAdmissionTest, UserRefusalsAreLoggedAtMostOncePerFiveSeconds) {
  const fs::path console = dir_.path() / "console";
  test_support::write_file(console, "");
  ASSERT_EQ(::chown(console.c_str(), kConsoleUser, kConsoleUser), 0);
  libkorvel::ipc::ipc_auth::testing::set_console_device(console.string());
  libkorvel::ipc::ipc_auth::testing::set_clock(&fake_now);
  g_now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  test_support::LogCapture logs;
  // The peers run the same program as the server is taken to be, so the executable rule is met and
  // the refusals come from the user check alone.
  ASSERT_TRUE(serve_as(peer_exe_, "_service"));
  const std::string as_other = fmt::format("--uid={}", kOtherUser);
  // Second 0 is logged and starts the five-second window; 1 and 2 fall inside it and are only
  // counted; 6 is past it, so its line is logged with the note of 2 suppressed events. The peers
  // themselves are refused each time.
  for (int second : {0, 1, 2, 6}) {
    g_now =
        std::chrono::steady_clock::time_point(std::chrono::hours(1)) + std::chrono::seconds(second);
    EXPECT_FALSE(admitted(peer({as_other, "fetch"})));
  }
  EXPECT_THAT(logs.messages(Level::Warn),
              ::testing::ElementsAre(
                  user_line(kOtherUser, kConsoleUser),
                  user_line(kOtherUser, kConsoleUser) + " (suppressed 2 similar events)"));
}

}  // namespace
}  // namespace e2e
