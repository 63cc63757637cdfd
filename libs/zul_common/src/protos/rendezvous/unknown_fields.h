// What every rendezvous message holds besides its declared fields: the values read under tags
// it does not declare, kept to be written out again, and the byte count of its last encoding.
//
// Plain values; not safe for concurrent use (one task owns a message).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zul_common::rendezvous {

using Bytes = std::vector<uint8_t>;

// The unknown fields of one message: for each field number, its 32-bit (wire type 5), 64-bit
// (wire type 1), varint (wire type 0) and length-delimited (wire type 2) values, each list in
// order of arrival. Held flat in writing order: field numbers ascending, and under one number
// those four lists one after the other. Groups are never kept: the decoder skips them.
//
// A value costs 16 bytes plus its payload, so a frame of tiny unknown fields cannot make the
// store many times larger than the frame.
class UnknownFields {
 public:
  // Each adds the value after every value of the same number and wire type so far.
  // REQUIRES: number >= 1.
  void add_fixed32(uint32_t number, uint32_t value);
  void add_fixed64(uint32_t number, uint64_t value);
  void add_varint(uint32_t number, uint64_t value);
  void add_length_delimited(uint32_t number, std::span<const uint8_t> bytes);

  bool empty() const { return entries_.empty(); }
  // The field numbers that hold values, ascending.
  std::vector<uint32_t> numbers() const;
  // The values of one number and wire type, in order of arrival.
  std::vector<uint32_t> fixed32(uint32_t number) const;
  std::vector<uint64_t> fixed64(uint32_t number) const;
  std::vector<uint64_t> varint(uint32_t number) const;
  std::vector<Bytes> length_delimited(uint32_t number) const;

  // One value; `bytes` is set for wire type 2 and `scalar` for the others. The view is valid
  // until the store changes.
  struct Value {
    uint32_t number;
    uint32_t wire_type;
    uint64_t scalar;
    std::span<const uint8_t> bytes;
  };
  // Calls f(value) for every value in writing order.
  template <class F>
  void for_each(F&& f) const {
    for (const Entry& e : entries_) f(view(e));
  }

  // The decoder's path: values appended in arrival order, then put in writing order once the
  // message is read. The store must not be read or compared between the two.
  void append_unordered(uint32_t number, uint32_t wire_type, uint64_t scalar);
  void append_unordered(uint32_t number, std::span<const uint8_t> bytes);
  void restore_order();

  friend bool operator==(const UnknownFields& a, const UnknownFields& b);

 private:
  struct Entry {
    uint32_t tag;     // number << 3 | wire type
    uint32_t length;  // of a length-delimited value's payload
    uint64_t value;   // the scalar, or the payload's offset in data_
  };
  Value view(const Entry& e) const;
  void add(Entry e);

  std::vector<Entry> entries_{};
  Bytes data_{};  // payloads of the length-delimited values, back to back
};

// The size in bytes of a message's body as the encoder's size pass found it; its write pass
// reads it back so that nested messages are measured once. It means nothing outside one
// encoding and takes no part in comparisons. Mutable so that a message can be encoded through a
// const reference; one message is encoded by one thread at a time.
struct RecordedSize {
  mutable uint32_t value = 0;

  friend bool operator==(const RecordedSize&, const RecordedSize&) { return true; }
};

}  // namespace zul_common::rendezvous
