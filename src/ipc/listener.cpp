/*
 * Opens the listening Unix socket of one channel and hands it over ready for use. The order
 * matters: the parent directory is prepared, a running server is probed for, a stale socket file
 * is removed only if none answered, and then the socket is bound, given its permissions and
 * recorded in the pid file. A failure at any step that reports one ends the sequence and returns
 * the error.
 */
#include "src/ipc/listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/unique_fd.h"
#include "src/ipc/connection.h"
#include "src/ipc/fs/ipc_fs.h"
#include "src/ipc/fs/process_list.h"

namespace libkorvel::ipc {

namespace {

namespace asio = boost::asio;
using zul_common::ErrorKind;

// Linux cuts this down to its own system limit if that is lower.
constexpr int kBacklog = 1024;

// True when a server answers on the channel. The pid file only decides whether the probe
// is worth a first try: a pid of another program, or of none, still gets the one probe.
asio::awaitable<bool> earlier_server_answers(std::string postfix, std::string pid_file) {
  if (std::optional<uint64_t> pid = ipc_fs::read_pid_file(pid_file)) {
    const uint64_t self = static_cast<uint64_t>(::getpid());
    // If the recorded pid runs this program and the first probe fails, the probe below is a second
    // chance.
    if (ipc_fs::runs_same_program(ipc_fs::process_names_snapshot(), *pid, self)) {
      if (co_await ipc_fs::probe_existing_listener(postfix)) co_return true;
    }
  }
  co_return co_await ipc_fs::probe_existing_listener(postfix);
}

Result<void> bind_and_listen(int fd, const std::string& path) {
  // The kernel would end the path at the zero byte and bind a shorter one.
  if (path.find('\0') != std::string::npos) {
    return Error::io(ErrorKind::InvalidInput, "data provided contains a nul byte");
  }
  sockaddr_un addr{};
  // Equal length is refused too, to leave room for the terminating zero: with the 108 bytes of
  // Linux, 107 is the longest path.
  if (path.size() >= sizeof addr.sun_path) return Error::from_errno(ENAMETOOLONG);
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  // The added 1 counts the terminating zero, which the zeroed addr already holds.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    return Error::from_errno(errno);
  }
  return zul_common::Ok();
}

// A listening socket at `path` registered with `executor`'s runtime; on failure nothing is
// left open.
Result<Listener> open_listener(const asio::any_io_executor& executor, const std::string& path) {
  zul_common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::from_errno(errno);
  if (Result<void> bound = bind_and_listen(fd.get(), path); !bound) return bound.error();
  Listener listener(executor);
  boost::system::error_code ec;
  // fd still owns the descriptor here, so a failed assign closes it. Once release has run, the
  // listener is the only owner and nothing closes it twice.
  listener.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return Error::from_errno(ec.value());
  fd.release();
  return listener;
}

int chmod_retrying(const std::string& path, mode_t mode) {
  while (::chmod(path.c_str(), mode) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

asio::awaitable<Result<Listener>> new_listener(std::string postfix) {
  Result<ipc_fs::IpcPaths> paths = ipc_fs::ipc_paths(postfix);
  if (!paths) co_return paths.error();
  // The bool is not a success flag: it is kept for remove_stale_socket below.
  Result<bool> corrected = ipc_fs::prepare_parent_dir(postfix, *paths);
  if (!corrected) co_return corrected.error();

  const bool live = co_await earlier_server_answers(postfix, paths->pid_file);
  // With a live server its socket file stays, so the bind below fails with address in use and that
  // error is returned.
  if (!live) {
    Result<void> removed = ipc_fs::remove_stale_socket(postfix, *paths, *corrected);
    if (!removed) co_return removed.error();
  }

  const std::string& socket = paths->socket;
  Result<Listener> listener = open_listener(co_await asio::this_coro::executor, socket);
  if (!listener) {
    LOG_ERROR("Failed to start ipc{} server at path {}: {}", postfix, socket,
              listener.error().message());
    co_return listener.error();
  }
  if (postfix == "_service") {
    LOG_INFO("Started protected ipc service server: postfix={}", postfix);
  } else {
    LOG_INFO("Started ipc{} server at path: {}", postfix, socket);
  }

  // The file exists only after the bind, so its mode is set here. On failure it is unlinked, since
  // closing a Unix socket leaves its file behind.
  if (int err = chmod_retrying(socket, ipc_fs::channel_modes(postfix).socket); err != 0) {
    Error error = Error::from_errno(err);
    LOG_ERROR("Failed to set permissions on ipc{} socket at path {}: {}", postfix, socket,
              error.message());
    ::unlink(socket.c_str());
    co_return error;
  }
  // Written last, so a failed start does not record its pid.
  ipc_fs::write_pid_file(postfix, paths->pid_file);
  co_return std::move(listener);
}

}  // namespace libkorvel::ipc
