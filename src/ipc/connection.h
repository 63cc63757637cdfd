// The connection of the local protocol: a Unix-domain stream socket cut into frames, each
// frame carrying the JSON text of one message.
//
// Both ends use the same type: the accept loop wraps every accepted socket, client code gets
// one from connect() or connect_with_path(). A connection belongs to the one task that drives
// it: send and receive need exclusive use of it and there is no internal lock. Every operation
// is a coroutine awaited on the io_context the socket was made on; none of them logs.
// Dropping a connection closes its socket.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "libs/zul_common/src/bytes_codec.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/json/codec.h"
#include "libs/zul_common/src/result.h"
#include "libs/zul_common/src/text.h"
#include "libs/zul_common/src/timeout.h"
#include "src/ipc/auth/ipc_auth.h"
#include "src/ipc/fs/process_list.h"

namespace libkorvel::ipc {

inline constexpr std::string_view kLogTarget = "libkorvel::ipc";

using zul_common::Error;
using zul_common::Result;
using UnixSocket = boost::asio::local::stream_protocol::socket;

inline constexpr size_t kReadBufferCapacity = 8192;
inline constexpr size_t kWriteBufferCapacity = 8192;
// A send first flushes the write buffer when it already holds this much.
inline constexpr size_t kWriteThreshold = 8192;
// A buffer grown past this for one large frame is released once that frame is done with, so
// that an idle connection holds only buffers of the sizes above.
inline constexpr size_t kBufferReleaseBound = size_t{1} << 20;
// Messages are small configuration records; the encoder grows past this on demand.
inline constexpr size_t kEncodeBufferCapacity = 128;

// The error of a receive on a stream the peer has closed (kind ConnectionReset).
inline constexpr std::string_view kResetByPeer = "reset by the peer";

// A connected Unix stream socket with its frame codec (headers on, at most 33,554,432 bytes a
// frame) and its read and write buffers. The read buffer keeps whatever arrived, so a receive
// abandoned part-way (a passed time limit) loses nothing: the next receive goes on with it.
class FramedUnixStream {
 public:
  explicit FramedUnixStream(UnixSocket socket);
  FramedUnixStream(FramedUnixStream&&) noexcept = default;
  FramedUnixStream& operator=(FramedUnixStream&&) noexcept = default;
  FramedUnixStream(const FramedUnixStream&) = delete;
  FramedUnixStream& operator=(const FramedUnixStream&) = delete;

  // Writes one frame carrying `payload`; completes once every byte of it has been handed to
  // the socket. Errors: the codec's "Overflow" (nothing written, the stream goes on), or the
  // socket's error. A socket error ends the writing side: the frame may be cut anywhere, so
  // nothing more can be said on it; the write buffer is dropped and every later send yields
  // "reset by the peer" at once. Receiving goes on, so the frames the peer sent before it
  // stopped reading are still handed up; once the receiving side has finished too, the socket
  // is closed. A cancelled wait yields the cancellation error and leaves the rest of the frame
  // buffered for the next send.
  boost::asio::awaitable<Result<void>> send_frame(std::span<const uint8_t> payload);

  // The payload of the next frame, viewed inside the read buffer: consume it before the next
  // call. Errors: "reset by the peer" when the peer closed the stream between frames; "bytes
  // remaining on stream" when it closed in the middle of one; the codec's "Too big packet";
  // the socket's error. After any of these the stream is finished and every later call yields
  // "reset by the peer"; when a send has already failed, the socket is closed then. A
  // cancelled wait yields the cancellation error and leaves the stream as it was.
  boost::asio::awaitable<Result<std::span<const uint8_t>>> next_frame();

  // Closes the socket and releases both buffers; every later receive and send yields
  // "reset by the peer".
  void close();

  // Gives back a read buffer that one large frame grew past kBufferReleaseBound, keeping
  // what follows that frame. REQUIRES: the payload of the last next_frame() is no longer in
  // use (next_frame() calls it itself before it reads on).
  void release_large_read_buffer();

  UnixSocket& socket() { return socket_; }

