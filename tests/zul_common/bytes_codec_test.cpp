/*
 * Checks a codec that puts a length header before each payload and cuts the frames back out of a
 * growing byte buffer. The low two bits of the first header byte say how many more header bytes
 * follow, and the remaining bits hold the length, little-endian. The tests encode into a
 * ByteBuffer, feed bytes back whole, in pieces or through a socket, and compare the frames with
 * what went in. A codec keeps state between decode calls, so the tests reuse one to follow a
 * stream and make a new one for an independent case.
 */
#include "libs/zul_common/src/bytes_codec.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zul_common::bytes_codec {
namespace {

using ::testing::ElementsAreArray;

using Bytes = std::vector<uint8_t>;

// A pattern that exposes lost, repeated or shifted bytes: it starts 7, 138, 13 (269 mod 256) and,
// as 131 is odd, takes all 256 values before repeating. Chunks whose length is a multiple of 256
// therefore join up into one continuous pattern.
Bytes payload_of(size_t length) {
  Bytes payload(length);
  for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(i * 131 + 7);
  return payload;
}

Bytes to_bytes(std::span<const uint8_t> span) {
  return Bytes(span.begin(), span.end());
}

ByteBuffer buffer_of(const Bytes& bytes) {
  ByteBuffer buffer;
  buffer.append(bytes);
  return buffer;
}

// Decodes one step and insists it succeeded; nullopt when no frame was complete.
std::optional<Bytes> decode_ok(BytesCodec& codec, ByteBuffer& in) {
  // The result has two levels: the outer one says whether decoding failed, the inner one whether a
  // frame was complete. A failure also returns nullopt, but only after it has been recorded. The
  // frame is copied, so callers may go on changing the buffer.
  auto decoded = codec.decode(in);
  EXPECT_TRUE(decoded) << decoded.error().message();
  if (!decoded || !*decoded) return std::nullopt;
  return to_bytes(**decoded);
}

struct HeaderCase {
  size_t length;
  Bytes header;
};

// Each header is (length << 2) | extra bytes, lowest byte first. For 64 that is 256 | 1 = 0x0101,
// and for 16,384 it is 65,536 | 2 = 0x010002, sent as 02 00 01. The rows sit on both sides of each
// change of header size: 63 and 64, 16,383 and 16,384, 4,194,303 and 4,194,304. The last row is
// the largest length that fits in 30 bits.
const HeaderCase kHeaderTable[] = {
    {0, {0x00}},
    {1, {0x04}},
    {5, {0x14}},
    {63, {0xFC}},
    {64, {0x01, 0x01}},
    {16'383, {0xFD, 0xFF}},
    {16'384, {0x02, 0x00, 0x01}},
    {4'194'303, {0xFE, 0xFF, 0xFF}},
    {4'194'304, {0x03, 0x00, 0x00, 0x01}},
    {33'554'432, {0x03, 0x00, 0x00, 0x08}},
    {1'073'741'823, {0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(BytesCodecTest, HeadersFollowTheTable) {
  for (const HeaderCase& c : kHeaderTable) {
    SCOPED_TRACE(c.length);
    auto header = encode_header(c.length);
    ASSERT_TRUE(header);
    EXPECT_THAT(to_bytes(header->view()), ElementsAreArray(c.header));
  }
}

TEST(BytesCodecTest, FramesRoundTripWithTheShortestHeader) {
  BytesCodec codec;
  for (const HeaderCase& c : kHeaderTable) {
    if (c.length > 4'194'304) continue;  // the larger ones are checked through their headers
    SCOPED_TRACE(c.length);
    const Bytes payload = payload_of(c.length);
    ByteBuffer wire;
    ASSERT_TRUE(codec.encode(payload, wire));
    Bytes expected = c.header;
    expected.insert(expected.end(), payload.begin(), payload.end());
    ASSERT_EQ(to_bytes(wire.bytes()), expected);

    EXPECT_EQ(decode_ok(codec, wire), payload);
    EXPECT_TRUE(wire.empty());
    // With the buffer drained there is no further frame. For length 0 this differs from the line
    // before, where an empty payload still counts as a frame.
    EXPECT_EQ(decode_ok(codec, wire), std::nullopt);
  }
}

TEST(BytesCodecTest, PayloadsOfAGibibyteOverflow) {
  // Two bits of the four-byte header are taken, which leaves 30 for the length. SIZE_MAX is
  // included because shifting it left by two would lose its top bits, so the range has to be
  // checked on the unshifted value.
  for (size_t length : {kFrameLengthLimit, kFrameLengthLimit + 1, SIZE_MAX}) {
    auto header = encode_header(length);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().message(), "Overflow");
    EXPECT_EQ(header.error().kind(), ErrorKind::InvalidInput);
  }

  // A real 1 GiB payload, mapped but never touched, so nothing is allocated.
  void* mapped = mmap(nullptr, kFrameLengthLimit, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // The pages are PROT_NONE, so reading even one payload byte would crash: the encoder has to
  // refuse on the length alone.
  ASSERT_NE(mapped, MAP_FAILED);
  ByteBuffer out = buffer_of({0xAA});
  auto encoded = BytesCodec().encode({static_cast<const uint8_t*>(mapped), kFrameLengthLimit}, out);
  // Unmapped before the assertions, since a failing ASSERT returns from the test and would leave
  // the mapping behind.
  munmap(mapped, kFrameLengthLimit);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(), "Overflow");
  EXPECT_EQ(encoded.error().kind(), ErrorKind::InvalidInput);
  // The byte already in the output is still alone there, so a refused encode appends nothing.
  EXPECT_THAT(to_bytes(out.bytes()), ElementsAreArray({0xAA}));
}

TEST(BytesCodecTest, AcceptsHeadersLongerThanNeeded) {
  const Bytes payload = payload_of(10);
  struct Case {
    Bytes header;
    size_t length;
  };
  const Case cases[] = {
      {{0x29, 0x00}, 10},              // (10 << 2) | 1
      {{0x2A, 0x00, 0x00}, 10},        // (10 << 2) | 2
      {{0x2B, 0x00, 0x00, 0x00}, 10},  // (10 << 2) | 3
      {{0x03, 0x00, 0x00, 0x00}, 0},
  };
  // The decoder takes the header size from the low two bits and does not insist on the shortest
  // form. The last case has four header bytes for an empty payload, and all four must be consumed.
  for (const Case& c : cases) {
    BytesCodec codec;
    Bytes wire = c.header;
    wire.insert(wire.end(), payload.begin(), payload.begin() + c.length);
    ByteBuffer in = buffer_of(wire);
    EXPECT_EQ(decode_ok(codec, in), Bytes(payload.begin(), payload.begin() + c.length));
    EXPECT_TRUE(in.empty());
  }
}

TEST(BytesCodecTest, FrameArrivingOneByteAtATimeComesOutOnceComplete) {
  // The lengths give headers of one, one, two and three bytes, so the split falls inside headers
  // as well as payloads.
  for (size_t length : {0, 5, 300, 20'000}) {
    SCOPED_TRACE(length);
    BytesCodec codec;
    const Bytes payload = payload_of(length);
    ByteBuffer wire;
    ASSERT_TRUE(codec.encode(payload, wire));
    const Bytes bytes = to_bytes(wire.bytes());

    ByteBuffer in;
    // Stops one byte short. For length 0 the whole frame is a single byte, so the loop does not
    // run and the append below completes it.
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
      in.append({&bytes[i], 1});
      ASSERT_EQ(decode_ok(codec, in), std::nullopt) << "after byte " << i;
    }
    in.append({&bytes.back(), 1});
    EXPECT_EQ(decode_ok(codec, in), payload);
    EXPECT_EQ(decode_ok(codec, in), std::nullopt);
  }
}

TEST(BytesCodecTest, TwoFramesInOneReadComeOutInOrder) {
  BytesCodec codec;
  const Bytes first = payload_of(3), second = payload_of(70);
  ByteBuffer in;
  ASSERT_TRUE(codec.encode(first, in));
  ASSERT_TRUE(codec.encode(second, in));
  EXPECT_EQ(decode_ok(codec, in), first);
  EXPECT_EQ(decode_ok(codec, in), second);
  EXPECT_EQ(decode_ok(codec, in), std::nullopt);
}

// A payload of 16,384 bytes has a three-byte header. With two of them present the decoder must
// consume nothing, as it needs the third to know the length.
TEST(BytesCodecTest, IncompleteHeaderIsLeftInTheBuffer) {
  BytesCodec codec;
  const Bytes payload = payload_of(16'384);
  ByteBuffer wire;
  ASSERT_TRUE(codec.encode(payload, wire));
  const Bytes bytes = to_bytes(wire.bytes());

  ByteBuffer in = buffer_of({bytes[0], bytes[1]});
  EXPECT_EQ(decode_ok(codec, in), std::nullopt);
  EXPECT_THAT(to_bytes(in.bytes()), ElementsAreArray({bytes[0], bytes[1]}));

  in.append({&bytes[2], bytes.size() - 2});
  EXPECT_EQ(decode_ok(codec, in), payload);
}

// Always uses the four-byte form, even for small lengths: 100 gives 403 = 0x193, sent as 93 01 00
// 00. The length must be below 2^30, or the shift drops its top bits.
Bytes four_byte_header(uint32_t length) {
  const uint32_t value = (length << 2) | 3;
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

TEST(BytesCodecTest, MaximumLengthIsAcceptedAndReservesAtMostTheCap) {
  BytesCodec codec;
  ByteBuffer in(8192);
  in.append(four_byte_header(kDefaultMaxPacketLength));
  // Measured after the append, so that the growth checked below is due to decode alone. A header
  // may announce a large frame, but the memory set aside for it at once stays within the cap.
  const size_t capacity_before = in.capacity();
  EXPECT_EQ(decode_ok(codec, in), std::nullopt);
  EXPECT_TRUE(in.empty());  // the header is consumed
  EXPECT_GE(in.spare_capacity(), kMaxReservePerHeader);
  EXPECT_LE(in.capacity() - capacity_before, kMaxReservePerHeader);

  // As the payload arrives the buffer grows with it, and the frame comes out whole. The payload
  // is made chunk by chunk so that only the buffer holds all of it.
  const Bytes chunk = payload_of(65'536);
  for (size_t at = 0; at < kDefaultMaxPacketLength; at += chunk.size()) {
    // The header has already left the buffer, so these calls depend on the length the codec
    // remembers. The first one runs on an empty buffer and must not look for a new header.
    ASSERT_EQ(decode_ok(codec, in), std::nullopt);
    in.append(chunk);
  }
  // Calls decode directly because decode_ok would make a second copy of the whole frame.
  auto frame = codec.decode(in);
  ASSERT_TRUE(frame && *frame);
  ASSERT_EQ((*frame)->size(), kDefaultMaxPacketLength);
  for (size_t at = 0; at < kDefaultMaxPacketLength; at += chunk.size()) {
    ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(), (*frame)->begin() + at)) << at;
  }
}

TEST(BytesCodecTest, ShortFrameReservesOnlyWhatIsMissing) {
  BytesCodec codec;
  ByteBuffer in(8192);
  in.append(four_byte_header(100));
  EXPECT_EQ(decode_ok(codec, in), std::nullopt);
  // The 8,192-byte buffer already has room for the 100 bytes still to come, so decode must not
  // enlarge it.
  EXPECT_EQ(in.capacity(), 8192u);
}

TEST(BytesCodecTest, LengthAboveTheMaximumIsTooBig) {
  BytesCodec codec;
  const Bytes header = four_byte_header(kDefaultMaxPacketLength + 1);
  ByteBuffer in = buffer_of(header);
  // The second attempt must fail exactly like the first: the refused header stays in the buffer,
  // so the stream remains at the bad frame instead of continuing at some later byte.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto decoded = codec.decode(in);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "Too big packet");
    EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(to_bytes(in.bytes()), header);  // not resynchronised
  }

  // The largest header value of all is refused the same way.
  ByteBuffer largest = buffer_of({0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_FALSE(codec.decode(largest));
}

TEST(BytesCodecTest, MaximumPacketLengthIsAdjustable) {
  BytesCodec codec;
  codec.set_max_packet_length(10);
  ByteBuffer at_limit = buffer_of({0x28});  // 10 << 2
  // Only the header is present, so this checks that length 10 is not refused; no frame comes out
  // yet.
  EXPECT_TRUE(codec.decode(at_limit));
  // A new codec is needed because the first one has accepted a header and is now waiting for its
  // ten bytes.
  BytesCodec strict;
  strict.set_max_packet_length(10);
  ByteBuffer above = buffer_of({0x2C});  // 11 << 2
  // The limit is inclusive, and 11 is refused from the header alone, before any payload arrives.
  EXPECT_FALSE(strict.decode(above));
}

TEST(BytesCodecTest, RawModeMovesBytesWithoutHeaders) {
  BytesCodec codec;
  codec.set_raw();
  ByteBuffer wire;
  ASSERT_TRUE(codec.encode(payload_of(5), wire));
  ASSERT_TRUE(codec.encode(payload_of(70), wire));
  Bytes expected = payload_of(5);
  const Bytes second = payload_of(70);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(to_bytes(wire.bytes()), expected);

  // Without headers the boundary between the two payloads is gone: one decode returns all 75
  // buffered bytes as a single piece.
  EXPECT_EQ(decode_ok(codec, wire), expected);
  EXPECT_EQ(decode_ok(codec, wire), std::nullopt);
  auto at_end = codec.decode_eof(wire);
  ASSERT_TRUE(at_end);
  EXPECT_FALSE(*at_end);
}

TEST(BytesCodecTest, EndOfInput) {
  const Bytes frame = {0x14, 1, 2, 3, 4, 5};  // five-byte payload
  struct Case {
    const char* name;
    Bytes received;
    bool fails;
  };
  // "half a header" has low bits 2 and so needs three bytes but has two. In "only a header" the
  // decode call consumes the single byte and leaves the buffer empty, so the end must be judged by
  // the codec's pending length as well as by the bytes left over.
  const Case cases[] = {
      {"nothing", {}, false},
      {"half a header", {0x02, 0x00}, true},
      {"only a header", {0x14}, true},
      {"header and part of the payload", {0x14, 1, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesCodec codec;
    ByteBuffer in = buffer_of(c.received);
    EXPECT_EQ(decode_ok(codec, in), std::nullopt);
    auto at_end = codec.decode_eof(in);
    if (c.fails) {
      ASSERT_FALSE(at_end);
      EXPECT_EQ(at_end.error().message(), "bytes remaining on stream");
      EXPECT_EQ(at_end.error().kind(), ErrorKind::Other);
    } else {
      ASSERT_TRUE(at_end);
      EXPECT_FALSE(*at_end);
    }
  }

  // A complete frame still buffered at the end is handed out first.
  BytesCodec codec;
  ByteBuffer in = buffer_of(frame);
  // decode_eof is called without a decode before it, so it has to cut the frame itself; called
  // again with nothing left, it reports a clean end.
  auto last = codec.decode_eof(in);
  ASSERT_TRUE(last && *last);
  EXPECT_THAT(to_bytes(**last), ElementsAreArray({1, 2, 3, 4, 5}));
  auto after = codec.decode_eof(in);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

// The buffer against a plain model: bytes come out exactly as they went in, however appends,
// reads into the spare capacity and consumption interleave.
TEST(ByteBufferTest, KeepsBytesInOrderThroughGrowthAndCompaction) {
  // The fixed seed makes every run take the same steps, so a failure can be repeated.
  std::mt19937 random(12345);
  std::deque<uint8_t> model;
  ByteBuffer buffer(16);
  uint8_t next = 0;
  for (int step = 0; step < 20'000; ++step) {
    // From 0 to 699, so empty operations occur too. Two of the four cases add bytes and two remove
    // them, which makes the content grow and shrink repeatedly.
    const size_t n = random() % 700;
    switch (random() % 4) {
      case 0: {
        Bytes chunk(n);
        for (uint8_t& b : chunk) b = next++;
        buffer.append(chunk);
        model.insert(model.end(), chunk.begin(), chunk.end());
        break;
      }
      case 1: {
        // The span may be longer than requested; only the `n` bytes written are committed, and
        // only those enter the model.
        std::span<uint8_t> spare = buffer.prepare(n);
        ASSERT_GE(spare.size(), n);
        for (size_t i = 0; i < n; ++i) spare[i] = next++;
        buffer.commit(n);
        model.insert(model.end(), spare.begin(), spare.begin() + n);
        break;
      }
      case 2: {
        // Limited to what is buffered, so the test never asks for more than there is.
        const size_t take = std::min(n, buffer.size());
        const Bytes front = to_bytes(buffer.split_front(take));
        ASSERT_TRUE(std::equal(front.begin(), front.end(), model.begin()));
        model.erase(model.begin(), model.begin() + take);
        break;
      }
      case 3: {
        const size_t take = std::min(n, buffer.size());
        buffer.consume(take);
        model.erase(model.begin(), model.begin() + take);
        break;
      }
    }
    // Checked after every step, so a failure points to the operation that caused it. The
    // comparison reads straight from data(), which requires the content to be contiguous.
    ASSERT_EQ(buffer.size(), model.size());
    ASSERT_TRUE(std::equal(model.begin(), model.end(), buffer.data()));
  }
}

// Frames written to a real socket by one thread and cut by a reader that reads whatever has
// arrived into the spare capacity, as a stream connection does.
TEST(BytesCodecTest, CutsFramesFromASocketStream) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<Bytes> sent;
  // Mixes empty, tiny and large payloads, so that one read can hold several frames and one frame
  // can span many reads.
  for (size_t length : {0, 1, 63, 64, 1000, 16'384, 70'000, 5, 300'000, 2}) {
    sent.push_back(payload_of(length));
  }
  // Writing needs its own thread: the frames come to more than 380,000 bytes, which could fill the
  // socket's buffer and block before anything is read.
  std::thread writer([&] {
    BytesCodec codec;
    ByteBuffer wire;
    for (const Bytes& payload : sent) ASSERT_TRUE(codec.encode(payload, wire));
    while (!wire.empty()) {
      // Pieces of at most 7,777 bytes do not line up with the frames, and write may take fewer
      // still, so only the number it returns is consumed.
      const ssize_t n = write(fds[0], wire.data(), std::min<size_t>(wire.size(), 7'777));
      ASSERT_GT(n, 0);
      wire.consume(static_cast<size_t>(n));
    }
    // Closing this end is what makes the reader's read() return 0 and leave its loop.
    close(fds[0]);
  });

  BytesCodec codec;
  ByteBuffer in(8192);
  std::vector<Bytes> received;
  for (;;) {
    // Asking for at least one byte guarantees a non-empty span; a read into an empty one would
    // return 0 and look like the end of the stream.
    std::span<uint8_t> spare = in.prepare(1);
    const ssize_t n = read(fds[1], spare.data(), spare.size());
    ASSERT_GE(n, 0);
    if (n == 0) break;
    // Every complete frame is taken before the next read, as one read may finish several. An empty
    // payload is still an engaged optional, so it does not end the inner loop.
    in.commit(static_cast<size_t>(n));
    while (auto frame = decode_ok(codec, in)) received.push_back(std::move(*frame));
  }
  // The stream ended exactly on a frame boundary, so no partial header or payload may be pending.
  auto at_end = codec.decode_eof(in);
  ASSERT_TRUE(at_end);
  EXPECT_FALSE(*at_end);
  writer.join();
  close(fds[1]);
  EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace zul_common::bytes_codec
