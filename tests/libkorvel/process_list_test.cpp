/*
 * Checks the process-name snapshot and the same-program comparison, first on real children and
 * then on a hand-written map. A forked child keeps this test program's image while an exec'd one
 * takes the helper's, which gives one match and one mismatch against kSelf. The real cases depend
 * on order: the snapshot comes after both children have connected, or after the ended child is
 * reaped.
 */
#include "src/ipc/fs/process_list.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/libkorvel/peer_process.h"
#include "tests/support/temp_home.h"

namespace libkorvel::ipc::ipc_fs {
namespace {

const uint64_t kSelf = static_cast<uint64_t>(::getpid());

TEST(ProcessListTest, ChildOfTheSameProgramMatchesAndOthersDoNot) {
  test_support::TempDir dir;
  test_peer::Listener listener((dir.path() / "ipc").string());
  test_peer::Child same = test_peer::fork_peer(listener);
  test_peer::Child other = test_peer::exec_peer(test_peer::kPeerHelper, listener);
  // Once both have connected, the helper has replaced the forked image.
  test_peer::Fd a = listener.accept(), b = listener.accept();
  ASSERT_GE(a.get(), 0);
  ASSERT_GE(b.get(), 0);

  ProcessNames snapshot = process_names_snapshot();
  ASSERT_TRUE(snapshot.contains(kSelf));
  EXPECT_EQ(snapshot.at(kSelf), "libkorvel_tests");
  EXPECT_EQ(snapshot.at(static_cast<uint64_t>(other.pid())), "ipc_peer_helper");
  EXPECT_TRUE(runs_same_program(snapshot, static_cast<uint64_t>(same.pid()), kSelf));
  EXPECT_FALSE(runs_same_program(snapshot, static_cast<uint64_t>(other.pid()), kSelf));
}

TEST(ProcessListTest, EndedProcessIsAbsent) {
  test_peer::Child child = test_peer::fork_child(std::nullopt, [] { return 0; });
  // Saved before wait(), which resets the pid held by the Child to -1.
  uint64_t pid = static_cast<uint64_t>(child.pid());
  ASSERT_EQ(child.wait(), 0);
  ProcessNames snapshot = process_names_snapshot();
  EXPECT_FALSE(snapshot.contains(pid));
  EXPECT_FALSE(runs_same_program(snapshot, pid, kSelf));
}

TEST(ProcessListTest, BothProcessesMustBeListed) {
  // Pid 13 is left out of the map, so the last two checks cover a missing process in either
  // argument position.
  const ProcessNames snapshot = {{10, "service"}, {11, "service"}, {12, "other"}};
  EXPECT_TRUE(runs_same_program(snapshot, 10, 11));
  EXPECT_FALSE(runs_same_program(snapshot, 10, 12));
  EXPECT_FALSE(runs_same_program(snapshot, 10, 13));
  EXPECT_FALSE(runs_same_program(snapshot, 13, 10));
}

}  // namespace
}  // namespace libkorvel::ipc::ipc_fs