 private:
  boost::asio::awaitable<Result<void>> flush();
  // Marks the receiving side finished; with the writing side gone as well, nothing more can
  // happen on the socket, so its descriptor is given back at once.
  void finish_reading();

  UnixSocket socket_;
  zul_common::bytes_codec::BytesCodec codec_;
  zul_common::bytes_codec::ByteBuffer read_buf_{kReadBufferCapacity};
  zul_common::bytes_codec::ByteBuffer write_buf_{kWriteBufferCapacity};
  bool finished_ = false;
  bool write_failed_ = false;
};

// How a message type becomes frame text and back. encode appends the message's text to `out`
// and cannot fail; decode reads one message from a whole frame's text, or fails.
template <class Codec, class Message>
concept MessageCodec = requires(const Message& m, std::string& out, std::string_view text) {
  Codec::encode(m, out);
  { Codec::decode(text) } -> std::same_as<Result<Message>>;
};

// The compact JSON form, for every type the JSON codec knows (enumerations, records, ...).
template <class Message>
struct JsonMessageCodec {
  static void encode(const Message& m, std::string& out) {
    zul_common::json::encode_append(out, m);
  }
  static Result<Message> decode(std::string_view text) {
    return zul_common::json::decode<Message>(text);
  }
};

template <class Message, MessageCodec<Message> Codec = JsonMessageCodec<Message>>
class ConnectionTmpl {
 public:
  // What a receive yields: a message, or none for a frame that held no readable message.
  using Received = Result<std::optional<Message>>;

  explicit ConnectionTmpl(UnixSocket socket) : stream_(std::move(socket)) {}
  explicit ConnectionTmpl(FramedUnixStream stream) : stream_(std::move(stream)) {}

  // Encodes `message` and writes it as one frame. Errors as FramedUnixStream::send_frame.
  boost::asio::awaitable<Result<void>> send(const Message& message) {
    std::string text;
    text.reserve(kEncodeBufferCapacity);
    Codec::encode(message, text);
    Result<void> sent = co_await send_text(text);
    co_return sent;
  }

  // Writes `text`, one message as Codec::encode writes it, as one frame: for a reply encoded
  // straight from values the caller does not copy into a Message. `text` must stay alive
  // until the send completes. Errors as FramedUnixStream::send_frame.
  boost::asio::awaitable<Result<void>> send_text(std::string_view text) {
    const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(text.data()),
                                           text.size());
    Result<void> sent = co_await stream_.send_frame(payload);
    co_return sent;
  }

  // The next message. A frame that is not UTF-8 or does not decode is consumed and yields
  // none; the connection stays usable. Errors as FramedUnixStream::next_frame.
  boost::asio::awaitable<Received> next() {
    Result<std::span<const uint8_t>> frame = co_await stream_.next_frame();
    if (!frame) co_return frame.error();
    std::string_view text(reinterpret_cast<const char*>(frame->data()), frame->size());
    std::optional<Message> message;
    if (zul_common::text::is_valid_utf8(text)) {
      Result<Message> decoded = Codec::decode(text);
      if (decoded) message.emplace(std::move(*decoded));
    }
    stream_.release_large_read_buffer();
    co_return message;
  }

  // next() bounded by `ms` milliseconds; a passed limit is the error "deadline has elapsed",
  // and a frame read in part stays buffered for the next receive.
  boost::asio::awaitable<Received> next_timeout(uint64_t ms) {
    Received received = co_await zul_common::timeout(ms, next());
    co_return received;
  }

  // Closes the socket and drops the buffers at once, ahead of the connection's end.
  void close() { stream_.close(); }

  // The effective user id of the peer; none when the kernel cannot tell.
  std::optional<uint32_t> peer_uid() { return ipc_auth::peer_uid(native_handle()); }
  // The socket's descriptor, for the admission check of protected channels.
  int native_handle() { return stream_.socket().native_handle(); }

 private:
  FramedUnixStream stream_;
};

// ---- Reaching another instance ----

