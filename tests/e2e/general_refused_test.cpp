// The real service serves configuration sync only: every request of the general set is
// refused on "_service" before anything acts on it.
#include <dirent.h>

#include <array>
#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/sandbox.h"

namespace e2e {
namespace {

using libkorvel::ipc::Data;
using libkorvel::ipc::data_index_of;
using libkorvel::ipc::encode_data;

// One message of every variant, each with its default payload.
auto every_variant() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Data, sizeof...(I)>{Data{std::in_place_index<I>}...};
  }
  (std::make_index_sequence<std::variant_size_v<libkorvel::ipc::data::Variant>>{});
}

// The children of process `pid`, from the parent ids in /proc.
std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which sits in parentheses: state, then parent id.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) children.insert(std::stoi(name));
  }
  return children;
}

// Every file and directory under `root`, except the log directory's contents.
std::set<std::string> tree_of(const fs::path& root, const fs::path& logs) {
  std::set<std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (it->path().parent_path() == logs) continue;
    tree.insert(it->path().string());
  }
  return tree;
}

using GeneralRefusedTest = ServiceTest;

TEST_F(GeneralRefusedTest, EveryGeneralRequestIsRefusedAndLeavesNothingBehind) {
  ASSERT_TRUE(start_service());
  // The service's own files exist once it has served a fetch.
  ASSERT_TRUE(fetch());
  ASSERT_TRUE(wait_own_stores_done());
  const std::set<std::string> home_before = tree_of(home_, log_dir());
  const std::set<std::string> sockets_before = tree_of(kSocketDir, {});
  const auto messages = every_variant();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i == data_index_of<libkorvel::ipc::data::SyncConfig>()) continue;
    PeerRun run = peer({"send=" + encode_data(messages[i]), "recv"});
    EXPECT_THAT(run.lines, ::testing::ElementsAre("error reset by the peer")) << i;
    EXPECT_TRUE(
        wait_log(fmt::format("Rejected non-sync data on protected _service IPC channel: "
                             "postfix=_service, data_kind=Discriminant({}), "
                             "peer_uid=Some(0)",
                             i)))
        << i;
  }
  EXPECT_TRUE(fetch()) << "the service went on";
  EXPECT_TRUE(service_.running());
  EXPECT_EQ(tree_of(home_, log_dir()), home_before);
  EXPECT_EQ(tree_of(kSocketDir, {}), sockets_before);
  EXPECT_TRUE(children_of(service_.pid()).empty());
}

}  // namespace
}  // namespace e2e
