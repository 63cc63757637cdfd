/*
 * Reads and writes the low-level pieces of the wire format: varints, tags, lengths, fixed-size
 * values, skipped groups and unknown fields. Reading moves the Reader's position forward and stops
 * at the first failure, which is reported through Reader::fail. Writing takes two passes:
 * unknown_size measures, then write_unknown fills a buffer of at least that size and returns the
 * position after its last byte.
 */
#include "libs/zul_common/src/protos/rendezvous/wire.h"

#include <string_view>

#include "libs/zul_common/src/text.h"

namespace zul_common::rendezvous::wire {

namespace {

uint64_t load_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  // Starts from the last byte, the most significant, so the result does not depend on the host's
  // byte order: bytes 01 02 give 0x0201.
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint8_t* store_le(uint64_t v, int n, uint8_t* out) {
  for (int i = 0; i < n; ++i) *out++ = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

bool skip_fixed(Reader& r, size_t n) {
  if (r.remaining() < n) return r.fail("message ends inside a fixed-size value");
  r.p += n;
  return true;
}

// Skips the rest of a group whose start tag has just been read, up to the end-group tag at its
// own level; groups inside it are skipped whole and count towards the depth limit.
bool skip_group(Reader& r) {
  // Counts the groups open inside the one being skipped. A counter instead of recursion keeps the
  // call stack flat however deeply the input nests.
  int open = 0;
  for (;;) {
    if (r.at_end()) return r.fail("message ends inside a group");
    uint32_t number, type;
    if (!r.read_tag(number, type)) return false;
    switch (type) {
      case kVarint: {
        uint64_t ignored;
        if (!r.read_varint(ignored)) return false;
        break;
      }
      case kFixed64:
        if (!skip_fixed(r, 8)) return false;
        break;
      case kFixed32:
        if (!skip_fixed(r, 4)) return false;
        break;
      case kLengthDelimited: {
        const uint8_t* data;
        size_t n;
        if (!r.read_delimited(data, n)) return false;
        break;
      }
      case kStartGroup:
        if (r.depth + ++open > kMaxDepth) return r.fail("groups nested too deeply");
        break;
      case kEndGroup:
        // With none open inside, this end tag closes the group the caller entered; otherwise it
        // closes an inner one.
        if (open == 0) return true;
        --open;
        break;
    }
  }
}

}  // namespace

bool Reader::read_varint_slow(uint64_t& v) {
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return fail("message ends inside a varint");
    const uint8_t b = *p++;
    // Each byte carries seven bits, lowest first: AC 02 gives 44 + (2 << 7) = 300. In the tenth
    // byte only the lowest bit still fits in 64.
    result |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      v = result;
      return true;
    }
  }
  return fail("varint longer than 10 bytes");
}

bool Reader::read_tag(uint32_t& number, uint32_t& type) {
  uint64_t raw;
  if (!read_varint(raw)) return false;
  if (raw > UINT32_MAX) return fail("tag does not fit in 32 bits");
  number = static_cast<uint32_t>(raw >> 3);
  type = static_cast<uint32_t>(raw & 7);
  if (number == 0) return fail("field number 0");
  // Lets the group types 3 and 4 through; the callers decide whether they are allowed where they
  // stand.
  if (type > kFixed32) return fail("invalid wire type");
  return true;
}

bool Reader::read_length(size_t& n) {
  uint64_t raw;
  if (!read_varint(raw)) return false;
  if (raw > UINT32_MAX) return fail("length does not fit in 32 bits");
  // Compared with what is left before anything is added to the position, so a huge length cannot
  // carry the pointer past the end.
  if (raw > remaining()) return fail("value runs past the end of its message");
  n = static_cast<size_t>(raw);
  return true;
}

bool read_unknown(Reader& r, UnknownFields& fields, uint32_t number, uint32_t type) {
  switch (type) {
    case kVarint: {
      uint64_t v;
      if (!r.read_varint(v)) return false;
      fields.append_unordered(number, type, v);
      return true;
    }
    case kFixed64:
    case kFixed32: {
      const int size = type == kFixed64 ? 8 : 4;
      // Remembers where the value starts, because skip_fixed moves the position; the bytes are
      // loaded only after its length check has passed.
      const uint8_t* at = r.p;
      if (!skip_fixed(r, static_cast<size_t>(size))) return false;
      fields.append_unordered(number, type, load_le(at, size));
      return true;
    }
    case kLengthDelimited: {
      const uint8_t* data;
      size_t n;
      if (!r.read_delimited(data, n)) return false;
      // The store copies the payload but leaves it unsorted; restore_order must run once the
      // message is read.
      fields.append_unordered(number, std::span<const uint8_t>(data, n));
      return true;
    }
    case kStartGroup:
      return skip_group(r);
    default:
      // An end tag gets here only when unmatched, as skip_group consumes the one that closes its
      // group.
      return r.fail("end-group tag outside a group");
  }
}

size_t unknown_size(const UnknownFields& fields) {
  size_t total = 0;
  fields.for_each([&](const UnknownFields::Value& v) {
    // Must add up exactly what write_unknown emits: varint 300 under field 5 takes one tag byte
    // and two value bytes, 3 in all.
    total += tag_size(v.number);
    switch (v.wire_type) {
      case kFixed32:
        total += 4;
        break;
      case kFixed64:
        total += 8;
        break;
      case kVarint:
        total += varint_size(v.scalar);
        break;
      default:
        total += varint_size(v.bytes.size()) + v.bytes.size();
        break;
    }
  });
  return total;
}

uint8_t* write_unknown(const UnknownFields& fields, uint8_t* out) {
  fields.for_each([&](const UnknownFields::Value& v) {
    out = write_tag(v.number, static_cast<WireType>(v.wire_type), out);
    switch (v.wire_type) {
      case kFixed32:
        out = store_le(v.scalar, 4, out);
        break;
      case kFixed64:
        out = store_le(v.scalar, 8, out);
        break;
      case kVarint:
        out = write_varint(v.scalar, out);
        break;
      default:
        // The inner call runs first, writing the length and returning where the payload goes.
        out = write_raw(v.bytes.data(), v.bytes.size(), write_varint(v.bytes.size(), out));
        break;
    }
  });
  return out;
}

bool valid_utf8(const uint8_t* data, size_t n) {
  // Texts on this protocol are mostly ASCII: skip it a word at a time.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    // Copying avoids a misaligned read, since the text may start at any address.
    std::memcpy(&word, data + i, 8);
    // The mask picks the top bit of each of the eight bytes, set only in non-ASCII ones. The byte
    // loop below then finds the exact one.
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < n && data[i] < 0x80) ++i;
  if (i == n) return true;
  // Starting here cannot split a character, because every byte passed over was a whole ASCII
  // character.
  return text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data + i), n - i));
}

}  // namespace zul_common::rendezvous::wire
