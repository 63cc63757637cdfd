// Length-prefix framing of byte streams: the frame format of the local socket and of the framed
// TCP transport.
//
// A frame is a little-endian header of one to four bytes followed directly by the payload. The
// two low bits of the first header byte give the header length minus one; the header value
// shifted right by two is the payload length:
//
//   payload length            header bytes   header value
//   0 .. 0x3F                 1              n << 2
//   0x40 .. 0x3FFF            2              (n << 2) | 1
//   0x4000 .. 0x3FFFFF        3              (n << 2) | 2
//   0x400000 .. 0x3FFFFFFF    4              (n << 2) | 3
//
// The encoder always writes the shortest header; the decoder accepts any header length the
// first byte announces. The codec moves opaque bytes and knows nothing about payloads.
//
// Neither type is safe for concurrent use; each belongs to the one task that drives its stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "libs/zul_common/src/result.h"

namespace zul_common::bytes_codec {

// Largest payload a received header may announce, on every codec of the system.
inline constexpr size_t kDefaultMaxPacketLength = 0x2000000;
// The first payload length that no header can carry.
inline constexpr size_t kFrameLengthLimit = 0x40000000;
// Cap on what one received header makes the buffer reserve, so that a header announcing a large
// frame does not allocate all of it before the bytes arrive.
inline constexpr size_t kMaxReservePerHeader = 262144;

// A growable byte buffer with a read position: bytes are appended at the back and consumed
// from the front without moving the rest. Space freed at the front is reclaimed when more is
// reserved and moving the remaining bytes costs no more than the space it frees.
//
// A stream reader reads into the spare capacity and then commits what arrived:
//   auto spare = buf.prepare(4096);
//   size_t n = read(fd, spare.data(), spare.size());
//   buf.commit(n);
//
// Pointers and spans obtained from the buffer stay valid until the next reserve, prepare or
// append (which may move the bytes), a move from the buffer, or its end.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(size_t capacity);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // The readable bytes: appended and not yet consumed.
  const uint8_t* data() const { return storage_.get() + begin_; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::span<const uint8_t> bytes() const { return {data(), size()}; }

  // Bytes allocated, including consumed space at the front not reclaimed yet.
  size_t capacity() const { return capacity_; }
  // Bytes that can be appended without moving or reallocating.
  size_t spare_capacity() const { return capacity_ - end_; }

  // Makes spare_capacity() at least `additional`.
  void reserve(size_t additional);
  // Reserves at least `at_least` bytes and returns the whole spare region; report what was
  // written there with commit().
  std::span<uint8_t> prepare(size_t at_least);
  // Makes the first `n` bytes of the spare region readable. REQUIRES: n <= spare_capacity().
  void commit(size_t n);
  void append(std::span<const uint8_t> bytes);

  // Drops the first `n` readable bytes. REQUIRES: n <= size().
  void consume(size_t n);
  // Consumes the first `n` readable bytes and returns them without copying. REQUIRES: n <=
  // size().
  std::span<const uint8_t> split_front(size_t n);
  void clear() { begin_ = end_ = 0; }
  // Gives back spare and consumed space: when the capacity is above max(size(),
  // `min_capacity`), moves the readable bytes into a buffer of exactly that capacity.
  void shrink(size_t min_capacity);

 private:
  // Moves the readable bytes to the front of a new allocation of `capacity` bytes.
  void reallocate(size_t capacity);

  std::unique_ptr<uint8_t[]> storage_;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // first readable byte
  size_t end_ = 0;    // one past the last readable byte
};

struct FrameHeader {
  std::array<uint8_t, 4> bytes{};
  size_t size = 0;

  std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};

// The shortest header for a payload of `length` bytes. Error: "Overflow" (InvalidInput) when
// `length` is kFrameLengthLimit or more.
Result<FrameHeader> encode_header(size_t length);

class BytesCodec {
 public:
  // A payload viewed inside the receive buffer it was cut from; valid as long as spans of that
  // buffer are (see ByteBuffer), so consume it before the next decode, which may reserve.
  using Frame = std::span<const uint8_t>;

  // Headers on, at most kDefaultMaxPacketLength bytes a frame, awaiting a header.
  BytesCodec() = default;

  // Writes and reads payloads without headers: decode then hands out whatever is buffered.
  void set_raw() { raw_ = true; }
  void set_max_packet_length(size_t length) { max_packet_length_ = length; }

  // Appends one frame carrying `payload` to `out` (in raw mode the payload alone). Error:
  // "Overflow" (InvalidInput) when the payload is kFrameLengthLimit bytes or longer; nothing is
  // appended then.
  Result<void> encode(std::span<const uint8_t> payload, ByteBuffer& out) const;

  // Removes at most one complete frame from the front of `in` and returns its payload, or
  // nothing when `in` does not hold a complete frame yet; call it until it returns nothing,
  // then read more into `in`. A header is consumed as soon as it is complete; when its payload
  // is still missing, up to kMaxReservePerHeader bytes of it are reserved in `in`.
  // Error: "Too big packet" (InvalidData) when a header announces more than the maximum packet
  // length; the header stays in `in` and every later call fails the same way.
  Result<std::optional<Frame>> decode(ByteBuffer& in);

  // decode() for the end of input: a last complete frame if one is buffered; else nothing when
  // the stream ended between frames; else the error "bytes remaining on stream" (Other), also
  // when only a header of the unfinished frame had arrived.
  Result<std::optional<Frame>> decode_eof(ByteBuffer& in);

 private:
  bool raw_ = false;
  size_t max_packet_length_ = kDefaultMaxPacketLength;
  // Set once a header is consumed: the length of the payload still to cut.
  std::optional<size_t> awaiting_payload_;
};

}  // namespace zul_common::bytes_codec
