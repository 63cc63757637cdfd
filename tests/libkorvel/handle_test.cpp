#include "src/ipc/handle.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <toml++/toml.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/process_state.h"
#include "src/ipc/server.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "tests/libkorvel/peer_process.h"
#include "tests/support/fixture.h"
#include "tests/support/held_writes.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_channel.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/watchdog.h"

namespace libkorvel::ipc {
namespace {

namespace asio = boost::asio;
using rendezvous_mediator::SHOULD_EXIT;
using zul_common::config::Config;
using zul_common::config::Config2;
using zul_common::log::Level;

constexpr std::string_view kAck = R"({"t":"SyncConfig","c":null})";

// Reads and drops `n` bytes from a blocking descriptor; how many it could read.
size_t drain(int fd, size_t n) {
  std::string buf(65536, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t k = ::read(fd, buf.data(), std::min(buf.size(), n - done));
    if (k <= 0) break;
    done += static_cast<size_t>(k);
  }
  return done;
}

// The records of this process with a few pushed changes, one of them to "stop-service".
data::ConfigPair changed_records() {
  data::ConfigPair records(Config::get(), Config2::get());
  records.first.salt = "pushed-salt";
  records.second.unlock_pin = "246810";
  records.second.socks = zul_common::config::Socks5Server{"127.0.0.1:1080", "user", "pw"};
  records.second.options = {{"stop-service", "Y"}, {"custom-option", "pushed"}};
  return records;
}

Data push_of(data::ConfigPair records) {
  return Data{data::SyncConfig{zul_common::Box<data::ConfigPair>(std::move(records))}};
}

// A server connection on one end of a socket pair; the test plays the peer on the other end
// with raw bytes.
class HandleTest : public test_support::FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_fd_ = fds[0];
    UnixSocket socket(*ctx_);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    conn_ = std::make_unique<Connection>(std::move(socket));
    peer_ = test_peer::Fd(fds[1]);
  }

  void TearDown() override {
    conn_.reset();
    ctx_.reset();
    FreshProcessTest::TearDown();
  }

  // The next frame the peer receives, as text.
  std::string next_frame() { return test_support::read_frame(peer_.get()).value_or("<closed>"); }

