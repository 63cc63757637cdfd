// Duplex byte streams (tcp.h) that proxy handshakes run over and hand on: exact reads and
// writes, a TLS client connection, and a buffered stream that keeps what it read ahead.
//
// A stream belongs to one task at a time; its operations are awaited on the runtime its
// socket was made on and honour Asio cancellation, so a time limit (timeout.h) can stop them.
// Dropping a stream closes what it owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "libs/zul_common/src/result.h"
#include "libs/zul_common/src/tcp.h"

namespace zul_common {

using tcp::BoxedStream;
using tcp::DuplexStream;

// Writes all of `bytes`. A write that takes nothing fails with WriteZero "failed to write
// whole buffer".
boost::asio::awaitable<Result<void>> write_all(DuplexStream& stream,
                                               std::span<const uint8_t> bytes);
// Fills all of `into`; the end of input before that is UnexpectedEof "early eof".
boost::asio::awaitable<Result<void>> read_exact(DuplexStream& stream, std::span<uint8_t> into);

// A TLS client connection over a TCP socket, handshake done. `owner` keeps alive what the
// connection was made from (its OpenSSL context) for as long as the connection lives.
class TlsStream final : public DuplexStream {
 public:
  using Socket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  TlsStream(std::shared_ptr<void> owner, std::unique_ptr<Socket> tls)
      : owner_(std::move(owner)), tls_(std::move(tls)) {}
  ~TlsStream() override;

  boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> into) override;
  boost::asio::awaitable<Result<size_t>> write_some(std::span<const uint8_t> from) override;
  boost::asio::awaitable<Result<void>> flush() override;
  boost::asio::awaitable<Result<void>> shutdown() override;

 private:
  std::shared_ptr<void> owner_;  // released after tls_, which the member order ensures
  std::unique_ptr<Socket> tls_;
};

// Read and write buffers in front of another stream. Bytes read into the buffer past what a
// caller took (past a proxy's reply head, say) are handed out by the next reads, so nothing
// that arrived is lost.
class BufferedStream final : public DuplexStream {
 public:
  static constexpr size_t kCapacity = 8192;
  explicit BufferedStream(BoxedStream inner);

  // Appends to `line` the bytes up to and including the next line feed, but never more than
  // `limit` bytes; returns how many were appended, 0 at the end of input.
  boost::asio::awaitable<Result<size_t>> read_line(std::string& line, size_t limit);
  // Bytes read from the inner stream and not yet handed out.
  size_t buffered() const { return read_end_ - read_pos_; }

  boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> into) override;
  boost::asio::awaitable<Result<size_t>> write_some(std::span<const uint8_t> from) override;
  boost::asio::awaitable<Result<void>> flush() override;
  boost::asio::awaitable<Result<void>> shutdown() override;

 private:
  boost::asio::awaitable<Result<void>> flush_buffer();

  BoxedStream inner_;
  std::vector<uint8_t> read_buf_;
  size_t read_pos_ = 0;
  size_t read_end_ = 0;
  std::vector<uint8_t> write_buf_;
};

}  // namespace zul_common
