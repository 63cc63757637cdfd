// The frame codec against a reference decoder of the whole stream, fed in pieces of the sizes
// the input chooses; and every decoded payload framed again and decoded back.
//
// Input: a flags byte (raw mode, piece size, maximum packet length), then the stream.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "libs/zul_common/src/bytes_codec.h"

namespace {

using zul_common::bytes_codec::ByteBuffer;
using zul_common::bytes_codec::BytesCodec;
using Bytes = std::vector<uint8_t>;

enum class End { Clean, Remaining, TooBig };

struct Decoded {
  std::vector<Bytes> frames;
  End end = End::Clean;
};

// The frames of a whole stream as the header table defines them.
Decoded reference_decode(std::span<const uint8_t> s, size_t max_length) {
  Decoded out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t header = (s[pos] & 3) + 1;
    if (pos + header > s.size()) {
      out.end = End::Remaining;
      return out;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < header; ++i) value |= uint64_t{s[pos + i]} << (8 * i);
    const size_t length = value >> 2;
    if (length > max_length) {
      out.end = End::TooBig;
      return out;
    }
    if (pos + header + length > s.size()) {
      out.end = End::Remaining;
      return out;
    }
    out.frames.emplace_back(s.begin() + pos + header, s.begin() + pos + header + length);
    pos += header + length;
  }
  return out;
}

// Drives the codec as a stream reader does, `piece` bytes a read.
Decoded codec_decode(std::span<const uint8_t> s, size_t piece, size_t max_length, bool raw) {
  BytesCodec codec;
  codec.set_max_packet_length(max_length);
  if (raw) codec.set_raw();
  ByteBuffer in;
  Decoded out;
  size_t fed = 0;
  for (;;) {
    for (;;) {
      auto frame = codec.decode(in);
      if (!frame) {
        FUZZ_CHECK(frame.error().message() == "Too big packet");
        // The header stays, and every later call fails the same way.
        FUZZ_CHECK(!codec.decode(in));
        out.end = End::TooBig;
        return out;
      }
      if (!*frame) break;
      out.frames.emplace_back((*frame)->begin(), (*frame)->end());
    }
    if (fed == s.size()) break;
    const size_t n = std::min(piece, s.size() - fed);
    auto spare = in.prepare(n);
    std::memcpy(spare.data(), s.data() + fed, n);
    in.commit(n);
    fed += n;
  }
  for (;;) {
    auto frame = codec.decode_eof(in);
    if (!frame) {
      FUZZ_CHECK(frame.error().message() == "bytes remaining on stream" ||
                 frame.error().message() == "Too big packet");
      out.end = frame.error().message() == "Too big packet" ? End::TooBig : End::Remaining;
      return out;
    }
    if (!*frame) return out;
    out.frames.emplace_back((*frame)->begin(), (*frame)->end());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t flags = input.byte();
  const bool raw = flags & 1;
  const size_t piece = ((flags >> 1) & 0x0F) + 1;
  // Small maximum lengths now and then, so the refusal is reached with short inputs.
  const size_t max_length = (flags & 0x20) ? static_cast<size_t>(flags >> 6) * 17
                                           : zul_common::bytes_codec::kDefaultMaxPacketLength;
  const std::span<const uint8_t> stream = input.rest();

  const Decoded got = codec_decode(stream, piece, max_length, raw);
  if (raw) {
    Bytes joined;
    for (const Bytes& f : got.frames) joined.insert(joined.end(), f.begin(), f.end());
    FUZZ_CHECK(got.end == End::Clean);
    FUZZ_CHECK(joined == Bytes(stream.begin(), stream.end()));
    return 0;
  }
  const Decoded want = reference_decode(stream, max_length);
  FUZZ_CHECK(got.frames == want.frames);
  FUZZ_CHECK(got.end == want.end);

  // Framed again: shortest headers, and the same payloads back in one piece.
  BytesCodec codec;
  ByteBuffer out;
  size_t expected_size = 0;
  for (const Bytes& f : got.frames) {
    FUZZ_CHECK(codec.encode(f, out).ok());
    auto header = zul_common::bytes_codec::encode_header(f.size());
    FUZZ_CHECK(header.ok());
    const size_t shortest = f.size() < 0x40       ? 1
                            : f.size() < 0x4000   ? 2
                            : f.size() < 0x400000 ? 3
                                                  : 4;
    FUZZ_CHECK(header->size == shortest);
    expected_size += shortest + f.size();
  }
  FUZZ_CHECK(out.size() == expected_size);
  const Decoded again =
      reference_decode(out.bytes(), zul_common::bytes_codec::kDefaultMaxPacketLength);
  FUZZ_CHECK(again.end == End::Clean);
  FUZZ_CHECK(again.frames == got.frames);
  return 0;
}
