/*
 * Runs the admission check for protected IPC channels against real peer processes on Unix sockets,
 * and tests the credential, console-owner, path and throttling functions beneath it. A test starts
 * a peer that connects to the fixture's listener, then accepts that connection and passes it to
 * admit_peer, which judges the peer's user first and its executable afterwards. Captured warnings
 * are compared whole with lines built by the two formatting helpers, so a change of log wording
 * has to be made here too. Console device, current executable, clock, application name and log
 * throttle are process-wide state that the tests override, so they must be set before the check
 * runs.
 */
#include "src/ipc/auth/ipc_auth.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/result.h"
#include "tests/libkorvel/peer_process.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace libkorvel::ipc::ipc_auth {
namespace {

namespace fs = std::filesystem;
using test_peer::Child;
using test_peer::Listener;
using test_support::LogCapture;
using test_support::TempDir;
using zul_common::log::Level;

// The expected log lines spell these numbers out as "Some(501)" and "Some(502)", so the constants
// and those strings must change together.
constexpr uid_t kConsoleUser = 501;
constexpr uid_t kOtherUser = 502;

// Both ids arrive as finished text because the log shows a known id as "Some(502)" and an unknown
// one as "None".
std::string rejected_line(std::string_view postfix, std::string_view peer_uid,
                          std::string_view active_uid) {
  return fmt::format(
      "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, "
      "peer_uid={}, active_uid={}",
      postfix, peer_uid, active_uid);
}

// Here err is the full message of the executable check's error, which the log line carries at its
// end.
std::string exe_rejected_line(std::string_view postfix, std::string_view peer_pid,
                              std::string_view err) {
  return fmt::format(
      "Rejected unauthorized connection on protected service-scoped IPC channel due to "
      "executable mismatch: postfix={}, peer_pid={}, err={}",
      postfix, peer_pid, err);
}

// Builds the text through the library's own errno conversion, so expected messages follow its
// format instead of a copy kept here.
std::string os_text(int err) {
  return zul_common::Error::from_errno(err).message();
}

// Each case gets a console device of its own (owned by root unless a case re-owns it) and a
// directory that every user may enter, so peers of other users reach its socket.
class AdmissionTest : public test_support::FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    // Connecting to a Unix socket needs search permission on its directory; without this a peer
    // running as user 501 or 502 could be stopped before the check sees it.
    fs::permissions(dir_.path(), fs::perms(0755));
    console_ = dir_.path() / "console";
    std::ofstream(console_).put('\n');
    testing::set_console_device(console_.string());
  }

  // Giving a file to another user needs root, so callers skip without it. A failed ASSERT leaves
  // only this helper, and the test itself goes on.
  void own_console(uid_t uid) { ASSERT_EQ(::chown(console_.c_str(), uid, uid), 0); }

  // Accepts the peer's connection and runs the admission on it.
  bool admit(std::string_view postfix, const Listener& listener) {
    // The connection is held by a local and closes on return, which is also what lets a peer
    // waiting for end of file finish.
    test_peer::Fd conn = listener.accept();
    // ASSERT cannot be used in a function that returns a value, so a missing peer is recorded and
    // the check still runs on the bad descriptor.
    EXPECT_GE(conn.get(), 0) << "peer did not connect";
    return admit_peer(postfix, conn.get());
  }

  TempDir dir_;
  fs::path console_;
  // Built from dir_, so it must stay declared after it; destruction in reverse order then removes
  // the listener before the directory.
  Listener listener_{(dir_.path() / "ipc_service").string()};
};

