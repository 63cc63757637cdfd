/*
 * Opens local stream sockets to the IPC server and moves length-bounded frames over them.
 * connect_stream works out the path and expected owner through ipc_target, connects within a time
 * limit, then checks which user runs the listener before handing the stream out. FramedUnixStream
 * encodes into one buffer and decodes from another, tracking the end of each direction apart:
 * finished_ for reading, write_failed_ for writing, and the socket closes once both have ended.
 * Cancelled operations keep their buffered bytes so the stream can go on.
 */
#include "src/ipc/connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zul_common/src/asio_error.h"
#include "libs/zul_common/src/config/config.h"
#include "src/ipc/data_connection.h"

namespace libkorvel::ipc {

namespace asio = boost::asio;
using zul_common::ErrorKind;
using zul_common::Ok;

namespace {

// Makes asio hand back the error code as a value; use_awaitable alone would throw it.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kNulInPath = "data provided contains a nul byte";
constexpr std::string_view kUidUnreadable = "Failed to read --server process uid";
constexpr std::string_view kNoServerProcess = "No --server process found for user main IPC";
constexpr std::string_view kSeveralServerUsers =
    "Multiple --server processes found for user main IPC";

// Belongs to one thread: set_use_user_main_ipc affects only ipc_target calls made on the same
// thread, and others keep seeing false.
thread_local bool t_use_user_main_ipc = false;

Error reset_by_peer() {
  return Error::io(ErrorKind::ConnectionReset, std::string(kResetByPeer));
}

// A connected socket to `path`, made close-on-exec so that children of this process do not
// keep the connection open. The connect call is made here rather than by the runtime, which
// would take a listener's full backlog (EAGAIN) for a connection in progress and report an
// unconnected socket as connected.
asio::awaitable<Result<UnixSocket>> open_socket(std::string path) {
  // The kernel ends a file path at the first nul, so "/a\0b" would reach the socket at "/a"
  // instead.
  if (path.find('\0') != std::string::npos) {
    co_return Error::io(ErrorKind::InvalidInput, std::string(kNulInPath));
  }
  sockaddr_un addr{};
  // The >= keeps one byte for the terminating nul, which the zeroed struct supplies. With the 108
  // bytes Linux gives sun_path, the longest path is 107.
  if (path.size() >= sizeof addr.sun_path) co_return Error::from_errno(ENAMETOOLONG);
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return Error::from_errno(errno);
  UnixSocket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // From here the socket owns the descriptor and closes it on the early returns below. When assign
  // fails it has not taken it, hence the manual close.
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return zul_common::error_from_asio(ec);
  }
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0)
    co_return std::move(socket);
  // EINPROGRESS and EINTR both mean the connection goes on in the background. Other errors are
  // final, the EAGAIN of a full backlog among them.
  if (errno != EINPROGRESS && errno != EINTR) co_return Error::from_errno(errno);
  auto [wait_error] = co_await socket.async_wait(UnixSocket::wait_write, kAsTuple);
  if (wait_error) co_return zul_common::error_from_asio(wait_error);
  int so_error = 0;
  socklen_t so_len = sizeof so_error;
  // The socket turns writable on failure as well as on success, so only SO_ERROR tells whether the
  // connection was made.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
  if (so_error != 0) co_return Error::from_errno(so_error);
  co_return std::move(socket);
}

}  // namespace

// ---- FramedUnixStream ----

FramedUnixStream::FramedUnixStream(UnixSocket socket) : socket_(std::move(socket)) {}

asio::awaitable<Result<void>> FramedUnixStream::send_frame(std::span<const uint8_t> payload) {
  if (!socket_.is_open() || write_failed_) co_return reset_by_peer();
  // Bytes are left here only when an earlier flush was cancelled. Past the threshold they must
  // drain before more is added, which bounds the buffer; below it the new frame is queued behind
  // them, so order is kept either way.
  if (write_buf_.size() >= kWriteThreshold) {
    Result<void> flushed = co_await flush();
    if (!flushed) co_return flushed;
  }
  Result<void> encoded = codec_.encode(payload, write_buf_);
  if (!encoded) co_return encoded;
  Result<void> flushed = co_await flush();
  co_return flushed;
}

