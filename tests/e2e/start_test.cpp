// Start-up of the real service: its socket directory, socket, pid file and log, an earlier
// instance that still answers, a stale socket, and socket directories prepared by others.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/sandbox.h"

namespace e2e {
namespace {

using ::testing::Contains;
using ::testing::MatchesRegex;
using ::testing::Not;

// Runs the real service executable and checks what its start leaves in the socket directory and
// the log. Most tests end with a peer's fetch passed to expect_serving, because a socket on disk
// does not show that anything answers it. start_service() leaves the running process in service_,
// which tests then query, kill or replace; tests that expect the start to fail spawn the
// executable themselves and wait for its exit. Entries are examined with lstat, so a symbolic link
// shows up as a link and not as its target.
struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A fetch by our sibling peer got the two records.
void expect_serving(const PeerRun& run) {
  // ASSERT returns from this helper only, so the calling test runs on after a failure here.
  ASSERT_EQ(run.lines.size(), 1u);
  auto reply = message_of(run.lines[0]);
  ASSERT_TRUE(reply) << run.lines[0];
  auto* sync = std::get_if<libkorvel::ipc::data::SyncConfig>(&*reply);
  // Two ways to fail: another message type leaves sync null, and a SyncConfig without records, the
  // form that acknowledges a push, has an empty value.
  ASSERT_TRUE(sync && sync->value);
  EXPECT_EQ(run.status, 0);
}

using StartTest = ServiceTest;

TEST_F(StartTest, CleanStartSecuresTheDirectoryAndLogsItsStart) {
  ASSERT_TRUE(start_service());
  struct stat dir = status_of(kSocketDir);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  // The mask keeps the set-id and sticky bits, so they must be clear too. With 0711 other users
  // can reach the socket by name but cannot list the directory.
  EXPECT_EQ(dir.st_mode & 07777, 0711u);
  EXPECT_EQ(dir.st_uid, 0u);
  struct stat socket = status_of(kSocket);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  // On Linux connecting needs write permission on the socket file.
  EXPECT_EQ(socket.st_mode & 07777, 0666u);
  struct stat pid = status_of(kPidFile);
  EXPECT_TRUE(S_ISREG(pid.st_mode));
  EXPECT_EQ(pid.st_mode & 07777, 0600u);
  EXPECT_EQ(test_support::read_file(kPidFile), std::to_string(service_.pid()));

  expect_serving(peer({"fetch"}));
  // The file is named after the executable; the lines carry local time to the microsecond
  // with the offset, the level, and the source location.
  ASSERT_TRUE(fs::exists(log_dir() / "service_rCURRENT.log"));
  // MatchesRegex has to match the whole line, so each pattern below spells out everything after
  // this prefix.
  const std::string stamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} )"
                            R"([+-][0-9]{2}:[0-9]{2}\] )";
  std::vector<std::string> lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(
      lines[0],
      MatchesRegex(stamp + R"(INFO \[src/platform/macos/macos\.cpp:[0-9]+\] Username: root)"));
  EXPECT_THAT(lines[1], MatchesRegex(stamp + R"(INFO \[src/ipc/listener\.cpp:[0-9]+\] )"
                                             R"(Started protected ipc service server: )"
                                             R"(postfix=_service)"));
}

TEST_F(StartTest, InfoFilteredOutLeavesNoUserNameLine) {
  ASSERT_TRUE(start_service({"ZUL_LOG=warn"}));
  expect_serving(peer({"fetch"}));
  // An empty log would pass as well; the fetch above shows that the service ran.
  for (const std::string& m : log_messages()) EXPECT_FALSE(m.starts_with("Username:")) << m;
}

TEST_F(StartTest, SecondInstanceEndsWithStatusZeroAndTheFirstGoesOn) {
  ASSERT_TRUE(start_service());
  Process second = Process::spawn({service_exe_.string()}, service_env());
  EXPECT_EQ(second.wait_exit(20s), 0);
  const std::string in_use = "Address already in use (os error 98)";
  EXPECT_TRUE(
      log_has("Failed to start ipc_service server at path " + kSocket.string() + ": " + in_use));
  EXPECT_TRUE(log_has("Failed to start ipc_service: " + in_use));
  // The second instance must not write its own pid before it finds the address in use.
  EXPECT_EQ(test_support::read_file(kPidFile), std::to_string(service_.pid()));
  expect_serving(peer({"fetch"}));
}

TEST_F(StartTest, StaleSocketOfAKilledServiceIsReplaced) {
  ASSERT_TRUE(start_service());
  // SIGKILL cannot be caught, so no cleanup runs and the socket file stays behind.
  service_.kill(SIGKILL);
  service_.wait_exit(10s);
  ASSERT_TRUE(fs::exists(kSocket));
  ASSERT_TRUE(start_service());
  expect_serving(peer({"fetch"}));
  EXPECT_THAT(log_messages(), Not(Contains(MatchesRegex("Failed to remove stale.*"))));
}

TEST_F(StartTest, DirectoryPreparedByOthersIsTakenOverAndScrubbed) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  // The last mode differs from the wanted 0711 by the set-id bit alone, so comparing only the
  // permission bits would miss it.
  const Case cases[] = {
      {"another user's directory", 4242, 0755},
      {"open to everyone", 0, 0777},
      {"set-id bit", 0, 04711},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_socket_dir();
    fs::create_directory(kSocketDir);
    ASSERT_EQ(::chown(kSocketDir.c_str(), c.owner, c.owner), 0);
    // create_directory is subject to the umask, chmod is not.
    ASSERT_EQ(::chmod(kSocketDir.c_str(), c.mode), 0);
    // Entries planted under the service's names.
    test_support::write_file(kSocket, "planted");
    // Both are plain files; one left at the socket path would make bind fail.
    test_support::write_file(kPidFile, "1");
    ASSERT_TRUE(start_service());
    struct stat dir = status_of(kSocketDir);
    EXPECT_EQ(dir.st_uid, 0u);
    EXPECT_EQ(dir.st_mode & 07777, 0711u);
    EXPECT_TRUE(S_ISSOCK(status_of(kSocket).st_mode));
    EXPECT_EQ(status_of(kPidFile).st_uid, 0u);
    expect_serving(peer({"fetch"}));
    service_ = Process();
  }
}

TEST_F(StartTest, LinkInPlaceOfTheDirectoryStopsTheStart) {
  const fs::path target = dir_.path() / "elsewhere";
  fs::create_directory(target);
  fs::create_directory_symlink(target, kSocketDir);
  Process service = Process::spawn({service_exe_.string()}, service_env());
  // A start that fails still ends with status 0, so only the log tells the reason.
  EXPECT_EQ(service.wait_exit(20s), 0);
  EXPECT_TRUE(log_has(
      "Failed to start ipc_service: failed to open ipc parent dir (no-follow): postfix=_service, "
      "parent=/tmp/Tavrin-service, err=Not a directory (os error 20)"));
  // Anything created through the link would appear here.
  EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
}  // namespace e2e
