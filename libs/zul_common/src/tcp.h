// The framed TCP transport: whole payloads carried as length-prefixed frames (BytesCodec) over
// a connected duplex byte stream, optionally sealed with a counter-nonce secretbox.
//
// A FramedStream is made connected, by FramedStream::connect (a plain TCP connection) or by
// from_stream (any stream set up elsewhere, such as a proxy tunnel), and stays connected until
// it is dropped; dropping it closes the connection and wipes the cipher key. It belongs to one
// task at a time: every operation needs exclusive use of it and there is no lock. All
// operations are coroutines awaited on the runtime the underlying stream was made on; none of
// them logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zul_common/src/asio_error.h"
#include "libs/zul_common/src/bytes_codec.h"
#include "libs/zul_common/src/result.h"

namespace zul_common::tcp {

inline constexpr std::string_view kLogTarget = "zul_common::tcp";

using Bytes = std::vector<uint8_t>;
using SocketAddr = boost::asio::ip::tcp::endpoint;

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kNonceBytes = 24;
// Initial capacity of the read and write buffers, and the fill level at which a send first
// flushes what an earlier send left buffered.
inline constexpr size_t kBufferCapacity = 8192;

inline constexpr std::string_view kDecryptionError = "decryption error";
inline constexpr std::string_view kBytesRemaining = "bytes remaining on stream";
inline constexpr std::string_view kWriteZero = "failed to write frame to transport";
inline constexpr std::string_view kConnectFailedPrefix = "Failed to connect to ";
inline constexpr std::string_view kInvalidPort = "invalid port value";

// ---- Frame encryption ----

// The cipher state of one connection: an XSalsa20-Poly1305 secretbox key and one counter per
// direction. Every payload is sealed under the nonce of its own counter value (bytes 0-7 the
// counter little-endian, bytes 8-23 zero); a counter steps before it is used, so the first
// payload each way uses 1. The key is wiped from memory when the state goes away (also the
// moved-from copy). Not copyable.
class Encrypt {
 public:
  // Both counters at 0.
  explicit Encrypt(std::span<const uint8_t, kKeyBytes> key);
  ~Encrypt();
  Encrypt(Encrypt&& other) noexcept;
  Encrypt& operator=(Encrypt&& other) noexcept;
  Encrypt(const Encrypt&) = delete;
  Encrypt& operator=(const Encrypt&) = delete;

  // Steps the send counter and seals `payload` in place: the 16-byte tag, then the ciphertext.
  // An empty payload becomes 16 bytes. Never fails.
  void enc(Bytes& payload);

  // Steps the receive counter, also when what follows fails, and opens `payload` in place (16
  // bytes shorter). Error "decryption error" (Other) when it is shorter than the tag or its tag
  // does not verify; `payload` is then unspecified. No payload passes unauthenticated, however
  // short.
  Result<void> dec(Bytes& payload);

  uint64_t send_counter() const { return send_counter_; }
  uint64_t recv_counter() const { return recv_counter_; }

  // The nonce of one counter value.
  static std::array<uint8_t, kNonceBytes> nonce(uint64_t counter);

 private:
  std::array<uint8_t, kKeyBytes> key_;
  uint64_t send_counter_ = 0;
  uint64_t recv_counter_ = 0;
};

// ---- The stream underneath ----

// A connected duplex byte stream (a TCP socket, a proxy tunnel, a TLS stream), owned by the
// FramedStream that carries frames over it. Operations are awaited on the stream's runtime and
// honour the runtime's cancellation; a cancelled wait returns an error and loses no byte.
class DuplexStream {
 public:
  virtual ~DuplexStream() = default;
  // Reads at least one byte into `into`; 0 means the end of input. REQUIRES: `into` not empty.
  virtual boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> into) = 0;
  // Writes a prefix of `from` and returns its length; 0 means the stream accepts no more.
  virtual boost::asio::awaitable<Result<size_t>> write_some(std::span<const uint8_t> from) = 0;
  // Pushes out whatever the stream buffers itself (nothing for a socket).
  virtual boost::asio::awaitable<Result<void>> flush() = 0;
  // Ends the sending direction.
  virtual boost::asio::awaitable<Result<void>> shutdown() = 0;
};