// Connects to the socket at `path`, bounded by `ms` milliseconds. Errors: the operating
// system's (missing socket, refused, not a socket, a path that cannot be a socket address),
// returned as soon as it happens; "deadline has elapsed". Checks nothing about the listener:
// a caller that did not choose `path` from a directory it trusts must check peer_uid().
boost::asio::awaitable<Result<FramedUnixStream>> connect_stream_with_path(uint64_t ms,
                                                                          std::string path);

// Connects to the channel `postfix` (see connect()).
boost::asio::awaitable<Result<FramedUnixStream>> connect_stream(uint64_t ms, std::string postfix);

namespace detail {
template <class Connection>
Result<Connection> wrap(Result<FramedUnixStream> stream) {
  if (!stream) return stream.error();
  return Connection(std::move(*stream));
}
}  // namespace detail

template <class Message, MessageCodec<Message> Codec = JsonMessageCodec<Message>>
boost::asio::awaitable<Result<ConnectionTmpl<Message, Codec>>> connect_with_path(uint64_t ms,
                                                                                 std::string path) {
  Result<FramedUnixStream> stream = co_await connect_stream_with_path(ms, std::move(path));
  co_return detail::wrap<ConnectionTmpl<Message, Codec>>(std::move(stream));
}

// Connects to the channel `postfix` of this user, bounded by `ms` milliseconds. For the
// superuser on the main channel (empty postfix) with use_user_main_ipc() set on this thread,
// the channel of the console user's server process instead (find_user_main_ipc_uid). Fails
// with the errors of connect_with_path and of that search, and when the listener runs neither
// as the superuser nor as the user whose channel was chosen ("ipc server at {} runs as uid {},
// expected {} or 0"): the main channel's answers are taken as machine-wide settings, and a
// per-user directory under /tmp can be made by anyone before its owner makes it.
template <class Message, MessageCodec<Message> Codec = JsonMessageCodec<Message>>
boost::asio::awaitable<Result<ConnectionTmpl<Message, Codec>>> connect(uint64_t ms,
                                                                       std::string postfix) {
  Result<FramedUnixStream> stream = co_await connect_stream(ms, std::move(postfix));
  co_return detail::wrap<ConnectionTmpl<Message, Codec>>(std::move(stream));
}

// The proxy setting in effect and the option "allow-websocket", as the main channel (postfix
// "") has them: connects within 1,000 ms, asks with SocksWs and waits 1,000 ms for the
// answer. An answer of SocksWs with its pair is stored here (Config::set_socks, and
// Config::set_option of "allow-websocket") and returned. Any other outcome, a failure to
// connect, send or receive included, returns the values stored here (Config::get_socks,
// Config::get_option), read after the connection has closed. Never fails and logs nothing.
boost::asio::awaitable<std::pair<std::optional<zul_common::config::Socks5Server>, std::string>>
get_socks_ws();

// USE_USER_MAIN_IPC: per thread, false until code on that thread sets it.
void set_use_user_main_ipc(bool use);
bool use_user_main_ipc();

// Where connect() goes for a channel: the socket path and the user it was chosen for.
struct IpcTarget {
  std::string path;
  uint32_t uid = 0;
};
Result<IpcTarget> ipc_target(std::string_view postfix);

// The user whose server process the superuser's main-channel connect should reach. Selects
// every process other than `self_pid` whose second argument is exactly "--server" and whose
// executable, canonicalised, is `current_exe` (processes whose executable cannot be
// canonicalised are left out). One user among them: that user. None: the console user, else
// "No --server process found for user main IPC". Several: the console user when among them,
// else "Multiple --server processes found for user main IPC". A selected process without a
// user id: "Failed to read --server process uid".
Result<uint32_t> find_user_main_ipc_uid(const std::filesystem::path& current_exe, uint64_t self_pid,
                                        const std::vector<ipc_fs::ProcessInfo>& processes,
                                        std::optional<uint32_t> console_uid);

// Nothing when a listener of user `listener_uid` may serve the channel at `path` chosen for
// user `expected_uid`: it is the superuser or that user. An unknown listener user fails.
Result<void> check_listener_uid(std::string_view path, std::optional<uint32_t> listener_uid,
                                uint32_t expected_uid);

}  // namespace libkorvel::ipc