TEST_F(AdmissionTest, RootPeerRunningThisExecutableIsAdmittedSilently) {
  SKIP_UNLESS_ROOT();
  LogCapture logs;
  // A forked child still runs this test's binary, so the executable check finds the same file on
  // both sides.
  Child peer = test_peer::fork_peer(listener_);
  EXPECT_TRUE(admit("_service", listener_));
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(AdmissionTest, SuperuserAndConsoleOwnerOnly) {
  SKIP_UNLESS_ROOT();
  struct Case {
    std::optional<uid_t> console_owner;  // none: the console cannot be read
    std::string_view postfix;
    uid_t admitted, refused;
    // The peer's id comes first, then the console owner's, in the order rejected_line takes them.
    std::string_view refused_line_uids[2];
  };
  // With the console owned by 501, user 501 gets in and 502 does not. With no readable console,
  // root still gets in, while 501 is refused and the active id is logged as "None".
  const std::vector<Case> cases = {
      {kConsoleUser, "_service", kConsoleUser, kOtherUser, {"Some(502)", "Some(501)"}},
      {std::nullopt, "_uinput_1", 0, kConsoleUser, {"Some(501)", "None"}},
  };
  for (const Case& c : cases) {
    *LOG_THROTTLE().lock() = LogThrottle{};  // each case's refusal is a first one
    if (c.console_owner) {
      own_console(*c.console_owner);
    } else {
      // A path that does not exist stands for an unreadable console, because its owner cannot be
      // looked up.
      testing::set_console_device((dir_.path() / "missing").string());
    }
    {
      Child peer = test_peer::fork_peer(listener_, c.admitted);
      EXPECT_TRUE(admit(c.postfix, listener_)) << c.admitted;
    }
    // Capture starts after the admitted peer is done, so the list holds warnings from the refusal
    // alone.
    LogCapture logs;
    Child peer = test_peer::fork_peer(listener_, c.refused);
    EXPECT_FALSE(admit(c.postfix, listener_)) << c.refused;
    EXPECT_THAT(logs.messages(Level::Warn),
                ::testing::ElementsAre(
                    rejected_line(c.postfix, c.refused_line_uids[0], c.refused_line_uids[1])));
  }
}

// A pipe end is not a socket, so asking for its peer's credentials fails. The console file belongs
// to whoever runs the test, so its owner is known and only the peer's id is "None". The single
// expected line shows that the check stops at the user step.
TEST_F(AdmissionTest, FailedCredentialReadRefusesEvenWithAReadableConsole) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  test_peer::Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  LogCapture logs;
  EXPECT_FALSE(admit_peer("_service", read_end.get()));
  std::string console_owner = fmt::format("Some({})", ::geteuid());
  EXPECT_THAT(logs.messages(Level::Warn),
              ::testing::ElementsAre(rejected_line("_service", "None", console_owner)));
}

// The kernel records a peer's ids at connect time, so user and process id are still known after
// the exit and the user check passes. Only the lookup of the executable fails, hence the
// executable form of the warning.
TEST_F(AdmissionTest, PeerThatExitedBeforeTheCheckIsRefused) {
  const char* path = listener_.path().c_str();
  Child peer = test_peer::fork_child(std::nullopt, [path] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = test_peer::unix_address(path);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 2;
  });
  test_peer::Fd conn = listener_.accept();
  pid_t pid = peer.pid();
  // Waiting reaps the child; from here on its id no longer names a process whose executable could
  // be read.
  ASSERT_EQ(peer.wait(), 0);
  LogCapture logs;
  EXPECT_FALSE(admit_peer("_service", conn.get()));
  EXPECT_THAT(logs.messages(Level::Warn),
              ::testing::ElementsAre(exe_rejected_line(
                  "_service", fmt::format("Some({})", pid),
                  fmt::format("Failed to query peer process path from pid {}", pid))));
}

// A peer whose process lives outside the checker's process-id namespace has no id the
// checker can see.
TEST_F(AdmissionTest, PeerWithoutAVisibleProcessIdIsRefused) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  test_peer::Fd report_read(pipe_fds[0]), report_write(pipe_fds[1]);
  LogCapture logs;
  const Listener& listener = listener_;
  int write_fd = report_write.get();
  // The middle child puts its children into a new namespace; the checker runs there and
  // reports its verdict and warnings, while the middle child connects from outside.
  Child middle = test_peer::fork_child(std::nullopt, [&listener, &logs, write_fd] {
    // The call moves only children forked later, not the caller, so this process stays outside the
    // new namespace. Where it is not permitted, status 10 tells the test to skip.
    if (::unshare(CLONE_NEWPID) != 0) return 10;
    pid_t checker = ::fork();
    if (checker == 0) {
      // Linux translates a peer's process id into the reader's namespace and gives 0 when it has
      // none there, which the check must treat as no id.
      test_peer::Fd conn = listener.accept();
      // The capture object was copied by the forks, so warnings logged here stay in this process's
      // memory and have to travel through the pipe, one per line after the verdict.
      std::string report = admit_peer("_service", conn.get()) ? "admitted" : "refused";
      for (const std::string& line : logs.messages(Level::Warn)) report += "\n" + line;
      bool sent =
          ::write(write_fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
      ::_exit(sent ? 0 : 1);
    }
    // The middle child is itself the peer: it must connect while the checker waits in accept, and
    // may reap the checker only afterwards.
    int connected = test_peer::connect_and_wait(listener.path().c_str());
    ::waitpid(checker, nullptr, 0);
    return connected;
  });
  // The parent's own write end must be closed first, or the read loop below would wait for ever
  // for end of file.
  report_write.reset();
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(report_read.get(), buf, sizeof buf)) > 0;) report.append(buf, n);
  if (middle.wait() == 10) GTEST_SKIP() << "no new process-id namespace here";
  EXPECT_EQ(report, "refused\n" + exe_rejected_line("_service", "None",
                                                    "Failed to resolve peer pid on ipc "
                                                    "channel '_service'"));
}

