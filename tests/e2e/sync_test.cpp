// Configuration sync against the real service: fetch, push, and what lands on disk.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "tests/e2e/sandbox.h"

namespace e2e {
namespace {

namespace data = libkorvel::ipc::data;
using zul_common::config::Socks5Server;

class SyncTest : public ServiceTest {
 protected:
  // Writes the push of `records` to a file for the peer.
  fs::path push_file(const data::ConfigPair& records, const std::string& name = "push.json") {
    const fs::path path = dir_.path() / name;
    const libkorvel::ipc::Data push{data::SyncConfig{zul_common::Box<data::ConfigPair>(records)}};
    test_support::write_file(path, libkorvel::ipc::encode_data(push));
    return path;
  }

  // The numbers of the descriptors the service holds open.
  std::vector<int> service_descriptors() const {
    std::vector<int> fds;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", service_.pid()), ec);
         it != fs::directory_iterator(); it.increment(ec)) {
      fds.push_back(std::stoi(it->path().filename().string()));
    }
    return fds;
  }

  // How many descriptor numbers below `limit` the service leaves free.
  int free_descriptors_below(int limit) const {
    std::vector<int> fds = service_descriptors();
    return limit - static_cast<int>(
                       std::count_if(fds.begin(), fds.end(), [&](int fd) { return fd < limit; }));
  }
};

TEST_F(SyncTest, FetchReturnsBothRecords) {
  ASSERT_TRUE(start_service());
  std::optional<data::ConfigPair> records = fetch();
  ASSERT_TRUE(records);
  // A first start makes the device id, and stores it sealed.
  EXPECT_FALSE(records->first.id.empty());
  toml::table stored = toml::parse_file((config_dir() / "Tavrin.toml").string());
  // A missing key gives the empty string, which fails the prefix check.
  EXPECT_TRUE(stored["enc_id"].value_or(std::string()).starts_with("00"));
  EXPECT_FALSE(stored.contains("id"));
  EXPECT_EQ(records->second, zul_common::config::Config2{});
}

TEST_F(SyncTest, PushIsAcknowledgedThenStoredAndServed) {
  ASSERT_TRUE(start_service());
  std::optional<data::ConfigPair> records = fetch();
  ASSERT_TRUE(records);
  // The push starts from the fetched records, so fields not named here keep the service's own
  // values.
  records->first.salt = "pushed-salt";
  records->second.unlock_pin = "135790";
  records->second.socks = Socks5Server{"127.0.0.1:1080", "proxy-user", "proxy-secret"};
  records->second.options = {{"custom-option", "pushed"}, {"stop-service", "Y"}};

  PeerRun run = peer({"push=" + push_file(*records).string()});
  // The files are read right after this reply without waiting, so the service has to store before
  // it acknowledges.
  EXPECT_THAT(run.lines, ::testing::ElementsAre(R"(msg {"t":"SyncConfig","c":null})"));

  for (const char* file : {"Tavrin.toml", "Tavrin2.toml"}) {
    struct stat st;
    ASSERT_EQ(::stat((config_dir() / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
  toml::table stored = toml::parse_file((config_dir() / "Tavrin2.toml").string());
  const std::string pin = stored["unlock_pin"].value_or(std::string());
  const std::string password = stored["socks"]["password"].value_or(std::string());
  // The length check rules out a bare "00" with nothing sealed behind it.
  EXPECT_TRUE(pin.starts_with("00") && pin.size() > 2) << "unlock PIN not sealed";
  EXPECT_TRUE(password.starts_with("00") && password.size() > 2) << "proxy password not sealed";
  EXPECT_EQ(stored["socks"]["username"].value_or(std::string()), "proxy-user");
  EXPECT_EQ(stored["options"]["custom-option"].value_or(std::string()), "pushed");
  // Searching the whole text finds a plain secret under any key. A missing file would pass as "",
  // but the parse above has already read it.
  const std::string text = test_support::read_file(config_dir() / "Tavrin2.toml").value_or("");
  EXPECT_EQ(text.find("135790"), std::string::npos);
  EXPECT_EQ(text.find("proxy-secret"), std::string::npos);

  std::optional<data::ConfigPair> served = fetch();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->first.salt, "pushed-salt");
  // The secrets come back in plain form, although the file holds them sealed.
  EXPECT_EQ(served->second, records->second);
}

// A push while the service has no descriptor left cannot re-read or write its file; that push
// logs its errors, and the file, which is whole, is not taken for a damaged one afterwards.
TEST_F(SyncTest, APushWithoutDescriptorsLeavesTheFileForWhole) {
  ASSERT_TRUE(start_service());
  std::optional<data::ConfigPair> records = fetch();
  ASSERT_TRUE(records);
  records->second.options = {{"push-marker", "first"}};
  ASSERT_EQ(peer({"push=" + push_file(*records).string()}).lines.size(), 1u);
  ASSERT_TRUE(wait_own_stores_done());

  // Room for a few connections, then none: the first connection pushes once all are taken.
  // New descriptors take the lowest free numbers, so the limit leaves three of those free.
  int limit = 0;
  while (free_descriptors_below(limit) < 3) ++limit;
  rlimit previous;
  ASSERT_EQ(::prlimit(service_.pid(), RLIMIT_NOFILE, nullptr, &previous), 0);
  const rlimit lowered{static_cast<rlim_t>(limit), previous.rlim_max};
  ASSERT_EQ(::prlimit(service_.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  records->second.options = {{"push-marker", "second"}};
  Process first = Process::spawn(
      {peer_exe_.string(), "fetch", "hold", "push=" + push_file(*records, "second.json").string()},
      {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(first.read_line(60s).starts_with("msg ")) << "first connection not answered";
  std::vector<Process> holders;
  while (free_descriptors_below(limit) > 0 && holders.size() < 16) {
    holders.push_back(
        Process::spawn({peer_exe_.string(), "fetch", "hold"}, {"PATH=/usr/bin:/bin"}));
    ASSERT_TRUE(holders.back().read_line(60s).starts_with("msg ")) << "holder not answered";
  }
  ASSERT_EQ(free_descriptors_below(limit), 0);
  first.close_stdin();
  EXPECT_EQ(first.read_line(60s), R"(msg {"t":"SyncConfig","c":null})");
  const std::string file = (config_dir() / "Tavrin2.toml").string();
  EXPECT_TRUE(wait_log("Failed to load config '" + file + "': Failed to load configuration file"));
  EXPECT_TRUE(wait_log("Failed to store 2 config: Failed to open configuration file"));

  // Descriptors back: the connections go and the limit is the old one again.
  holders.clear();
  ASSERT_EQ(::prlimit(service_.pid(), RLIMIT_NOFILE, &previous, nullptr), 0);
  records->second.options = {{"push-marker", "third"}};
  EXPECT_THAT(peer({"push=" + push_file(*records, "third.json").string()}).lines,
              ::testing::ElementsAre(R"(msg {"t":"SyncConfig","c":null})"));
  toml::table stored = toml::parse_file(file);
  EXPECT_EQ(stored["options"]["push-marker"].value_or(std::string()), "third");
  for (const auto& entry : fs::directory_iterator(config_dir())) {
    EXPECT_EQ(entry.path().filename().string().find(".unreadable-"), std::string::npos)
        << entry.path();
  }
  for (const std::string& message : log_messages()) {
    EXPECT_FALSE(message.starts_with("Kept the unreadable configuration file")) << message;
  }
}

}  // namespace
}  // namespace e2e
