// What every rendezvous message holds besides its declared fields: the values read under tags
// it does not declare, kept to be written out again, and the byte count of its last encoding.
//
// Plain values; not safe for concurrent use (one task owns a message).
#pragma once

#include <cstdint>
#include <vector>

namespace zul_common::rendezvous {

using Bytes = std::vector<uint8_t>;

// Values of one undeclared field number, each list in the order the values arrived.
struct UnknownField {
  uint32_t number = 0;
  std::vector<uint32_t> fixed32{};        // wire type 5
  std::vector<uint64_t> fixed64{};        // wire type 1
  std::vector<uint64_t> varint{};         // wire type 0
  std::vector<Bytes> length_delimited{};  // wire type 2

  bool operator==(const UnknownField&) const = default;
};

// The unknown fields of one message, one entry per field number, kept in ascending number so
// that two stores holding the same values compare equal and encode alike. Groups are never
// kept: the decoder skips them.
struct UnknownFields {
  std::vector<UnknownField> fields{};

  bool empty() const { return fields.empty(); }
  // The entry for `number`, created in its place when missing. REQUIRES: number >= 1.
  UnknownField& entry(uint32_t number);

  bool operator==(const UnknownFields&) const = default;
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