// One process made both ends, so each end reports that process as its peer. An invalid descriptor
// gives no value instead of an error.
TEST(PeerCredentialsTest, SocketPairReportsThisProcess) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  test_peer::Fd a(fds[0]), b(fds[1]);
  EXPECT_EQ(peer_pid(a.get()), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(peer_uid(a.get()), static_cast<uint32_t>(::geteuid()));
  EXPECT_EQ(peer_pid(-1), std::nullopt);
  EXPECT_EQ(peer_uid(-1), std::nullopt);
}

// On Linux the credential query succeeds even on a socket that was never connected, giving process
// id 0 and user id -1; both must come out as no value.
TEST(PeerCredentialsTest, UnconnectedSocketHasNoPeer) {
  test_peer::Fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
  EXPECT_EQ(peer_pid(s.get()), std::nullopt);
  EXPECT_EQ(peer_uid(s.get()), std::nullopt);
}

class ConsoleUserTest : public test_support::FreshProcessTest {};

TEST_F(ConsoleUserTest, OwnerOfTheDeviceFollowingLinks) {
  TempDir dir;
  fs::path device = dir.path() / "console";
  std::ofstream(device).put('\n');
  fs::create_symlink(device, dir.path() / "link");
  testing::set_console_device((dir.path() / "link").string());
  EXPECT_EQ(console_user_id(), static_cast<uint32_t>(::geteuid()));
  // Before this, link and device have the same owner and prove nothing. The chown changes the
  // device alone, so getting 501 shows that the link is followed.
  if (test_peer::running_as_root()) {
    ASSERT_EQ(::chown(device.c_str(), kConsoleUser, kConsoleUser), 0);
    EXPECT_EQ(console_user_id(), kConsoleUser);
  }
  testing::set_console_device((dir.path() / "missing").string());
  EXPECT_EQ(console_user_id(), std::nullopt);
}

