// In-process servers on channels of their own: the fixture renames the application to a
// name unique to this test process, so the socket directories under /tmp are this test's
// alone, and removes them before and after each case. A server runs on a runtime of its own
// on a thread of its own, stopped and joined when the case ends.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "libs/zul_common/src/bytes_codec.h"
#include "libs/zul_common/src/config/config.h"
#include "src/ipc/auth/ipc_auth.h"
#include "src/ipc/fs/ipc_fs.h"
#include "src/ipc/server.h"
#include "tests/support/fixture.h"
#include "tests/support/temp_home.h"

namespace test_support {

// ---- Frames on plain blocking descriptors, for peers played by the test itself ----

// A connected Unix stream socket to `path`, or -1.
inline int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// `payload` behind its shortest frame header.
inline std::string frame_of(std::string_view payload) {
  auto header = zul_common::bytes_codec::encode_header(payload.size());
  return std::string(reinterpret_cast<const char*>(header->bytes.data()), header->size) +
         std::string(payload);
}

inline bool write_frame(int fd, std::string_view payload) {
  return write_all(fd, frame_of(payload));
}

// The payload of the next frame on `fd`, waiting at most `ms` for each piece; nullopt when
// the stream ends or nothing comes.
inline std::optional<std::string> read_frame(int fd, int ms = 10'000) {
  auto read_exactly = [fd, ms](size_t n) -> std::optional<std::string> {
    std::string out(n, '\0');
    for (size_t done = 0; done < n;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return std::nullopt;
      ssize_t k = ::read(fd, out.data() + done, n - done);
      if (k <= 0) return std::nullopt;
      done += static_cast<size_t>(k);
    }
    return out;
  };
  std::optional<std::string> first = read_exactly(1);
  if (!first) return std::nullopt;
  std::optional<std::string> rest = read_exactly(static_cast<size_t>((*first)[0] & 3));
  if (!rest) return std::nullopt;
  const std::string header = *first + *rest;
  uint64_t value = 0;
  for (size_t i = header.size(); i-- > 0;) value = (value << 8) | static_cast<uint8_t>(header[i]);
  return read_exactly(value >> 2);
}

// True when the peer has closed `fd` (within `ms`), with nothing more to read.
inline bool closed_by_peer(int fd, int ms = 10'000) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, ms) == 1 && ::read(fd, &c, 1) == 0;
}

// Runs libkorvel::ipc::serve for one channel on a thread of its own.
class ServerThread {
 public:
  explicit ServerThread(std::string postfix) : postfix_(std::move(postfix)) {
    boost::asio::co_spawn(ctx_, libkorvel::ipc::serve(postfix_),
                          [](std::exception_ptr e, zul_common::Result<void>) {
                            if (e) std::rethrow_exception(e);
                          });
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~ServerThread() {
    ctx_.stop();
    thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // True when the server's runtime runs a task handed to it within `ms`: its thread is not
  // blocked.
  bool responds(int ms = 10'000) {
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    boost::asio::post(ctx_, [ran] { ran->set_value(); });
    return done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
  }

  // Waits (at most 10 s) until the server has written its pid file, that is until it
  // accepts. False when it failed to start instead.
  bool wait_ready() const {
    auto paths = libkorvel::ipc::ipc_fs::ipc_paths(postfix_);
    const std::string pid = std::to_string(::getpid());
    for (int i = 0; i < 1000; ++i) {
      if (paths && read_file(paths->pid_file) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string postfix_;
  boost::asio::io_context ctx_{1};
  std::thread thread_;
};

class OwnChannelTest : public FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    app_ = fmt::format("TavrinT{}", ::getpid());
    *zul_common::config::APP_NAME().write() = app_;
    clear_dirs();
    // A console owned by this test's user, so that the user rule of protected channels
    // admits this process whoever runs the tests.
    console_ = home_.path() / "console";
    write_file(console_, "");
    libkorvel::ipc::ipc_auth::testing::set_console_device(console_.string());
  }

  void TearDown() override {
    server_.reset();
    clear_dirs();
    FreshProcessTest::TearDown();
  }

  void clear_dirs() const {
    std::error_code ec;
    std::filesystem::remove_all(fmt::format("/tmp/{}-service", app_), ec);
    std::filesystem::remove_all(fmt::format("/tmp/{}-{}", app_, ::geteuid()), ec);
  }

  // Starts the server of `postfix` and waits until it accepts.
  ::testing::AssertionResult start_server(const std::string& postfix) {
    server_ = std::make_unique<ServerThread>(postfix);
    if (server_->wait_ready()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "server of " << postfix << " did not start";
  }

  std::string app_;
  std::filesystem::path console_;
  std::unique_ptr<ServerThread> server_;
};

}  // namespace test_support
