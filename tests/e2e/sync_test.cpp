// Configuration sync against the real service: fetch, push, and what lands on disk.
#include <sys/stat.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "tests/e2e/sandbox.h"

namespace e2e {
namespace {

namespace data = libkorvel::ipc::data;
using zul_common::config::Socks5Server;

// Moves the pair of configuration records through a peer process and compares the reply, the TOML
// files in the config directory and a later fetch. A push travels as a file: push_file encodes the
// message as the protocol does, and the peer gets the path in its push= argument. Each test starts
// the service before it fetches or pushes.
class SyncTest : public ServiceTest {
 protected:
  // Writes the push of `records` to a file for the peer.
  fs::path push_file(const data::ConfigPair& records, const std::string& name = "push.json") {
    const fs::path path = dir_.path() / name;
    const libkorvel::ipc::Data push{data::SyncConfig{zul_common::Box<data::ConfigPair>(records)}};
    test_support::write_file(path, libkorvel::ipc::encode_data(push));
    return path;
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

}  // namespace
}  // namespace e2e
