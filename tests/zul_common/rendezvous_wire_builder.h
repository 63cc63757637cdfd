// Test-side wire writing for the rendezvous codec tests: hex text, and frames assembled by hand
// from field numbers, wire types and values, independently of the codec under test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_wire {

using Bytes = std::vector<uint8_t>;

// "A2 01 00" -> {0xA2, 0x01, 0x00}; blanks are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline void put_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

inline void put_tag(Bytes& out, uint32_t number, uint32_t wire_type) {
  put_varint(out, uint64_t{number} << 3 | wire_type);
}

inline void put_delimited(Bytes& out, uint32_t number, const Bytes& value) {
  put_tag(out, number, 2);
  put_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

inline void put_fixed(Bytes& out, uint32_t number, uint64_t value, int size) {
  put_tag(out, number, size == 4 ? 5 : 1);
  for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace test_wire