asio::awaitable<Result<void>> FramedUnixStream::flush() {
  while (!write_buf_.empty()) {
    auto [ec, n] = co_await socket_.async_write_some(
        asio::buffer(write_buf_.data(), write_buf_.size()), kAsTuple);
    // Done before the error is looked at, so the buffer holds exactly the unsent bytes whatever
    // the outcome.
    write_buf_.consume(n);
    // A cancelled write keeps the remaining bytes, and the next flush resumes in the middle of the
    // frame.
    if (ec == asio::error::operation_aborted) co_return zul_common::error_from_asio(ec);
    if (ec || n == 0) {
      Error failure = ec ? zul_common::error_from_asio(ec)
                         : Error::io(ErrorKind::WriteZero, "failed to write frame to socket");
      // Part of a frame may already be out, so nothing sent later could be read correctly. The
      // flag makes further sends fail at once, while reading may go on until it ends by itself.
      write_failed_ = true;
      write_buf_ = zul_common::bytes_codec::ByteBuffer();
      if (finished_) close();
      co_return failure;
    }
  }
  if (write_buf_.capacity() > kBufferReleaseBound) write_buf_.shrink(kWriteBufferCapacity);
  co_return Ok();
}

// Dropping the read buffer invalidates a frame view handed out earlier.
void FramedUnixStream::close() {
  finished_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  read_buf_ = zul_common::bytes_codec::ByteBuffer();
  write_buf_ = zul_common::bytes_codec::ByteBuffer();
}

// The socket stays open after reading has ended, because a peer that closed only its sending side
// can still receive replies.
void FramedUnixStream::finish_reading() {
  finished_ = true;
  if (write_failed_) close();
}

// Shrinking may move the bytes, so this runs only at the start of next_frame, when the caller must
// be done with the previous frame's view.
void FramedUnixStream::release_large_read_buffer() {
  if (read_buf_.capacity() > kBufferReleaseBound) read_buf_.shrink(kReadBufferCapacity);
}

asio::awaitable<Result<std::span<const uint8_t>>> FramedUnixStream::next_frame() {
  if (finished_) {
    finish_reading();
    co_return reset_by_peer();
  }
  release_large_read_buffer();
  for (;;) {
    // Decoding comes before reading, because one read may have brought several frames; waiting on
    // the socket first could stall on data already here.
    auto decoded = codec_.decode(read_buf_);
    if (!decoded) {
      finish_reading();
      co_return decoded.error();
    }
    if (*decoded) co_return **decoded;
    // Room for at least one byte: the buffer grows only when it is full, beyond what the
    // codec reserved for a frame whose header has arrived.
    std::span<uint8_t> spare = read_buf_.prepare(1);
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(spare.data(), spare.size()), kAsTuple);
    read_buf_.commit(n);
    if (ec == asio::error::eof) {
      // Three outcomes at end of stream: a frame still in the buffer is handed out, a decoding
      // error is passed on, and with neither the caller gets the reset error.
      auto last = codec_.decode_eof(read_buf_);
      // A last frame is viewed inside the read buffer: the socket closes on the next call.
      if (last && *last) {
        finished_ = true;
        co_return **last;
      }
      finish_reading();
      if (!last) co_return last.error();
      co_return reset_by_peer();
    }
    if (ec) {
      // A cancelled wait (a passed time limit) leaves the stream usable, its partial frame
      // buffered.
      if (ec == asio::error::operation_aborted) co_return zul_common::error_from_asio(ec);
      Error failure = zul_common::error_from_asio(ec);
      finish_reading();
      co_return failure;
    }
  }
}

// ---- Connecting ----

asio::awaitable<Result<FramedUnixStream>> connect_stream_with_path(uint64_t ms, std::string path) {
  Result<UnixSocket> socket = co_await zul_common::timeout(ms, open_socket(std::move(path)));
  if (!socket) co_return socket.error();
  co_return FramedUnixStream(std::move(*socket));
}

asio::awaitable<Result<FramedUnixStream>> connect_stream(uint64_t ms, std::string postfix) {
  Result<IpcTarget> target = ipc_target(postfix);
  if (!target) co_return target.error();
  Result<FramedUnixStream> stream = co_await connect_stream_with_path(ms, target->path);
  if (!stream) co_return std::move(stream);
  // The uid comes from the connected socket itself, so it describes the process actually reached
  // and not just the owner of the path. On refusal the stream is destroyed before this function
  // has sent anything on it.
  Result<void> trusted = check_listener_uid(
      target->path, ipc_auth::peer_uid(stream->socket().native_handle()), target->uid);
  if (!trusted) co_return trusted.error();
  co_return std::move(stream);
}

