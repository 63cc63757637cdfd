// get_socks_ws: the proxy setting and "allow-websocket" as the main channel has them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "src/ipc/connection.h"
#include "src/ipc/data_connection.h"
#include "tests/libkorvel/peer_process.h"
#include "tests/support/own_channel.h"
#include "tests/support/run_coroutine.h"

namespace libkorvel::ipc {
namespace {

namespace fs = std::filesystem;
using zul_common::config::Config;
using zul_common::config::Config2;
using zul_common::config::Socks5Server;

const Socks5Server kStored{"127.0.0.1:1080", "local-user", "local-pw"};

class SocksWsTest : public test_support::OwnChannelTest {
 protected:
  // The base class is set up first, then known values are stored that differ from the answer in
  // the success case (no proxy and "Y"), so a test can tell local values from received ones.
  void SetUp() override {
    OwnChannelTest::SetUp();
    Config::set_socks(kStored);
    Config::set_option("allow-websocket", "N");
  }

  // Runs get_socks_ws against a main channel played by the test: it reads the request, then
  // answers with `answer` (nothing when none) and closes.
  std::pair<std::optional<Socks5Server>, std::string> ask(std::optional<Data> answer) {
    const std::string path = Config::ipc_path("");
    fs::create_directories(fs::path(path).parent_path());
    // Listener does not unlink its path when it ends, and bind fails on an existing one, so a
    // second ask() in the same test needs this.
    fs::remove(path);
    // Already listening before the thread starts and the request is sent, so the client can
    // connect even if accept() runs later.
    test_peer::Listener listener(path);
    std::optional<std::string> request;
    std::thread server([&] {
      test_peer::Fd conn = listener.accept();
      request = test_support::read_frame(conn.get());
      if (answer) test_support::write_frame(conn.get(), encode_data(*answer));
    });
    auto result = test_support::run(get_socks_ws());
    // The thread writes `request` through a reference, so it must have ended before the check
    // below reads it.
    server.join();
    EXPECT_EQ(request, R"({"t":"SocksWs","c":null})");
    return result;
  }
};

TEST_F(SocksWsTest, NoMainChannelGivesTheLocalValuesAndChangesNothing) {
  // The whole Config2 is compared afterwards, so a change to a setting other than these two would
  // show as well.
  const Config2 before = Config2::get();
  auto [socks, ws] = test_support::run(get_socks_ws());
  EXPECT_EQ(socks, kStored);
  EXPECT_EQ(ws, "N");
  EXPECT_EQ(Config2::get(), before);
}

TEST_F(SocksWsTest, AnswerOfTheMainChannelIsStoredAndReturned) {
  const Data answer{data::SocksWs{zul_common::Box(data::SocksWsPair(std::nullopt, "Y"))}};
  auto [socks, ws] = ask(answer);
  EXPECT_EQ(socks, std::nullopt);
  EXPECT_EQ(ws, "Y");
  // An absent setting clears the stored one.
  EXPECT_EQ(Config::get_socks(), std::nullopt);
  EXPECT_EQ(Config::get_option("allow-websocket"), "Y");
}

TEST_F(SocksWsTest, AnyOtherAnswerGivesTheLocalValues) {
  const std::optional<Data> answers[] = {
      Data{data::SocksWs{}},
      Data{data::Socks{Socks5Server{"10.0.0.1:1080", "", ""}}},
      std::nullopt,
  };
  for (const auto& answer : answers) {
    auto [socks, ws] = ask(answer);
    EXPECT_EQ(socks, kStored);
    EXPECT_EQ(ws, "N");
    EXPECT_EQ(Config::get_socks(), kStored);
  }
}

}  // namespace
}  // namespace libkorvel::ipc
