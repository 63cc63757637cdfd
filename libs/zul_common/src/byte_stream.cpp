/*
 * Moves bytes between callers and a socket in coroutines that report failures as Result values.
 * The whole-buffer helpers loop over the partial transfers of the stream they are given. The TLS
 * stream turns Asio completions into byte counts, with 0 for end of input. The buffered stream
 * stacks on another stream: reads are served from a window in its read buffer, and small writes
 * wait until a flush or a lack of room sends them on.
 */
#include "libs/zul_common/src/byte_stream.h"

#include "libs/zul_common/src/asio_error.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zul_common {

namespace asio = boost::asio;

namespace {
// Delivers the error code as a value beside the byte count instead of throwing, so each operation
// can map it to a Result.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<Result<void>> write_all(DuplexStream& stream, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    Result<size_t> n = co_await stream.write_some(bytes);
    if (!n) co_return n.error();
    // A stream that takes nothing would otherwise keep this loop spinning forever.
    if (*n == 0) co_return Error::io(ErrorKind::WriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(*n);
  }
  co_return Ok();
}

asio::awaitable<Result<void>> read_exact(DuplexStream& stream, std::span<uint8_t> into) {
  while (!into.empty()) {
    Result<size_t> n = co_await stream.read_some(into);
    if (!n) co_return n.error();
    if (*n == 0) co_return Error::io(ErrorKind::UnexpectedEof, "early eof");
    // Bytes already stored stay in the caller's span when a later read fails, but their number is
    // not reported.
    into = into.subspan(*n);
  }
  co_return Ok();
}

// ---- TlsStream ----

TlsStream::~TlsStream() {
  tls_.reset();
}

asio::awaitable<Result<size_t>> TlsStream::read_some(std::span<uint8_t> into) {
  auto [ec, n] = co_await tls_->async_read_some(asio::buffer(into.data(), into.size()), kAsTuple);
  // A peer that closes without the TLS close message ends the stream all the same.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return size_t{0};
  if (ec) co_return error_from_asio(ec);
  co_return n;
}

asio::awaitable<Result<size_t>> TlsStream::write_some(std::span<const uint8_t> from) {
  auto [ec, n] = co_await tls_->async_write_some(asio::buffer(from.data(), from.size()), kAsTuple);
  if (ec) co_return error_from_asio(ec);
  co_return n;
}

// Nothing to do: write_some hands its bytes straight to the TLS connection and this class holds
// none back.
asio::awaitable<Result<void>> TlsStream::flush() {
  co_return Ok();
}

asio::awaitable<Result<void>> TlsStream::shutdown() {
  auto [ec] = co_await tls_->async_shutdown(kAsTuple);
  // A peer that has already closed, with or without its own close message, counts as a finished
  // shutdown.
  if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated)
    co_return error_from_asio(ec);
  co_return Ok();
}

// ---- BufferedStream ----

BufferedStream::BufferedStream(BoxedStream inner) : inner_(std::move(inner)), read_buf_(kCapacity) {
  // write_some never lets the held bytes exceed kCapacity, so this one allocation serves the
  // stream's whole life.
  write_buf_.reserve(kCapacity);
}

asio::awaitable<Result<size_t>> BufferedStream::read_line(std::string& line, size_t limit) {
  size_t taken = 0;
  while (taken < limit) {
    if (read_pos_ == read_end_) {
      Result<size_t> n = co_await inner_->read_some(read_buf_);
      if (!n) co_return n.error();
      // Input ending in mid-line returns the part gathered so far, so a caller must look for the
      // line feed to know the line is complete.
      if (*n == 0) break;
      read_pos_ = 0;
      read_end_ = *n;
    }
    const uint8_t* begin = read_buf_.data() + read_pos_;
    // The search stops at the limit too: with 10 bytes left to take and 50 buffered, only 10 are
    // examined and the other 40 stay for the next read.
    size_t avail = std::min(read_end_ - read_pos_, limit - taken);
    const void* lf = std::memchr(begin, '\n', avail);
    size_t count = lf ? static_cast<const uint8_t*>(lf) - begin + 1 : avail;
    line.append(reinterpret_cast<const char*>(begin), count);
    read_pos_ += count;
    taken += count;
    if (lf) break;
  }
  co_return taken;
}

asio::awaitable<Result<size_t>> BufferedStream::read_some(std::span<uint8_t> into) {
  if (read_pos_ == read_end_) {
    // A read as large as the buffer gains nothing from going through it.
    if (into.size() >= kCapacity) co_return co_await inner_->read_some(into);
    Result<size_t> n = co_await inner_->read_some(read_buf_);
    if (!n) co_return n.error();
    if (*n == 0) co_return size_t{0};
    read_pos_ = 0;
    read_end_ = *n;
  }
  // Hands out what is buffered even if the caller asked for more, so a read never waits on the
  // inner stream while bytes are at hand.
  size_t count = std::min(into.size(), read_end_ - read_pos_);
  std::memcpy(into.data(), read_buf_.data() + read_pos_, count);
  read_pos_ += count;
  co_return count;
}

asio::awaitable<Result<size_t>> BufferedStream::write_some(std::span<const uint8_t> from) {
  // With 8000 bytes held, 300 more would pass 8192, so the 8000 go out first and the 300 are then
  // buffered.
  if (write_buf_.size() + from.size() > kCapacity) {
    Result<void> flushed = co_await flush_buffer();
    if (!flushed) co_return flushed.error();
  }
  // The write buffer is empty here, since any held bytes plus this many would have forced the
  // flush above; order is therefore kept. The inner stream may take only part, and its count is
  // passed on.
  if (from.size() >= kCapacity) co_return co_await inner_->write_some(from);
  write_buf_.insert(write_buf_.end(), from.begin(), from.end());
  co_return from.size();
}

asio::awaitable<Result<void>> BufferedStream::flush_buffer() {
  size_t done = 0;
  while (done < write_buf_.size()) {
    Result<size_t> n = co_await inner_->write_some(std::span(write_buf_).subspan(done));
    if (!n) {
      // Drops only what the inner stream accepted, so a later flush resumes at the first unsent
      // byte and repeats nothing.
      write_buf_.erase(write_buf_.begin(), write_buf_.begin() + done);
      co_return n.error();
    }
    if (*n == 0) {
      write_buf_.erase(write_buf_.begin(), write_buf_.begin() + done);
      co_return Error::io(ErrorKind::WriteZero, "failed to write the buffered data");
    }
    done += *n;
  }
  write_buf_.clear();
  co_return Ok();
}

asio::awaitable<Result<void>> BufferedStream::flush() {
  Result<void> flushed = co_await flush_buffer();
  if (!flushed) co_return flushed;
  co_return co_await inner_->flush();
}

asio::awaitable<Result<void>> BufferedStream::shutdown() {
  // Held bytes must leave first, because nothing can be sent once the inner stream has shut down.
  Result<void> flushed = co_await flush();
  if (!flushed) co_return flushed;
  co_return co_await inner_->shutdown();
}

}  // namespace zul_common