TEST(PathsReferToSameFileTest, ComparesComponentsThenIdentity) {
  TempDir dir;
  fs::path file = dir.path() / "file";
  std::ofstream(file).put('x');
  fs::create_hard_link(file, dir.path() / "hard");
  fs::create_symlink(file, dir.path() / "soft");
  std::ofstream(dir.path() / "other").put('y');
  struct Case {
    fs::path a, b;
    bool same;
  };
  // Repeated slashes, inner "." parts and a trailing slash do not count, even for files that do
  // not exist, but a leading "." in a relative path does. Paths that differ are the same only if
  // both lead to one existing file, as the hard and symbolic links do.
  const std::vector<Case> cases = {
      {"/no/such//file", "/no/such/file", true}, {"/no/./such/file/", "/no/such/file", true},
      {"no/such", "./no/such", false},           {"/no/such/a", "/no/such/b", false},
      {file, dir.path() / "hard", true},         {file, dir.path() / "soft", true},
      {file, dir.path() / "other", false},       {file, dir.path() / "missing", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths_refer_to_same_file(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(ExecutableVerdictTest, MissingPeerPidIsRefused) {
  auto verdict = ensure_peer_executable_matches_current_by_pid_opt("_uinput_x", std::nullopt);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message(), "Failed to resolve peer pid on ipc channel '_uinput_x'");
}

// The lookup by process id and the lookup of the own executable are separate functions; both must
// end in the same canonical path, or a genuine peer would be refused.
TEST(ExecutableVerdictTest, ThisProcessMatchesItself) {
  EXPECT_TRUE(ensure_peer_executable_matches_current_by_pid_opt("_service", ::getpid()));
  auto canonical = current_exe_canonical_path();
  ASSERT_TRUE(canonical);
  auto peer = peer_exe_canonical_path_by_pid(::getpid());
  ASSERT_TRUE(peer);
  EXPECT_EQ(*peer, *canonical);
}

class ExecutableTest : public test_support::FreshProcessTest {};

TEST_F(ExecutableTest, UnresolvableCurrentExecutableIsAnError) {
  TempDir dir;
  fs::path missing = dir.path() / "gone";
  // Canonicalizing needs an existing file, so this override makes the lookup fail with ENOENT.
  testing::set_current_exe(missing);
  auto current = current_exe_canonical_path();
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().message(),
            fmt::format("Failed to canonicalize current executable path '{}': {}", missing.string(),
                        os_text(ENOENT)));
  // The process id is valid here, yet the verdict is an error carrying the same message unchanged.
  auto verdict = ensure_peer_executable_matches_current_by_pid_opt("_service", ::getpid());
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message(), current.error().message());
}

// The service runs as TempDir/Tavrin (a copy of the peer helper); each case starts a peer
// from another file and checks the verdict of the service channel and of a uinput channel.
class PeerExecutableTest : public AdmissionTest {
 protected:
  // The copy has to exist before a check canonicalizes its path. Peers run as the user who owns
  // the console file, so the user check passes and the executable alone decides.
  void SetUp() override {
    AdmissionTest::SetUp();
    test_peer::copy_helper(current_);
    testing::set_current_exe(current_);
  }

  // Keeps the process id because the expected warning contains it and the peer's Child object is
  // gone by the time a test compares.
  struct Outcome {
    bool admitted;
    std::vector<std::string> warnings;
    pid_t pid;
  };

  Outcome run_peer(const fs::path& program, std::string_view postfix) {
    LogCapture logs;
    // The peer object must outlive the admission, since the check reads the executable of a
    // running process.
    Child peer = test_peer::exec_peer(program, listener_);
    bool admitted = admit(postfix, listener_);
    return Outcome{admitted, logs.messages(Level::Warn), peer.pid()};
  }

  // The log shows resolved paths, so both files must still exist when this is called. It reads
  // current_ at that moment, which is why tests that rename the executable also reassign the
  // member.
  std::string mismatch(std::string_view postfix, pid_t pid, const fs::path& peer) {
    return exe_rejected_line(
        postfix, fmt::format("Some({})", pid),
        fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, "
                    "peer_exe='{}', current_exe='{}'",
                    postfix, pid, fs::canonical(peer).string(), fs::canonical(current_).string()));
  }

  TempDir elsewhere_;
  fs::path current_ = dir_.path() / "Tavrin";
};

TEST_F(PeerExecutableTest, HardLinkAndSymbolicLinkOfThisExecutableAreAdmitted) {
  fs::create_hard_link(current_, dir_.path() / "hard-link");
  // Running a symbolic link starts its target, so that peer already shows the expected path even
  // from another directory. The hard link keeps a path of its own and can match only by file
  // identity.
  fs::create_symlink(current_, elsewhere_.path() / "soft-link");
  for (const fs::path& program :
       {current_, dir_.path() / "hard-link", elsewhere_.path() / "soft-link"}) {
    for (std::string_view postfix : {"_service", "_uinput_1"}) {
      Outcome out = run_peer(program, postfix);
      EXPECT_TRUE(out.admitted) << program << " on " << postfix;
      EXPECT_TRUE(out.warnings.empty()) << program << " on " << postfix;
    }
  }
}

TEST_F(PeerExecutableTest, ServiceSiblingIsAdmittedOnTheServiceChannelOnly) {
  fs::path sibling = dir_.path() / "SERVICE";
  // A separate copy is a different file, so identity cannot admit it; its directory and its name,
  // compared without regard to case, do. The same file on the uinput channel is refused, as that
  // channel has no sibling rule.
  test_peer::copy_helper(sibling);
  Outcome on_service = run_peer(sibling, "_service");
  EXPECT_TRUE(on_service.admitted);
  EXPECT_TRUE(on_service.warnings.empty());

  Outcome on_uinput = run_peer(sibling, "_uinput_");
  EXPECT_FALSE(on_uinput.admitted);
  EXPECT_THAT(on_uinput.warnings,
              ::testing::ElementsAre(mismatch("_uinput_", on_uinput.pid, sibling)));
}

TEST_F(PeerExecutableTest, SiblingNamesFollowTheApplicationName) {
  // Named after the application in another case: a sibling as well.
  fs::path lower = dir_.path() / "tavrin";
  test_peer::copy_helper(lower);
  EXPECT_TRUE(run_peer(lower, "_service").admitted);

  // Any other name, or the right name in another directory, is a different program.
  fs::path other = dir_.path() / "helper";
  // The name is an accepted one, so the directory is the only reason for this refusal; the program
  // above fails on its name alone.
  fs::path moved = elsewhere_.path() / "Service";
  test_peer::copy_helper(other);
  test_peer::copy_helper(moved);
  for (const fs::path& program : {other, moved}) {
    Outcome out = run_peer(program, "_service");
    EXPECT_FALSE(out.admitted) << program;
    // Each refusal is logged in full although they follow one another closely, because executable
    // mismatches are not throttled.
    EXPECT_THAT(out.warnings, ::testing::ElementsAre(mismatch("_service", out.pid, program)));
  }
}

