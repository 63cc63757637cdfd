// The service started as the codec check ("--check-hwcodec-config"), as a running service
// starts it: it ends at once with status 0 and leaves the running service's socket, pid file,
// log and configuration as they were, also while that service is stopped.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/sandbox.h"

namespace e2e {
namespace {

// Every file below the roots: its inode, change time and content.
using Entry = std::tuple<ino_t, int64_t, std::string>;
using Tree = std::map<std::string, Entry>;

Tree snapshot(const std::vector<fs::path>& roots) {
  Tree tree;
  for (const fs::path& root : roots) {
    std::error_code ec;
    if (!fs::exists(root, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      const int64_t changed = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
      std::string content;
      if (S_ISREG(st.st_mode)) content = test_support::read_file(it->path()).value_or("");
      tree[it->path().string()] = Entry{st.st_ino, changed, content};
    }
  }
  return tree;
}

class CheckModeTest : public ServiceTest {
 protected:
  Tree service_state() const { return snapshot({kSocketDir, home_}); }

  // Runs the check as the service would start it and expects it to end with status 0
  // within a second.
  void run_check() const {
    const auto start = std::chrono::steady_clock::now();
    Process check =
        Process::spawn({service_exe_.string(), "--check-hwcodec-config"}, service_env());
    EXPECT_EQ(check.wait_exit(1s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }

  void expect_serving() const {
    PeerRun run = peer({"fetch"});
    ASSERT_EQ(run.lines.size(), 1u);
    auto reply = message_of(run.lines[0]);
    ASSERT_TRUE(reply) << run.lines[0];
    EXPECT_TRUE(std::holds_alternative<libkorvel::ipc::data::SyncConfig>(*reply));
    EXPECT_EQ(run.status, 0);
  }
};

TEST_F(CheckModeTest, BesideARunningServiceItEndsAtOnceAndTouchesNothing) {
  ASSERT_TRUE(start_service());
  expect_serving();
  ASSERT_TRUE(wait_own_stores_done());
  const Tree before = service_state();
  ASSERT_TRUE(before.contains(kSocket.string()));
  ASSERT_TRUE(before.contains(kPidFile.string()));
  ASSERT_TRUE(before.contains((log_dir() / "service_rCURRENT.log").string()));
  run_check();
  EXPECT_EQ(service_state(), before);
  expect_serving();
}

TEST_F(CheckModeTest, WhileTheServiceIsStoppedItLeavesItsSocketPidFileAndLogAlone) {
  ASSERT_TRUE(start_service());
  expect_serving();
  ASSERT_TRUE(wait_own_stores_done());
  const Tree before = service_state();
  service_.kill(SIGSTOP);
  run_check();
  EXPECT_EQ(service_state(), before);
  service_.kill(SIGCONT);
  expect_serving();
  EXPECT_EQ(test_support::read_file(kPidFile), std::to_string(service_.pid()));
}

TEST_F(CheckModeTest, AloneItCreatesNothing) {
  run_check();
  EXPECT_FALSE(fs::exists(kSocketDir));
  EXPECT_TRUE(fs::is_empty(home_));
}

}  // namespace
}  // namespace e2e