using BoxedStream = std::unique_ptr<DuplexStream>;

// Any Asio stream (tcp::socket, ssl::stream<...>, ...) behind DuplexStream. The end of input is
// a read of 0 bytes; other error codes become errors by error_from_asio.
template <class S>
class AsioStream final : public DuplexStream {
 public:
  explicit AsioStream(S stream) : stream_(std::move(stream)) {}

  S& get() { return stream_; }

  boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> into) override {
    auto [ec, n] =
        co_await stream_.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof) co_return size_t{0};
    if (ec) co_return error_from_asio(ec);
    co_return n;
  }

  boost::asio::awaitable<Result<size_t>> write_some(std::span<const uint8_t> from) override {
    auto [ec, n] =
        co_await stream_.async_write_some(boost::asio::buffer(from.data(), from.size()),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return error_from_asio(ec);
    co_return n;
  }

  boost::asio::awaitable<Result<void>> flush() override { co_return Ok(); }

  boost::asio::awaitable<Result<void>> shutdown() override {
    boost::system::error_code ec;
    if constexpr (requires { stream_.async_shutdown(boost::asio::use_awaitable); }) {
      std::tie(ec) =
          co_await stream_.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
    } else {
      stream_.lowest_layer().shutdown(boost::asio::socket_base::shutdown_send, ec);
    }
    if (ec) co_return error_from_asio(ec);
    co_return Ok();
  }

 private:
  S stream_;
};

template <class S>
BoxedStream box_stream(S stream) {
  return std::make_unique<AsioStream<S>>(std::move(stream));
}

// ---- Sockets and name lookup ----

// An unconnected TCP socket of `local`'s family, close-on-exec, non-blocking, with SO_REUSEPORT
// and SO_REUSEADDR set (their failure is ignored) and bound to `local`. Writes on it never
// raise SIGPIPE (the runtime sends with MSG_NOSIGNAL). Errors: the operating system's, from
// creating or binding the socket; nothing is left open then.
Result<boost::asio::ip::tcp::socket> new_socket(const boost::asio::any_io_executor& executor,
                                                const SocketAddr& local);

// The addresses of `host` with `port`, from the system resolver, in its order; blocks the
// calling thread. Every lookup of the transport goes through here, so tests replace it (see
// testing::set_resolver). Errors: the resolver's ("failed to lookup address information: ...").
Result<std::vector<SocketAddr>> resolve(std::string_view host, uint16_t port);

// `port` when a connection may use it (1 to 65535), else the error "invalid port value"
// (InvalidInput). Lookups check their port here, so none goes to a larger number cut down to
// 16 bits.
Result<uint16_t> checked_port(int64_t port);

// The addresses of a "host:port" target. A literal socket address (a dotted IPv4 address or a
// bracketed IPv6 address, a colon and the port) is taken as it is, without a lookup; any other
// text is split at its last colon and the host looked up by resolve() on a worker thread, so
// the caller's runtime goes on meanwhile. A port must be a number from 1 to 65535. Errors:
// "invalid socket address" (InvalidInput) for text without a colon, "invalid port value"
// (InvalidInput) for a port outside that range or not a number; the resolver's errors. No time
// limit of its own; a caller's limit that passes during the lookup ends the wait at once, and
// the lookup finishes on its worker unseen.
boost::asio::awaitable<Result<std::vector<SocketAddr>>> lookup_host(std::string target);

// ---- The framed stream ----

class FramedStream {
 public:
  // Wraps a connected stream; `addr` is the address to record for it. No cipher state, no send
  // time limit. Same as from_stream().
  FramedStream(BoxedStream stream, SocketAddr addr);
  FramedStream(FramedStream&&) noexcept;
  FramedStream& operator=(FramedStream&&) noexcept;
  FramedStream(const FramedStream&) = delete;
  FramedStream& operator=(const FramedStream&) = delete;
  ~FramedStream();