  // Fills the server end's send buffer, so that the next send waits for the peer to read.
  // Returns how many bytes the peer must drain before it reaches that send.
  size_t fill_send_buffer() {
    int flags = ::fcntl(server_fd_, F_GETFL);
    ::fcntl(server_fd_, F_SETFL, flags | O_NONBLOCK);
    std::string block(65536, 'x');
    size_t filled = 0;
    for (;;) {
      ssize_t n = ::send(server_fd_, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    return filled;
  }

  std::unique_ptr<asio::io_context> ctx_ = std::make_unique<asio::io_context>();
  std::unique_ptr<Connection> conn_;
  int server_fd_ = -1;
  test_peer::Fd peer_;
};

TEST_F(HandleTest, FetchRepliesWithBothRecords) {
  data::ConfigPair records = changed_records();
  records.second.options.emplace("quoted \"key\"", "line\nbreak");
  Config::set(records.first);
  Config2::set(records.second);
  test_support::run(*ctx_, handle(Data{data::SyncConfig{}}, *conn_));
  const std::string frame = next_frame();
  // The very text of the message built from copies of the records.
  EXPECT_EQ(frame, encode_data(push_of(data::ConfigPair(Config::get(), Config2::get()))));
  auto reply = decode_data(frame);
  ASSERT_TRUE(reply);
  auto* sync = std::get_if<data::SyncConfig>(&*reply);
  ASSERT_TRUE(sync && sync->value);
  EXPECT_EQ((*sync->value)->first, Config::get());
  EXPECT_EQ((*sync->value)->second, Config2::get());
  EXPECT_FALSE((*sync->value)->first.id.empty());
}

TEST_F(HandleTest, PushIsStoredWholeAndAcknowledgedWithAnEmptySyncConfig) {
  data::ConfigPair records = changed_records();
  test_support::run(*ctx_, handle(push_of(records), *conn_));
  EXPECT_EQ(next_frame(), kAck);
  EXPECT_EQ(Config::get().salt, "pushed-salt");
  EXPECT_EQ(Config2::get(), records.second);
  for (std::string_view suffix : {"", "2"}) {
    struct stat st;
    ASSERT_EQ(::stat(Config::file_(suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << suffix;
  }
  // Received records replace the stored ones as they are: nothing is merged back in.
  data::ConfigPair fewer = records;
  fewer.second.options.clear();
  test_support::run(*ctx_, handle(push_of(fewer), *conn_));
  EXPECT_EQ(next_frame(), kAck);
  EXPECT_TRUE(Config2::get().options.empty());
}

TEST_F(HandleTest, RestartFlagsRiseOnlyOnceTheAcknowledgementIsHandedOver) {
  const size_t filled = fill_send_buffer();
  bool done = false;
  asio::co_spawn(*ctx_, handle(push_of(changed_records()), *conn_), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  ctx_->poll();
  ASSERT_FALSE(done) << "the acknowledgement should be waiting for the peer";
  EXPECT_EQ(Config2::get().options.at("stop-service"), "Y");  // already stored
  EXPECT_FALSE(SHOULD_EXIT);

  EXPECT_EQ(drain(peer_.get(), filled), filled);
  ctx_->run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(SHOULD_EXIT);
  EXPECT_EQ(next_frame(), kAck);
}

TEST_F(HandleTest, AbandonedWhileAcknowledgingStillEndsTheGuard) {
  // Loaded already, as in a service past its first request, so that one poll reaches the
  // acknowledgement.
  zul_common::config::load_records();
  fill_send_buffer();
  const std::string push = encode_data(push_of(changed_records()));
  const std::string frame = test_support::frame_of(push);
  ASSERT_EQ(::write(peer_.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  // The connection's own task, as the server runs it; destroying the runtime abandons it in
  // the middle of the acknowledgement.
  asio::co_spawn(*ctx_, serve_connection(std::move(*conn_), "_service"), asio::detached);
  ctx_->poll();
  EXPECT_EQ(Config2::get().options.at("stop-service"), "Y");
  EXPECT_FALSE(SHOULD_EXIT);
  conn_.reset();
  ctx_.reset();
  EXPECT_TRUE(SHOULD_EXIT);
}

TEST_F(HandleTest, AcknowledgementToAPeerThatLeftIsToleratedAndTheGuardRuns) {
  test_support::LogCapture logs;
  peer_.reset();
  test_support::run(*ctx_, handle(push_of(changed_records()), *conn_));
  EXPECT_EQ(Config2::get().unlock_pin, "246810");
  EXPECT_TRUE(SHOULD_EXIT);
  std::vector<std::string> debug = logs.messages(Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0], ::testing::MatchesRegex(
                            R"(Os \{ code: 32, kind: BrokenPipe, message: "Broken pipe" \}, )"
                            R"(libkorvel::ipc:src/ipc/handle\.cpp:[0-9]+:[0-9]+)"));
}

// A push waits for its files off the runtime's thread: another peer's fetch is answered (with
// the pushed values) while the push's first file write is held, and the acknowledgement
// comes only once the write has finished.
TEST_F(HandleTest, AFetchIsAnsweredWhileAPushWaitsForItsFiles) {
  const data::ConfigPair records = changed_records();
  // The key pair's own store (made on a thread of its own) is done before the hold begins.
  Config::get_key_pair();
  test_support::finish_detached_work("the key pair's store thread");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UnixSocket socket(*ctx_);
  socket.assign(asio::local::stream_protocol(), fds[0]);
  Connection other(std::move(socket));
  test_peer::Fd other_peer(fds[1]);

  test_support::HeldWrites held;
  asio::co_spawn(*ctx_, handle(push_of(records), *conn_), asio::detached);
  asio::co_spawn(*ctx_, handle(Data{data::SyncConfig{}}, other), asio::detached);
  std::thread runtime([this] { ctx_->run(); });
  const bool write_held = held.wait_held();
  const std::optional<std::string> fetched = test_support::read_frame(other_peer.get(), 1000);
  pollfd ack_poll{peer_.get(), POLLIN, 0};
  const bool ack_while_held = ::poll(&ack_poll, 1, 100) == 1;
  held.release();
  runtime.join();

  ASSERT_TRUE(write_held);
  ASSERT_TRUE(fetched) << "the fetch waited for the push's file write";
  EXPECT_FALSE(ack_while_held);
  auto reply = decode_data(*fetched);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*std::get<data::SyncConfig>(*reply).value)->second.options, records.second.options);
  EXPECT_EQ(next_frame(), kAck);
  toml::table on_disk = toml::parse_file(Config::file_("2").string());
  EXPECT_EQ(on_disk["options"]["custom-option"].value_or(std::string()), "pushed");
}

TEST_F(HandleTest, OtherRequestsGetNoReplyAndTheConnectionGoesOn) {
  test_support::run(*ctx_, handle(Data{data::Test{}}, *conn_));
  test_support::run(*ctx_, handle(Data{data::Login{}}, *conn_));
  test_support::run(*ctx_, handle(Data{data::SyncConfig{}}, *conn_));
  auto reply = decode_data(next_frame());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<data::SyncConfig>(*reply));
}

// A machine without a machine id, as minimal systems and containers are: the secrets are
// sealed with the device key pair's public key, which a first fetch makes.
zul_common::MachineIdentity identity_without_machine_id() {
  zul_common::MachineIdentity identity = test_support::test_machine_identity();
  identity.machine_id = [] {
    return zul_common::Result<std::string>(zul_common::Error::msg("no id here"));
  };
  identity.user_name = [] { return std::optional<std::string>("tester"); };  // fewer retries
  return identity;
}

// The records of a fetch on this handler's connection.
std::optional<data::ConfigPair> fetch_on(asio::io_context& ctx, Connection& conn, int peer) {
  test_support::run(ctx, handle(Data{data::SyncConfig{}}, conn));
  auto reply = decode_data(test_support::read_frame(peer).value_or(""));
  auto* sync = reply ? std::get_if<data::SyncConfig>(&*reply) : nullptr;
  if (sync == nullptr || !sync->value) return std::nullopt;
  return **sync->value;
}

TEST_F(HandleTest, WithoutAMachineIdAFetchPushedBackKeepsTheSecretsReadableAfterARestart) {
  // The key pair is made during the first fetch and stored by a thread of its own, so a fault
  // here shows only in some runs: a few rounds, each on a fresh store.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    zul_common::process_state::reset_all();
    std::filesystem::remove_all(Config::path(""));
    zul_common::testing::install_machine_identity(identity_without_machine_id());
    test_support::LogCapture logs;
    std::optional<data::ConfigPair> fetched = fetch_on(*ctx_, *conn_, peer_.get());
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(fetched->first.id.empty());
    EXPECT_TRUE(fetched->first.key_pair == Config::get_key_pair()) << "no key pair fetched";
    EXPECT_GE(logs.count("Failed to get machine uid: no id here"), 1u);

    fetched->second.unlock_pin = "246810";
    test_support::run(*ctx_, handle(push_of(*fetched), *conn_));
    EXPECT_EQ(next_frame(), kAck);
    // The files as a process killed right after the acknowledgement leaves them: work still
    // running then is let finish, then undone.
    std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> files;
    for (std::string_view suffix : {"", "2"}) {
      const std::filesystem::path file = Config::file_(suffix);
      files.emplace_back(file, test_support::read_file(file));
    }
    zul_common::process_state::reset_all();
    for (const auto& [file, content] : files) {
      std::filesystem::remove(file);
      if (content) test_support::write_file(file, *content);
    }
    zul_common::testing::install_machine_identity(identity_without_machine_id());

    std::optional<data::ConfigPair> again = fetch_on(*ctx_, *conn_, peer_.get());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first.id, fetched->first.id);
    EXPECT_EQ(again->first.key_pair, fetched->first.key_pair);
    EXPECT_EQ(again->second.unlock_pin, "246810");
  }
}

}  // namespace
}  // namespace libkorvel::ipc
