/*
 * Exercises the start of an IPC listener on a Unix socket: the modes of its directory, socket and
 * pid file, the replacement of dead sockets, and the refusal to displace a server that answers.
 * The tests prepare the file system by hand, run the listener coroutine to its end on the
 * fixture's context, then look at the files, the log and a real client connection. The later tests
 * play the other side themselves, with a thread or a forked process, to show when the probe counts
 * an existing listener as live.
 */
#include "src/ipc/listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/zul_common/src/config/config.h"
#include "src/ipc/fs/ipc_fs.h"
#include "tests/libkorvel/peer_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_channel.h"
#include "tests/support/run_coroutine.h"

namespace libkorvel::ipc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run;
using zul_common::log::Level;

// Uses lstat, so a symbolic link is judged itself and not its target. A missing path gives 0,
// which matches none of the modes expected here. The mask keeps the set-id and sticky bits, so a
// stray one also fails a comparison.
mode_t mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ListenerTest : public test_support::OwnChannelTest {
 protected:
  ipc_fs::IpcPaths paths(std::string_view postfix) { return *ipc_fs::ipc_paths(postfix); }

  asio::io_context ctx_;
};

TEST_F(ListenerTest, CleanStartSetsModesWritesThePidFileAndAnnounces) {
  // An ordinary channel lives in a directory named after the user and closed to others (0700,
  // 0600). The other two postfixes use the shared service directory: 0711 lets other users reach a
  // socket by its name but not list the directory, and 0666 lets them connect.
  struct Case {
    std::string postfix;
    mode_t dir_mode, socket_mode;
    std::string announcement;
  };
  const std::string uid = std::to_string(::geteuid());
  const Case cases[] = {
      {"_test", 0700, 0600,
       fmt::format("Started ipc_test server at path: /tmp/{}-{}/ipc_test", app_, uid)},
      {"_uinput_x", 0711, 0666,
       fmt::format("Started ipc_uinput_x server at path: /tmp/{}-service/ipc_uinput_x", app_)},
      {"_service", 0711, 0666, "Started protected ipc service server: postfix=_service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.postfix);
    test_support::LogCapture logs;
    // The listener must stay alive to the end of the loop body, or the connection attempt below
    // would be refused.
    Result<Listener> listener = run(ctx_, new_listener(c.postfix));
    ASSERT_TRUE(listener) << listener.error().message();
    const ipc_fs::IpcPaths p = paths(c.postfix);
    EXPECT_EQ(mode_of(p.parent), c.dir_mode);
    EXPECT_EQ(mode_of(p.socket), c.socket_mode);
    EXPECT_EQ(mode_of(p.pid_file), 0600u);
    EXPECT_EQ(read_file(p.pid_file), std::to_string(::getpid()));
    // Exactly one line at info level is allowed, so an extra message fails the test as much as a
    // missing one.
    EXPECT_THAT(logs.messages(Level::Info), ::testing::ElementsAre(c.announcement));
    EXPECT_TRUE(logs.messages(Level::Error).empty());
    // No accept is running. The kernel completes a Unix connection as soon as it fits in the
    // listen queue.
    test_peer::Fd client(test_support::connect_unix(p.socket));
    EXPECT_GE(client.get(), 0);
  }
}

TEST_F(ListenerTest, StaleSocketOfADeadServerIsReplaced) {
  const ipc_fs::IpcPaths p = paths("_test");
  {
    // An earlier server that went away: its socket file and pid file stay behind.
    Result<Listener> earlier = run(ctx_, new_listener("_test"));
    ASSERT_TRUE(earlier);
  }
  // Closing a Unix socket does not remove its file. These two checks make sure the stale state is
  // really there: the path exists, but connecting to it fails.
  ASSERT_TRUE(fs::exists(p.socket));
  EXPECT_LT(test_support::connect_unix(p.socket), 0);
  // This number is above the highest pid Linux hands out, so it cannot belong to a running
  // process.
  test_support::write_file(p.pid_file, "999999999");
  test_support::LogCapture logs;
  Result<Listener> listener = run(ctx_, new_listener("_test"));
  ASSERT_TRUE(listener) << listener.error().message();
  test_peer::Fd client(test_support::connect_unix(p.socket));
  EXPECT_GE(client.get(), 0);
  EXPECT_EQ(read_file(p.pid_file), std::to_string(::getpid()));
  EXPECT_TRUE(logs.messages(Level::Debug).empty());
}

TEST_F(ListenerTest, CorrectedDirectoryIsScrubbed) {
  const ipc_fs::IpcPaths p = paths("_test");
  fs::create_directories(p.parent);
  ::chmod(p.parent.c_str(), 0755);
  // A planted directory in place of the socket, which the stale removal takes away.
  fs::create_directory(p.socket);
  // Content that must not survive: after the start the file has to hold this process's pid, and
  // the directory mode has to be 0700 instead of 0755.
  test_support::write_file(p.pid_file, "1");
  Result<Listener> listener = run(ctx_, new_listener("_test"));
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(mode_of(p.parent), 0700u);
  EXPECT_EQ(read_file(p.pid_file), std::to_string(::getpid()));
}

TEST_F(ListenerTest, AnsweringServerKeepsItsSocketAndTheSecondStartFails) {
  // Unlike the stale case, this server is running and answers, so the second start must fail with
  // EADDRINUSE, which is 98 on Linux.
  ASSERT_TRUE(start_server("_service"));
  const ipc_fs::IpcPaths p = paths("_service");
  test_support::LogCapture logs;
  Result<Listener> second = run(ctx_, new_listener("_service"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Address already in use (os error 98)");
  EXPECT_THAT(logs.messages(Level::Error),
              ::testing::ElementsAre(fmt::format(
                  "Failed to start ipc_service server at path {}: Address already in use (os "
                  "error 98)",
                  p.socket)));
  // The failed start must not have unlinked or replaced the socket: the first server still answers
  // through the same path.
  EXPECT_TRUE(run(ctx_, ipc_fs::probe_existing_listener("_service")));
  EXPECT_EQ(read_file(p.pid_file), std::to_string(::getpid()));
}

TEST_F(ListenerTest, SocketPathTooLongForAnAddressIsABindFailure) {
  // A Linux socket address holds 108 bytes of path. Here "/tmp/" (5), the name (100), "-", a user
  // id of at least one digit and "/ipc_test" (9) come to 116 or more. The fixture's name and the
  // global one change together so that both lead to the same paths.
  app_ = std::string(100, 'L');
  *zul_common::config::APP_NAME().write() = app_;
  clear_dirs();
  test_support::LogCapture logs;
  Result<Listener> listener = run(ctx_, new_listener("_test"));
  // Cleaned up before the assertions, because a failing ASSERT leaves the test at once and would
  // leave the long-named directory behind.
  clear_dirs();
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().message(), "File name too long (os error 36)");
  EXPECT_THAT(logs.messages(Level::Error),
              ::testing::ElementsAre(::testing::StartsWith("Failed to start ipc_test server at "
                                                           "path /tmp/LLLL")));
}

// A listener played by the test: accepts one connection and runs `answer` on it.
class FakeServer {
 public:
  // The listener is declared before the thread and so is ready before the thread uses it; swapping
  // the members would break that. A client can connect as soon as the constructor returns.
  FakeServer(const std::string& path, std::function<void(int)> answer)
      : listener_(path), thread_([this, answer] {
          test_peer::Fd conn = listener_.accept();
          if (conn.get() >= 0) answer(conn.get());
        }) {}
  // Blocks until a connection has been accepted and answered, so a test that creates this object
  // must also connect to it.
  ~FakeServer() { thread_.join(); }

 private:
  test_peer::Listener listener_;
  std::thread thread_;
};

TEST_F(ListenerTest, ProbeAsksTheServiceChannelForItsRecords) {
  // Both are the same variant and differ in whether it carries the boxed records. The empty form
  // serves twice: as the request the probe must send, and as an answer that does not count as
  // live.
  const std::string records =
      encode_data(Data{data::SyncConfig{zul_common::Box<data::ConfigPair>()}});
  const std::string empty = encode_data(Data{data::SyncConfig{}});
  struct Case {
    const char* name;
    std::string postfix;
    std::optional<std::string> answer;  // none: close without an answer
    bool live;
  };
  // On an ordinary channel an accepted connection is enough. On the service channel the listener
  // must answer with records; an empty sync, another variant or a closed connection all mean not
  // live.
  const Case cases[] = {
      {"ordinary channel, any listener", "_test", std::nullopt, true},
      {"service channel, records", "_service", records, true},
      {"service channel, empty sync", "_service", empty, false},
      {"service channel, other variant", "_service", encode_data(Data{data::Close{}}), false},
      {"service channel, closed unanswered", "_service", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ipc_fs::IpcPaths p = paths(c.postfix);
    // Removes the socket file of the previous case, which would otherwise make the next bind to
    // that path fail.
    clear_dirs();
    fs::create_directories(p.parent);
    {
      // The lambda borrows the case and the strings by reference. That holds because the inner
      // scope ends with the join, before any of them goes away.
      FakeServer server(p.socket, [&](int fd) {
        std::optional<std::string> request = test_support::read_frame(fd);
        // The request is checked for the service channel alone, as the ordinary probe need not
        // send one.
        if (c.postfix == "_service") {
          EXPECT_EQ(request, empty);
        }
        if (c.answer) test_support::write_frame(fd, *c.answer);
      });
      EXPECT_EQ(run(ctx_, ipc_fs::probe_existing_listener(c.postfix)), c.live);
    }
  }
  clear_dirs();
  EXPECT_FALSE(run(ctx_, ipc_fs::probe_existing_listener("_test")));
}

TEST_F(ListenerTest, ListenerOfAStrangerIsNotLive) {
  SKIP_UNLESS_ROOT();
  const ipc_fs::IpcPaths p = paths("_test");
  fs::create_directories(p.parent);
  // Set explicitly, since the mode given at creation is cut down by the umask. Write access for
  // others lets the stranger create its socket here.
  fs::permissions(p.parent, fs::perms(0777));
  // A stranger listens at the socket path before the service's directory is made safe.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string socket = p.socket;
  test_peer::Child stranger = test_peer::fork_child(4242, [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = test_peer::unix_address(socket);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
      return 1;
    // The byte is sent after listen has succeeded, so the parent's read returns when the socket
    // can be connected to. The pause then keeps the stranger's listener open during the checks.
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) return 1;
    ::pause();
    return 0;
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  // The socket does accept connections, so this result must come from who owns the listener and
  // not from a failed connect.
  EXPECT_FALSE(run(ctx_, ipc_fs::probe_existing_listener("_test")));
  Result<Listener> listener = run(ctx_, new_listener("_test"));
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(mode_of(p.parent), 0700u);
  test_peer::Fd client(test_support::connect_unix(p.socket));
  ASSERT_GE(client.get(), 0);
  // A successful connection alone could still be to the stranger. The peer's user id shows that
  // the path now leads to this process's listener.
  EXPECT_EQ(ipc_auth::peer_uid(client.get()), ::geteuid());
}

}  // namespace
}  // namespace libkorvel::ipc
