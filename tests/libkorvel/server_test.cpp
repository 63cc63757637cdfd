#include "src/ipc/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/machine_uid.h"
#include "tests/libkorvel/peer_process.h"
#include "tests/support/fixture.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_channel.h"

namespace libkorvel::ipc {
namespace {

namespace asio = boost::asio;
using test_support::read_frame;
using test_support::write_all;
using test_support::write_frame;
using zul_common::log::Level;

constexpr std::string_view kFetch = R"({"t":"SyncConfig","c":null})";

bool is_sync_reply(const std::optional<std::string>& frame) {
  if (!frame) return false;
  auto reply = decode_data(*frame);
  if (!reply) return false;
  auto* sync = std::get_if<data::SyncConfig>(&*reply);
  return sync != nullptr && sync->value.has_value();
}

// Waits (at most 10 s) until the log holds `message`.
bool wait_for(const test_support::LogCapture& logs, const std::string& message) {
  for (int i = 0; i < 1000; ++i) {
    if (logs.count(message) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ServerTest : public test_support::OwnChannelTest {
 protected:
  std::string socket_of(std::string_view postfix) {
    return zul_common::config::Config::ipc_path(postfix);
  }
};

TEST_F(ServerTest, OrdinaryChannelSkipsFramesWithoutAMessageAndPassesEveryVariantOn) {
  test_support::LogCapture logs;
  ASSERT_TRUE(start_server("_test"));
  test_peer::Fd client(test_support::connect_unix(socket_of("_test")));
  ASSERT_GE(client.get(), 0);
  ASSERT_TRUE(write_frame(client.get(), "\xff\xfe"));
  ASSERT_TRUE(write_frame(client.get(), "{not json"));
  ASSERT_TRUE(write_frame(client.get(), R"({"t":"Test"})"));  // no reply on this channel
  ASSERT_TRUE(write_frame(client.get(), kFetch));
  EXPECT_TRUE(is_sync_reply(read_frame(client.get())));
  client.reset();
  EXPECT_TRUE(wait_for(logs, "ipc '_test' connection closed: reset by the peer"));
  for (const auto& r : logs.records()) {
    if (r.target == "libkorvel::ipc") {
      EXPECT_GT(static_cast<int>(r.level), static_cast<int>(Level::Warn)) << r.message;
    }
  }
}

TEST_F(ServerTest, InputChannelIsCheckedButPassesEveryVariant) {
  ASSERT_TRUE(start_server("_uinput_test"));
  // This process runs the server's own executable, and owns the console.
  test_peer::Fd client(test_support::connect_unix(socket_of("_uinput_test")));
  ASSERT_GE(client.get(), 0);
  ASSERT_TRUE(write_frame(client.get(), R"({"t":"Test"})"));
  ASSERT_TRUE(write_frame(client.get(), "{not json"));
  ASSERT_TRUE(write_frame(client.get(), kFetch));
  EXPECT_TRUE(is_sync_reply(read_frame(client.get())));
}

TEST_F(ServerTest, ServiceChannelEndsTheConnectionOnAnythingButConfigurationSync) {
  test_support::LogCapture logs;
  ASSERT_TRUE(start_server("_service"));
  const std::string path = socket_of("_service");
  {
    test_peer::Fd client(test_support::connect_unix(path));
    ASSERT_TRUE(write_frame(client.get(), kFetch));
    ASSERT_TRUE(write_frame(client.get(), kFetch));
    EXPECT_TRUE(is_sync_reply(read_frame(client.get())));
    EXPECT_TRUE(is_sync_reply(read_frame(client.get())));
    ASSERT_TRUE(write_frame(client.get(), encode_data(Data{data::ChatMessage{"hi"}})));
    EXPECT_TRUE(test_support::closed_by_peer(client.get()));
  }
  EXPECT_TRUE(
      wait_for(logs, fmt::format("Rejected non-sync data on protected _service IPC channel: "
                                 "postfix=_service, data_kind=Discriminant(1), peer_uid=Some({})",
                                 ::geteuid())));
  for (std::string_view frame : {std::string_view("{not json"), std::string_view("\xc3")}) {
    logs.clear();
    test_peer::Fd client(test_support::connect_unix(path));
    ASSERT_TRUE(write_frame(client.get(), frame));
    EXPECT_TRUE(test_support::closed_by_peer(client.get()));
    EXPECT_TRUE(logs.messages(Level::Warn).empty());
  }
}

// A peer that writes two requests and leaves without reading: the first reply cannot be sent
// (the peer stopped reading before it came), yet the second request is still carried out.
TEST_F(ServerTest, RequestsSentBeforeThePeerLeftAreCarriedOutAfterAFailedReply) {
  test_support::LogCapture logs;
  ASSERT_TRUE(start_server("_test"));
  ASSERT_FALSE(zul_common::config::Config::has_permanent_password());
  {
    test_peer::Fd client(test_support::connect_unix(socket_of("_test")));
    ASSERT_GE(client.get(), 0);
    ASSERT_EQ(::shutdown(client.get(), SHUT_RD), 0);
    ASSERT_TRUE(write_all(
        client.get(),
        test_support::frame_of(R"({"t":"Options","c":{"voice-call-input":"mic"}})") +
            test_support::frame_of(R"({"t":"Config","c":["permanent-password","Sesame-42"]})")));
  }
  ASSERT_TRUE(wait_for(logs, "ipc '_test' connection closed: reset by the peer"))
      << "waited for the connection's end";
  EXPECT_EQ(logs.count("permanent-password updated"), 1u);
  EXPECT_TRUE(zul_common::config::Config::has_permanent_password());
  EXPECT_EQ(zul_common::config::Config::get_option("voice-call-input"), "mic");
}

// A machine id that is read only once the test lets it go: the records' first load waits
// there for as long as the test likes (30 s at most).
zul_common::MachineIdentity held_machine_id(std::shared_ptr<test_support::Gate> gate) {
  zul_common::MachineIdentity identity = test_support::test_machine_identity();
  identity.machine_id = [gate = std::move(gate)] {
    gate->pass();
    return zul_common::Result<std::string>("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  };
  return identity;
}

TEST_F(ServerTest, TheRecordsFirstLoadLeavesTheRuntimeFreeAndEveryRequestWaitsForIt) {
  auto machine_id = std::make_shared<test_support::Gate>(std::chrono::seconds(30));
  machine_id->close();
  zul_common::testing::install_machine_identity(held_machine_id(machine_id));
  // Opened at the latest when the case ends, so that the reset does not wait for the load.
  const std::shared_ptr<void> opened(nullptr, [machine_id](void*) { machine_id->open(); });
  ASSERT_FALSE(zul_common::config::records_loaded());
  ASSERT_TRUE(start_server("_test"));
  test_peer::Fd first(test_support::connect_unix(socket_of("_test")));
  ASSERT_GE(first.get(), 0);
  ASSERT_TRUE(write_frame(first.get(), kFetch));
  ASSERT_TRUE(machine_id->wait_reached()) << "waited for the first load to read the machine id";

  EXPECT_TRUE(server_->responds()) << "the runtime's thread is held by the first load";
  // Accepted and read meanwhile, answered only once the records are there.
  test_peer::Fd second(test_support::connect_unix(socket_of("_test")));
  ASSERT_GE(second.get(), 0);
  ASSERT_TRUE(write_frame(second.get(), R"({"t":"Config","c":["id",null]})"));
  EXPECT_EQ(read_frame(second.get(), 200), std::nullopt) << "answered before the records loaded";

  machine_id->open();
  EXPECT_TRUE(is_sync_reply(read_frame(first.get())));
  auto reply = decode_data(read_frame(second.get()).value_or(""));
  ASSERT_TRUE(reply);
  auto* config = std::get_if<data::Config>(&*reply);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->value.second, std::optional(zul_common::config::Config::get_id()));
  EXPECT_TRUE(zul_common::config::records_loaded());
}

// The lowest descriptor number not in use: with the limit set to it, no descriptor can be
// opened.
int lowest_free_descriptor() {
  const int fd = ::dup(2);
  ::close(fd);
  return fd;
}

TEST_F(ServerTest, AcceptPausesWhenNoDescriptorIsLeft) {
  // Driven on this thread, so that the test decides when the loop may run.
  asio::io_context ctx(1);
  asio::co_spawn(ctx, serve("_test"), [](std::exception_ptr e, zul_common::Result<void>) {
    if (e) std::rethrow_exception(e);
  });
  const std::string pid = std::to_string(::getpid());
  auto paths = ipc_fs::ipc_paths("_test");
  for (int i = 0; i < 1000 && test_support::read_file(paths->pid_file) != pid; ++i) {
    ctx.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(test_support::read_file(paths->pid_file), pid);
  test_peer::Fd client(test_support::connect_unix(paths->socket));
  ASSERT_GE(client.get(), 0);
  ASSERT_TRUE(write_frame(client.get(), kFetch));

  test_support::LogCapture logs;
  // A record through the facade first: the undefined-behaviour checker validates the logger's
  // type once and remembers it, as it could not without a free descriptor.
  zul_common::log::dispatch(Level::Error, "test", __FILE__, __LINE__, "before");
  logs.clear();
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  // Without the pause this would spin on the pending connection and never return.
  ctx.poll();
  ctx.poll();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_THAT(
      logs.messages(Level::Error),
      ::testing::ElementsAre(::testing::MatchesRegex(
          R"(Couldn't get client: Os \{ code: 24, kind: .*, message: "Too many open files" \})")));

  // Once the pause is over the connection is accepted and served.
  std::optional<std::string> reply;
  std::atomic<bool> replied = false;
  std::thread reader([&] {
    reply = read_frame(client.get());
    replied = true;
  });
  for (int i = 0; i < 500 && !replied; ++i) ctx.run_for(std::chrono::milliseconds(20));
  reader.join();
  EXPECT_TRUE(is_sync_reply(reply));
  EXPECT_EQ(logs.messages(Level::Error).size(), 1u);
}

}  // namespace
}  // namespace libkorvel::ipc