// The sibling's name and directory would do beside "Tavrin". The refusal comes from this side:
// "renamed" is neither the application's name nor the service's.
TEST_F(PeerExecutableTest, SiblingRuleNeedsThisExecutableToCarryAnAcceptedName) {
  fs::path renamed = dir_.path() / "renamed";
  fs::rename(current_, renamed);
  current_ = renamed;
  testing::set_current_exe(current_);
  fs::path sibling = dir_.path() / "service";
  test_peer::copy_helper(sibling);
  Outcome out = run_peer(sibling, "_service");
  EXPECT_FALSE(out.admitted);
  EXPECT_THAT(out.warnings, ::testing::ElementsAre(mismatch("_service", out.pid, sibling)));
}

TEST_F(PeerExecutableTest, RenamedApplicationNameIsAccepted) {
  // The accepted names are taken from this process-wide value at check time, so after the change
  // "BRANDED" counts as the application and may have "Service" beside it.
  zul_common::config::APP_NAME().write()->assign("Branded");
  fs::path branded = dir_.path() / "BRANDED";
  fs::rename(current_, branded);
  current_ = branded;
  testing::set_current_exe(current_);
  fs::path sibling = dir_.path() / "Service";
  test_peer::copy_helper(sibling);
  EXPECT_TRUE(run_peer(sibling, "_service").admitted);
}

// The clock hook takes a plain function pointer, which cannot capture anything, so the time it
// returns lives in a global.
std::chrono::steady_clock::time_point g_fake_now;
std::chrono::steady_clock::time_point fake_now() {
  return g_fake_now;
}

class ThrottleTest : public test_support::FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    testing::set_clock(&fake_now);
  }
  void reject_at(double seconds) {
    // Time 0.0 lies an hour past the clock's epoch, so it differs from a default time_point. The
    // cast is needed because fractional seconds do not convert implicitly to the clock's integer
    // ticks.
    g_fake_now = std::chrono::steady_clock::time_point(std::chrono::hours(1)) +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds));
    log_rejected_service_connection("_service", 502u, 501u);
  }
};

TEST_F(ThrottleTest, OneLinePerFiveSecondsFromTheLastLoggedOne) {
  LogCapture logs;
  const std::string line = rejected_line("_service", "Some(502)", "Some(501)");
  // The line at 0.0 is logged, those at 1.0 and 2.0 are counted, and 6.0 logs again with a count
  // of 2. The one at 6.5 is counted as the first of the next window.
  for (double t : {0.0, 1.0, 2.0, 6.0, 6.5}) reject_at(t);
  EXPECT_THAT(logs.messages(Level::Warn),
              ::testing::ElementsAre(line, line + " (suppressed 2 similar events)"));
  // 4.5 s after the last refusal but 5 s after the last logged one.
  reject_at(11.0);
  // Exactly five seconds after 6.0 is already enough to log. The count covers only the refusal at
  // 6.5, and logging sets it back to zero.
  EXPECT_THAT(logs.messages(Level::Warn).back(), line + " (suppressed 1 similar events)");
  EXPECT_EQ(LOG_THROTTLE().lock()->suppressed, 0u);
  for (const auto& record : logs.records()) EXPECT_EQ(record.target, "libkorvel::ipc::ipc_auth");
}

TEST_F(AdmissionTest, ExecutableRefusalsLeaveTheThrottleAlone) {
  testing::set_clock(&fake_now);
  // With the clock standing still, the first call logs and the second is counted, leaving 1. A
  // throttled executable refusal would make it 2 and a reset would make it 0.
  for (int i = 0; i < 2; ++i) log_rejected_service_connection("_service", 502u, 501u);
  fs::path other = dir_.path() / "other";
  test_peer::copy_helper(other);
  // The current executable is not overridden in this fixture, so a peer started from the copied
  // helper is a mismatch.
  Child peer = test_peer::exec_peer(other, listener_);
  EXPECT_FALSE(admit("_service", listener_));
  EXPECT_EQ(LOG_THROTTLE().lock()->suppressed, 1u);
}

}  // namespace
}  // namespace libkorvel::ipc::ipc_auth
