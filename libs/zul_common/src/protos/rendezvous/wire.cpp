#include "libs/zul_common/src/protos/rendezvous/wire.h"

#include <string_view>

#include "libs/zul_common/src/text.h"

namespace zul_common::rendezvous::wire {

namespace {

uint64_t load_le(const uint8_t* p, int n) {
  uint64_t v = 0;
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
  if (type > kFixed32) return fail("invalid wire type");
  return true;
}

bool Reader::read_length(size_t& n) {
  uint64_t raw;
  if (!read_varint(raw)) return false;
  if (raw > UINT32_MAX) return fail("length does not fit in 32 bits");
  if (raw > remaining()) return fail("value runs past the end of its message");
  n = static_cast<size_t>(raw);
  return true;
}

bool read_unknown(Reader& r, UnknownFields& fields, uint32_t number, uint32_t type) {
  switch (type) {
    case kVarint: {
      uint64_t v;
      if (!r.read_varint(v)) return false;
      fields.entry(number).varint.push_back(v);
      return true;
    }
    case kFixed64: {
      const uint8_t* at = r.p;
      if (!skip_fixed(r, 8)) return false;
      fields.entry(number).fixed64.push_back(load_le(at, 8));
      return true;
    }
    case kFixed32: {
      const uint8_t* at = r.p;
      if (!skip_fixed(r, 4)) return false;
      fields.entry(number).fixed32.push_back(static_cast<uint32_t>(load_le(at, 4)));
      return true;
    }
    case kLengthDelimited: {
      const uint8_t* data;
      size_t n;
      if (!r.read_delimited(data, n)) return false;
      fields.entry(number).length_delimited.emplace_back(data, data + n);
      return true;
    }
    case kStartGroup:
      return skip_group(r);
    default:
      return r.fail("end-group tag outside a group");
  }
}

size_t unknown_size(const UnknownFields& fields) {
  size_t total = 0;
  for (const UnknownField& f : fields.fields) {
    const size_t tag = tag_size(f.number);
    total += f.fixed32.size() * (tag + 4) + f.fixed64.size() * (tag + 8);
    total += (f.varint.size() + f.length_delimited.size()) * tag;
    for (uint64_t v : f.varint) total += varint_size(v);
    for (const Bytes& v : f.length_delimited) total += varint_size(v.size()) + v.size();
  }
  return total;
}

uint8_t* write_unknown(const UnknownFields& fields, uint8_t* out) {
  for (const UnknownField& f : fields.fields) {
    for (uint32_t v : f.fixed32) out = store_le(v, 4, write_tag(f.number, kFixed32, out));
    for (uint64_t v : f.fixed64) out = store_le(v, 8, write_tag(f.number, kFixed64, out));
    for (uint64_t v : f.varint) out = write_varint(v, write_tag(f.number, kVarint, out));
    for (const Bytes& v : f.length_delimited) {
      out = write_tag(f.number, kLengthDelimited, out);
      out = write_raw(v.data(), v.size(), write_varint(v.size(), out));
    }
  }
  return out;
}

bool valid_utf8(const uint8_t* data, size_t n) {
  // Texts on this protocol are mostly ASCII: skip it a word at a time.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < n && data[i] < 0x80) ++i;
  if (i == n) return true;
  return text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data + i), n - i));
}

}  // namespace zul_common::rendezvous::wire