  // Connects to `target` ("host:port"): looks it up (as lookup_host does, but port 0 passes)
  // and tries its addresses in the resolver's order, each from a socket made by new_socket
  // bound to `local` (when given) or to the unspecified address of the target address's family
  // with port 0, each attempt with a fresh limit of `ms` milliseconds. The first that connects
  // wins: TCP_NODELAY on, its local address recorded. Port 0 names no server, so every address
  // fails at once without an attempt. Errors: the lookup's; the operating system's when the
  // local address of the connected socket cannot be read; "Failed to connect to {target}" when
  // every address failed (their own errors are not kept).
  static boost::asio::awaitable<Result<FramedStream>> connect(std::string target,
                                                              std::optional<SocketAddr> local,
                                                              uint64_t ms);

  // Seals `payload` when a cipher state is installed, then send_bytes().
  boost::asio::awaitable<Result<void>> send_raw(Bytes payload);

  // Writes one frame carrying `bytes` and flushes it, first flushing an earlier send's
  // leftovers when 8,192 bytes or more are buffered; bounded by the send time limit when it is
  // not 0 ("deadline has elapsed"). Errors: the codec's "Overflow"; "failed to write frame to
  // transport" (WriteZero); the stream's. A frame may be left partly written on error.
  boost::asio::awaitable<Result<void>> send_bytes(std::span<const uint8_t> bytes);

  // The next payload, opened when a cipher state is installed; none at the end of the stream.
  // A stream that ends between frames, or right after the header of a frame, yields none; one
  // that ends inside a header or a payload yields "bytes remaining on stream" (Other) once and
  // none from then on. Errors of the read and of the codec ("Too big packet", above 33,554,432
  // bytes) are returned once, and the call after that yields none; the one after that reads
  // again. A payload that does not open is dropped and its "decryption error" returned once in
  // the same way (the counters no longer agree with the peer's). A cancelled wait (a passed time
  // limit) returns an error that leaves the stream as it was: what had arrived stays buffered for
  // the next call.
  boost::asio::awaitable<std::optional<Result<Bytes>>> next();

  // The local address of the TCP connection, or the one the proxy connection handed over.
  const SocketAddr& addr() const { return addr_; }

  // Installs a cipher state with both counters at 0, replacing any earlier one.
  void set_key(std::span<const uint8_t, kKeyBytes> key);
  const std::optional<Encrypt>& encrypt() const { return encrypt_; }
  // 0, the initial value, means no limit.
  void set_send_timeout(uint64_t ms) { send_timeout_ = ms; }

 private:
  boost::asio::awaitable<Result<void>> write_frame(std::span<const uint8_t> bytes);
  boost::asio::awaitable<Result<void>> write_buffered();

  BoxedStream stream_;
  bytes_codec::BytesCodec codec_;
  bytes_codec::ByteBuffer read_buf_{kBufferCapacity};
  bytes_codec::ByteBuffer write_buf_{kBufferCapacity};
  bool eof_ = false;       // the stream reported the end of input
  bool readable_ = false;  // the read buffer may hold a frame
  bool errored_ = false;   // the last call returned an error
  SocketAddr addr_;
  std::optional<Encrypt> encrypt_;
  uint64_t send_timeout_ = 0;
};

// A FramedStream over an already connected stream (a proxy tunnel), recording `addr`.
FramedStream from_stream(BoxedStream stream, SocketAddr addr);

namespace testing {
using Resolver =
    std::function<Result<std::vector<SocketAddr>>(std::string_view host, uint16_t port)>;
// Replaces the system resolver behind resolve(); an empty function restores it. Not safe while
// a lookup runs.
void set_resolver(Resolver resolver);
}  // namespace testing

}  // namespace zul_common::tcp
