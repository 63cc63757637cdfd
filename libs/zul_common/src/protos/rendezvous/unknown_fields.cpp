/*
 * Keeps a message's undeclared fields as a flat list of fixed-size entries, with length-delimited
 * payloads in one shared byte buffer. Values enter either at their sorted place through add, or at
 * the end through append_unordered, after which restore_order must run. Reads turn each entry back
 * into a Value through view; numbers and the equality operator give right answers only while the
 * entries are in order_key order.
 */
#include "libs/zul_common/src/protos/rendezvous/unknown_fields.h"

#include <algorithm>
#include <cstring>

namespace zul_common::rendezvous {

namespace {

constexpr uint32_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5;

// Writing order: number first, then 32-bit, 64-bit, varint, length-delimited.
uint64_t order_key(uint32_t tag) {
  uint32_t rank = 3;
  switch (tag & 7) {
    case kFixed32:
      rank = 0;
      break;
    case kFixed64:
      rank = 1;
      break;
    case kVarint:
      rank = 2;
      break;
  }
  // The rank fills the two low bits, so it only decides between equal numbers: field 5 gives 20
  // for fixed32 and 22 for varint, both below field 6's lowest key, 24.
  return uint64_t{tag >> 3} << 2 | rank;
}

template <class T>
std::vector<T> scalars(const UnknownFields& fields, uint32_t number, uint32_t wire_type) {
  std::vector<T> out;
  fields.for_each([&](const UnknownFields::Value& v) {
    if (v.number == number && v.wire_type == wire_type) out.push_back(static_cast<T>(v.scalar));
  });
  return out;
}

}  // namespace

UnknownFields::Value UnknownFields::view(const Entry& e) const {
  Value v{e.tag >> 3, e.tag & 7, 0, {}};
  if (v.wire_type == kLengthDelimited) {
    // Entries hold offsets, not pointers, so they stay right when data_ reallocates or the store
    // is copied.
    v.bytes = std::span<const uint8_t>(data_.data() + e.value, e.length);
  } else {
    v.scalar = e.value;
  }
  return v;
}

// After the last entry that sorts with or before it, so arrival order holds within a list.
void UnknownFields::add(Entry e) {
  const uint64_t key = order_key(e.tag);
  // The search needs entries_ already sorted, so this must not run between append_unordered and
  // restore_order.
  auto at = std::upper_bound(entries_.begin(), entries_.end(), key,
                             [](uint64_t k, const Entry& x) { return k < order_key(x.tag); });
  entries_.insert(at, e);
}

void UnknownFields::add_fixed32(uint32_t number, uint32_t value) {
  add({number << 3 | kFixed32, 0, value});
}

void UnknownFields::add_fixed64(uint32_t number, uint64_t value) {
  add({number << 3 | kFixed64, 0, value});
}

void UnknownFields::add_varint(uint32_t number, uint64_t value) {
  add({number << 3 | kVarint, 0, value});
}

void UnknownFields::add_length_delimited(uint32_t number, std::span<const uint8_t> bytes) {
  // The offset is taken before the buffer grows, as the payload will start at the old end. The
  // bytes must not be a view into this same store, since a vector cannot insert a range of itself.
  const uint64_t offset = data_.size();
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  add({number << 3 | kLengthDelimited, static_cast<uint32_t>(bytes.size()), offset});
}

void UnknownFields::append_unordered(uint32_t number, uint32_t wire_type, uint64_t scalar) {
  entries_.push_back({number << 3 | wire_type, 0, scalar});
}

void UnknownFields::append_unordered(uint32_t number, std::span<const uint8_t> bytes) {
  const uint64_t offset = data_.size();
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  entries_.push_back({number << 3 | kLengthDelimited, static_cast<uint32_t>(bytes.size()), offset});
}

void UnknownFields::restore_order() {
  const auto before = [](const Entry& a, const Entry& b) {
    return order_key(a.tag) < order_key(b.tag);
  };
  if (!std::is_sorted(entries_.begin(), entries_.end(), before)) {
    // The sort has to be stable: values with equal keys must keep their order of arrival.
    std::stable_sort(entries_.begin(), entries_.end(), before);
  }
}

std::vector<uint32_t> UnknownFields::numbers() const {
  std::vector<uint32_t> out;
  for (const Entry& e : entries_) {
    // Equal numbers are neighbours in sorted entries, so checking the last one is enough to drop
    // repeats.
    if (out.empty() || out.back() != e.tag >> 3) out.push_back(e.tag >> 3);
  }
  return out;
}

std::vector<uint32_t> UnknownFields::fixed32(uint32_t number) const {
  return scalars<uint32_t>(*this, number, kFixed32);
}

std::vector<uint64_t> UnknownFields::fixed64(uint32_t number) const {
  return scalars<uint64_t>(*this, number, kFixed64);
}

std::vector<uint64_t> UnknownFields::varint(uint32_t number) const {
  return scalars<uint64_t>(*this, number, kVarint);
}

std::vector<Bytes> UnknownFields::length_delimited(uint32_t number) const {
  std::vector<Bytes> out;
  for_each([&](const Value& v) {
    if (v.number == number && v.wire_type == kLengthDelimited) {
      out.emplace_back(v.bytes.begin(), v.bytes.end());
    }
  });
  return out;
}

bool operator==(const UnknownFields& a, const UnknownFields& b) {
  if (a.entries_.size() != b.entries_.size()) return false;
  for (size_t i = 0; i < a.entries_.size(); ++i) {
    // Compared through views because offsets depend on arrival order: the same two payloads added
    // under fields 1 and 2 in either order are equal but lie at different offsets.
    const UnknownFields::Value x = a.view(a.entries_[i]);
    const UnknownFields::Value y = b.view(b.entries_[i]);
    if (x.number != y.number || x.wire_type != y.wire_type || x.scalar != y.scalar ||
        !std::equal(x.bytes.begin(), x.bytes.end(), y.bytes.begin(), y.bytes.end())) {
      return false;
    }
  }
  return true;
}

}  // namespace zul_common::rendezvous
