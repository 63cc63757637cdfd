/*
 * Packs payloads into length-prefixed frames and cuts them out again, using a growable buffer
 * whose readable bytes lie between two offsets. Encoding reserves room for header and payload
 * together and commits both at once. Decoding consumes a header as soon as it is complete and
 * remembers its length across calls until the payload has arrived. Frames are returned as views
 * into the buffer, so a caller must finish with one before adding input.
 */
#include "libs/zul_common/src/bytes_codec.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace zul_common::bytes_codec {

ByteBuffer::ByteBuffer(size_t capacity)
    : storage_(std::make_unique_for_overwrite<uint8_t[]>(capacity)), capacity_(capacity) {}

// Zeroing the offsets along with the capacity leaves the source a valid empty buffer that can be
// filled again.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

// Moving a buffer onto itself keeps its contents, because each exchange returns the old value,
// which is then stored back.
ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  storage_ = std::move(other.storage_);
  capacity_ = std::exchange(other.capacity_, 0);
  begin_ = std::exchange(other.begin_, 0);
  end_ = std::exchange(other.end_, 0);
  return *this;
}

void ByteBuffer::reserve(size_t additional) {
  if (spare_capacity() >= additional) return;
  const size_t len = size();
  // Sliding the bytes to the front is worth it only when it costs no more than it frees;
  // otherwise a reader that keeps a large unread tail would move it on every read.
  if (begin_ + spare_capacity() >= additional && len <= begin_) {
    // With capacity 100, begin_ 60 and end_ 90, a request for 50 finds only 10 spare; sliding the
    // 30 bytes down leaves 70 and avoids an allocation.
    std::memmove(storage_.get(), data(), len);
    begin_ = 0;
    end_ = len;
    return;
  }
  // Without this check the sum below could wrap around and yield an allocation smaller than the
  // bytes to be copied.
  if (additional > std::numeric_limits<size_t>::max() - len) {
    throw std::length_error("ByteBuffer::reserve");
  }
  // At least doubling keeps the copying cost of many small appends proportional to the bytes
  // appended.
  reallocate(std::max(len + additional, capacity_ * 2));
}

void ByteBuffer::reallocate(size_t capacity) {
  const size_t len = size();
  auto storage = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (len != 0) std::memcpy(storage.get(), data(), len);
  storage_ = std::move(storage);
  capacity_ = capacity;
  begin_ = 0;
  end_ = len;
}

std::span<uint8_t> ByteBuffer::prepare(size_t at_least) {
  reserve(at_least);
  return {storage_.get() + end_, spare_capacity()};
}

void ByteBuffer::commit(size_t n) {
  assert(n <= spare_capacity());
  end_ += n;
}

void ByteBuffer::append(std::span<const uint8_t> bytes) {
  // An empty span may hold a null pointer, which must not reach memcpy.
  if (bytes.empty()) return;
  reserve(bytes.size());
  std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void ByteBuffer::consume(size_t n) {
  assert(n <= size());
  begin_ += n;
  // An emptied buffer starts over at the front for free.
  if (begin_ == end_) begin_ = end_ = 0;
}

void ByteBuffer::shrink(size_t min_capacity) {
  const size_t wanted = std::max(size(), min_capacity);
  // Reallocating ends the validity of earlier spans, just as reserve can.
  if (capacity_ > wanted) reallocate(wanted);
}

std::span<const uint8_t> ByteBuffer::split_front(size_t n) {
  // Taken before consume, which may reset the offsets; consume leaves the bytes themselves in
  // place, so the view still reads them.
  std::span<const uint8_t> front{data(), n};
  consume(n);
  return front;
}

Result<FrameHeader> encode_header(size_t length) {
  if (length >= kFrameLengthLimit) return Error::io(ErrorKind::InvalidInput, "Overflow");
  FrameHeader header;
  header.size = length < 0x40 ? 1 : length < 0x4000 ? 2 : length < 0x400000 ? 3 : 4;
  // A length of 100 needs two bytes: (100 << 2) | 1 is 0x191, stored as 0x91 0x01. The limit check
  // above keeps the shift within 32 bits.
  const uint32_t value = (static_cast<uint32_t>(length) << 2) | (header.size - 1);
  for (size_t i = 0; i < header.size; ++i) header.bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return header;
}

Result<void> BytesCodec::encode(std::span<const uint8_t> payload, ByteBuffer& out) const {
  if (raw_) {
    out.append(payload);
    return Ok();
  }
  Result<FrameHeader> header = encode_header(payload.size());
  if (!header) return header.error();
  std::span<uint8_t> spare = out.prepare(header->size + payload.size());
  std::memcpy(spare.data(), header->bytes.data(), header->size);
  if (!payload.empty()) std::memcpy(spare.data() + header->size, payload.data(), payload.size());
  out.commit(header->size + payload.size());
  return Ok();
}

Result<std::optional<BytesCodec::Frame>> BytesCodec::decode(ByteBuffer& in) {
  using Decoded = std::optional<Frame>;
  if (raw_) {
    // Reports nothing instead of an empty frame, so a loop that decodes until nothing is left
    // comes to an end.
    if (in.empty()) return Decoded();
    return Decoded(in.split_front(in.size()));
  }
  if (!awaiting_payload_) {
    if (in.empty()) return Decoded();
    // For 0x91 the low bits are 1, so the header has two bytes; with 0x01 next, the value 0x191
    // shifted right by two gives 100.
    const size_t header_size = (in.data()[0] & 3) + 1;
    if (in.size() < header_size) return Decoded();
    uint32_t value = 0;
    for (size_t i = 0; i < header_size; ++i) value |= uint32_t{in.data()[i]} << (8 * i);
    const size_t length = value >> 2;
    if (length > max_packet_length_) return Error::io(ErrorKind::InvalidData, "Too big packet");
    in.consume(header_size);
    const size_t missing = length > in.size() ? length - in.size() : 0;
    in.reserve(std::min(missing, kMaxReservePerHeader));
    // A length of zero still counts as set, so an empty payload comes out as an empty frame and
    // not as nothing.
    awaiting_payload_ = length;
  }
  if (in.size() < *awaiting_payload_) return Decoded();
  Frame frame = in.split_front(*awaiting_payload_);
  awaiting_payload_.reset();
  return Decoded(frame);
}

Result<std::optional<BytesCodec::Frame>> BytesCodec::decode_eof(ByteBuffer& in) {
  Result<std::optional<Frame>> decoded = decode(in);
  // Returns one frame a call, so at the end of input this too must be repeated until it gives
  // nothing or an error.
  if (!decoded || *decoded) return decoded;
  // A consumed header counts as part of the unfinished frame: a stream cut right after it
  // was truncated, not closed cleanly.
  if (in.empty() && !awaiting_payload_) return decoded;
  return Error::io(ErrorKind::Other, "bytes remaining on stream");
}

}  // namespace zul_common::bytes_codec