// Asks the running server and falls back to this process's own configuration when a step fails.
// Connecting and awaiting the reply may each take up to 1000 ms.
asio::awaitable<std::pair<std::optional<zul_common::config::Socks5Server>, std::string>>
get_socks_ws() {
  using zul_common::config::Config;
  constexpr uint64_t kWaitMs = 1000;
  constexpr std::string_view kAllowWebsocket = "allow-websocket";
  {
    Result<Connection> conn = co_await connect<Data, DataCodec>(kWaitMs, "");
    if (conn) {
      const Data request{data::SocksWs{}};
      Result<void> sent = co_await conn->send(request);
      if (sent) {
        Connection::Received reply = co_await conn->next_timeout(kWaitMs);
        // Null when the wait failed, when no message came, or when the message is of another kind;
        // all three lead to the fallback.
        auto* answer = reply && *reply ? std::get_if<data::SocksWs>(&**reply) : nullptr;
        if (answer != nullptr && answer->value) {
          data::SocksWsPair pair = std::move(**answer->value);
          // Stored locally as well, so a later call that cannot reach the server falls back to
          // this answer.
          Config::set_socks(pair.first);
          Config::set_option(std::string(kAllowWebsocket), pair.second);
          co_return pair;
        }
      }
    }
  }
  co_return std::make_pair(Config::get_socks(), Config::get_option(kAllowWebsocket));
}

void set_use_user_main_ipc(bool use) {
  t_use_user_main_ipc = use;
}

bool use_user_main_ipc() {
  return t_use_user_main_ipc;
}

Result<IpcTarget> ipc_target(std::string_view postfix) {
  const uint32_t euid = ::geteuid();
  // The lookup of another user's server needs all three: superuser, the main channel and the flag
  // set on this thread. Otherwise the target is this user's own path and uid.
  if (euid != 0 || !postfix.empty() || !use_user_main_ipc()) {
    return IpcTarget{.path = zul_common::config::Config::ipc_path(postfix), .uid = euid};
  }
  Result<std::filesystem::path> exe = ipc_auth::current_exe_canonical_path();
  if (!exe) return exe.error();
  const std::vector<ipc_fs::ProcessInfo> processes = ipc_fs::process_snapshot();
  Result<uint32_t> uid = find_user_main_ipc_uid(*exe, static_cast<uint64_t>(::getpid()), processes,
                                                ipc_auth::console_user_id());
  if (!uid) return uid.error();
  return IpcTarget{
      .path = fmt::format("{}/ipc{}", zul_common::config::ipc_parent_dir_for_uid(*uid, postfix),
                          postfix),
      .uid = *uid};
}

Result<uint32_t> find_user_main_ipc_uid(const std::filesystem::path& current_exe, uint64_t self_pid,
                                        const std::vector<ipc_fs::ProcessInfo>& processes,
                                        std::optional<uint32_t> console_uid) {
  std::vector<uint32_t> uids;
  for (const ipc_fs::ProcessInfo& process : processes) {
    // cmd[1] is the first argument after the program name, so "--server" counts only in that
    // place. This process is left out so it cannot pick itself.
    if (process.pid == self_pid || process.cmd.size() < 2 || process.cmd[1] != "--server" ||
        !process.exe) {
      continue;
    }
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::canonical(*process.exe, ec);
    // A process that ended meanwhile no longer resolves and is skipped, like one running another
    // executable.
    if (ec || exe != current_exe) continue;
    // Skipping a matching server whose uid is unknown could hide a second user and make the choice
    // look unambiguous, so the search fails instead.
    if (!process.uid) return Error::msg(std::string(kUidUnreadable));
    uids.push_back(*process.uid);
  }
  std::sort(uids.begin(), uids.end());
  // unique removes only neighbouring duplicates, hence the sort: 1000, 0, 1000 becomes 0, 1000.
  // Several servers of one user thus count once.
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.size() == 1) return uids.front();
  const bool console_among = console_uid && std::ranges::find(uids, *console_uid) != uids.end();
  // One uid has already won, whoever owns the console. With none found, the console owner is taken
  // if known. With 1000 and 1001 found, console owner 1001 decides for 1001, while an owner
  // outside the list leaves it an error.
  if (uids.empty() ? console_uid.has_value() : console_among) return *console_uid;
  return Error::msg(std::string(uids.empty() ? kNoServerProcess : kSeveralServerUsers));
}

Result<void> check_listener_uid(std::string_view path, std::optional<uint32_t> listener_uid,
                                uint32_t expected_uid) {
  // With 1000 expected, listeners run by 1000 or 0 pass; 1001 and an unreadable uid are refused.
  if (listener_uid && (*listener_uid == 0 || *listener_uid == expected_uid)) return Ok();
  const std::string runs_as =
      listener_uid ? fmt::format("uid {}", *listener_uid) : std::string("an unknown uid");
  const std::string expected =
      expected_uid == 0 ? std::string("0") : fmt::format("{} or 0", expected_uid);
  return Error::io(
      ErrorKind::PermissionDenied,
      fmt::format("ipc server at {} runs as {}, expected {}", path, runs_as, expected));
}

}  // namespace libkorvel::ipc
