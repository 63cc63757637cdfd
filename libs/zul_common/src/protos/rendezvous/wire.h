// The generic Protocol Buffers codec behind the rendezvous messages.
//
// A message type declares its fields once, as a table in Schema<M>::kFields, in the order they
// are written:
//     template <> struct Schema<TestNatResponse> {
//       static constexpr auto kFields = std::make_tuple(field(1, &TestNatResponse::port),
//                                                       field(2, &TestNatResponse::config_update));
//     };
// The kind of each field follows from its C++ type: int32_t (int32 and enumeration codes),
// bool, uint64_t, std::string (UTF-8 text), Bytes, a message with a Schema, an optional message,
// a vector of any of the length-delimited kinds, or a oneof (an optional variant whose
// alternatives are messages or one-value wrappers `struct { T value; }`). The functions below
// walk those tables; nothing here knows a particular message.
//
// Everything is plain functions over caller-owned buffers, so the codec can be driven by a
// fuzzer without a runtime.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/zul_common/src/protos/rendezvous/unknown_fields.h"

namespace zul_common::rendezvous::wire {

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

inline constexpr int kMaxDepth = 100;

constexpr size_t varint_size(uint64_t v) {
  return static_cast<size_t>((std::bit_width(v | 1) + 6) / 7);
}

constexpr uint32_t make_tag(uint32_t number, WireType type) {
  return number << 3 | type;
}

constexpr size_t tag_size(uint32_t number) {
  return varint_size(make_tag(number, kVarint));
}

inline uint8_t* write_varint(uint64_t v, uint8_t* out) {
  while (v >= 0x80) {
    *out++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<uint8_t>(v);
  return out;
}

inline uint8_t* write_tag(uint32_t number, WireType type, uint8_t* out) {
  return write_varint(make_tag(number, type), out);
}

inline uint8_t* write_raw(const void* data, size_t n, uint8_t* out) {
  if (n != 0) std::memcpy(out, data, n);
  return out + n;
}

// A cursor over the message being decoded: [p, end) is what is left of it. Nested messages
// narrow `end` while they are read. The first failure's reason is kept in `failure`.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  int depth = 0;  // levels of nested messages around the current one
  const char* failure = nullptr;

  bool fail(const char* why) {
    if (failure == nullptr) failure = why;
    return false;
  }
  bool at_end() const { return p == end; }
  size_t remaining() const { return static_cast<size_t>(end - p); }

  // A varint of up to 10 bytes; bits beyond 64 are dropped.
  bool read_varint(uint64_t& v) {
    if (p != end && *p < 0x80) {
      v = *p++;
      return true;
    }
    return read_varint_slow(v);
  }
  bool read_varint_slow(uint64_t& v);
  // A tag whose value fits in 32 bits, with a field number of at least 1 and a wire type of at
  // most 5. The wire type is returned as read; the caller decides what it allows.
  bool read_tag(uint32_t& number, uint32_t& type);
  // A length that fits in 32 bits and in what is left of the message.
  bool read_length(size_t& n);
  // The bytes of a length-delimited value.
  bool read_delimited(const uint8_t*& data, size_t& n) {
    if (!read_length(n)) return false;
    data = p;
    p += n;
    return true;
  }
};

// Reads the value of a field the message does not declare, whose tag has just been read: wire
// types 0, 1, 2 and 5 join `fields` in arrival order (read_body restores writing order at the
// end of the message); a group (3) is skipped with everything inside it; an end-group tag (4)
// here has no group to end.
bool read_unknown(Reader& r, UnknownFields& fields, uint32_t number, uint32_t type);
size_t unknown_size(const UnknownFields& fields);
uint8_t* write_unknown(const UnknownFields& fields, uint8_t* out);

bool valid_utf8(const uint8_t* data, size_t n);

// ---- Field descriptors ----------------------------------------------------------------------

template <class M, class T>
struct Field {
  uint32_t number;
  T M::*ptr;
};

template <class M, class T>
constexpr Field<M, T> field(uint32_t number, T M::*ptr) {
  return {number, ptr};
}

// A oneof: alternative i of the variant travels under numbers[i].
template <class M, class V>
struct Oneof {
  std::optional<V> M::*ptr;
  std::array<uint32_t, std::variant_size_v<V>> numbers;
};

template <class M, class V, class... N>
constexpr Oneof<M, V> oneof(std::optional<V> M::*ptr, N... numbers) {
  static_assert(sizeof...(N) == std::variant_size_v<V>, "one number per alternative");
  return {ptr, {static_cast<uint32_t>(numbers)...}};
}

template <class M>
struct Schema;

template <class T>
concept Message = requires {
  Schema<T>::kFields;
};

template <class T>
concept Wrapped = !Message<T> && requires(T t) {
  t.value;
};

// ---- Value codecs by C++ type ---------------------------------------------------------------

template <class T>
struct Codec;

template <>
struct Codec<int32_t> {
  static constexpr WireType kWire = kVarint;
  static bool is_default(int32_t v) { return v == 0; }
  // Sign-extended: a negative value takes 10 bytes.
  static size_t size(int32_t v) { return varint_size(static_cast<uint64_t>(int64_t{v})); }
  static uint8_t* write(int32_t v, uint8_t* out) {
    return write_varint(static_cast<uint64_t>(int64_t{v}), out);
  }
  static bool read(Reader& r, int32_t& v) {
    uint64_t raw;
    if (!r.read_varint(raw)) return false;
    const auto wide = static_cast<int64_t>(raw);
    if (wide < INT32_MIN || wide > INT32_MAX) return r.fail("int32 value out of range");
    v = static_cast<int32_t>(wide);
    return true;
  }
};

template <>
struct Codec<bool> {
  static constexpr WireType kWire = kVarint;
  static bool is_default(bool v) { return !v; }
  static size_t size(bool) { return 1; }
  static uint8_t* write(bool v, uint8_t* out) {
    *out = v ? 1 : 0;
    return out + 1;
  }
  static bool read(Reader& r, bool& v) {
    uint64_t raw;
    if (!r.read_varint(raw)) return false;
    v = raw != 0;
    return true;
  }
};

template <>
struct Codec<uint64_t> {
  static constexpr WireType kWire = kVarint;
  static bool is_default(uint64_t v) { return v == 0; }
  static size_t size(uint64_t v) { return varint_size(v); }
  static uint8_t* write(uint64_t v, uint8_t* out) { return write_varint(v, out); }
  static bool read(Reader& r, uint64_t& v) { return r.read_varint(v); }
};

template <class Container, bool kText>
struct DelimitedCodec {
  static constexpr WireType kWire = kLengthDelimited;
  static bool is_default(const Container& v) { return v.empty(); }
  static size_t size(const Container& v) { return varint_size(v.size()) + v.size(); }
  static uint8_t* write(const Container& v, uint8_t* out) {
    return write_raw(v.data(), v.size(), write_varint(v.size(), out));
  }
  static bool read(Reader& r, Container& v) {
    const uint8_t* data;
    size_t n;
    if (!r.read_delimited(data, n)) return false;
    if constexpr (kText) {
      if (!valid_utf8(data, n)) return r.fail("string field is not valid UTF-8");
    }
    v.assign(reinterpret_cast<const typename Container::value_type*>(data),
             reinterpret_cast<const typename Container::value_type*>(data + n));
    return true;
  }
};

template <>
struct Codec<std::string> : DelimitedCodec<std::string, true> {};
template <>
struct Codec<Bytes> : DelimitedCodec<Bytes, false> {};

template <Message M>
size_t measure(const M& m);
template <Message M>
uint8_t* write_body(const M& m, uint8_t* out);
template <Message M>
bool read_body(Reader& r, M& m);

// A nested message: its length, then its body. size() is the size pass: it measures the body
// and records it in the message; write() reads the recorded size back.
template <Message M>
struct Codec<M> {
  static constexpr WireType kWire = kLengthDelimited;
  static size_t size(const M& m) {
    const size_t body = measure(m);
    return varint_size(body) + body;
  }
  static uint8_t* write(const M& m, uint8_t* out) {
    return write_body(m, write_varint(m.recorded_size.value, out));
  }
  // REQUIRES: `m` is fresh (callers construct it in place), so a message read twice replaces
  // the earlier one whole instead of merging into it.
  static bool read(Reader& r, M& m) {
    size_t n;
    if (!r.read_length(n)) return false;
    if (r.depth >= kMaxDepth) return r.fail("messages nested too deeply");
    const uint8_t* outer_end = r.end;
    r.end = r.p + n;
    ++r.depth;
    if (!read_body(r, m)) return false;
    --r.depth;
    r.end = outer_end;
    return true;
  }
};

template <Wrapped W>
struct Codec<W> {
  using Inner = Codec<decltype(W::value)>;
  static constexpr WireType kWire = Inner::kWire;
  static size_t size(const W& w) { return Inner::size(w.value); }
  static uint8_t* write(const W& w, uint8_t* out) { return Inner::write(w.value, out); }
  static bool read(Reader& r, W& w) { return Inner::read(r, w.value); }
};

// ---- Field codecs by descriptor -------------------------------------------------------------

template <class T>
struct FieldCodec {  // a plain field: not sent while it holds its default
  using C = Codec<T>;
  static constexpr WireType kWire = C::kWire;
  static size_t size(uint32_t number, const T& v) {
    return C::is_default(v) ? 0 : tag_size(number) + C::size(v);
  }
  static uint8_t* write(uint32_t number, const T& v, uint8_t* out) {
    if (C::is_default(v)) return out;
    return C::write(v, write_tag(number, kWire, out));
  }
  static bool read(Reader& r, T& v) { return C::read(r, v); }
};

template <Message T>
struct FieldCodec<std::optional<T>> {  // a nested message: sent whenever present
  using C = Codec<T>;
  static constexpr WireType kWire = kLengthDelimited;
  static size_t size(uint32_t number, const std::optional<T>& v) {
    return v ? tag_size(number) + C::size(*v) : 0;
  }
  static uint8_t* write(uint32_t number, const std::optional<T>& v, uint8_t* out) {
    return v ? C::write(*v, write_tag(number, kWire, out)) : out;
  }
  static bool read(Reader& r, std::optional<T>& v) { return C::read(r, v.emplace()); }
};

template <class T>
requires(!std::is_same_v<T, uint8_t>)    // Bytes is a plain value
    struct FieldCodec<std::vector<T>> {  // a repeated field: one entry per element, empty ones too
  using C = Codec<T>;
  static_assert(C::kWire == kLengthDelimited, "only length-delimited kinds repeat here");
  static constexpr WireType kWire = kLengthDelimited;
  static size_t size(uint32_t number, const std::vector<T>& list) {
    size_t total = tag_size(number) * list.size();
    for (const T& v : list) total += C::size(v);
    return total;
  }
  static uint8_t* write(uint32_t number, const std::vector<T>& list, uint8_t* out) {
    for (const T& v : list) out = C::write(v, write_tag(number, kWire, out));
    return out;
  }
  static bool read(Reader& r, std::vector<T>& list) { return C::read(r, list.emplace_back()); }
};

template <class M, class T>
size_t field_size(const Field<M, T>& f, const M& m) {
  return FieldCodec<T>::size(f.number, m.*f.ptr);
}
template <class M, class T>
uint8_t* write_field(const Field<M, T>& f, const M& m, uint8_t* out) {
  return FieldCodec<T>::write(f.number, m.*f.ptr, out);
}
// True when the tag is this field's; `ok` then tells whether its value decoded.
template <class M, class T>
bool read_field(const Field<M, T>& f, Reader& r, M& m, uint32_t number, uint32_t type, bool& ok) {
  if (number != f.number || type != FieldCodec<T>::kWire) return false;
  ok = FieldCodec<T>::read(r, m.*f.ptr);
  return true;
}

// The set alternative of a oneof is sent whatever its value.
template <class M, class V>
size_t field_size(const Oneof<M, V>& f, const M& m) {
  const auto& slot = m.*f.ptr;
  if (!slot) return 0;
  return std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        return tag_size(f.numbers[slot->index()]) + Codec<A>::size(alt);
      },
      *slot);
}
template <class M, class V>
uint8_t* write_field(const Oneof<M, V>& f, const M& m, uint8_t* out) {
  const auto& slot = m.*f.ptr;
  if (!slot) return out;
  return std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        return Codec<A>::write(alt, write_tag(f.numbers[slot->index()], Codec<A>::kWire, out));
      },
      *slot);
}
// The alternative read last replaces whatever the oneof held, the same alternative included.
template <size_t I, class M, class V>
bool read_alternative(const Oneof<M, V>& f, Reader& r, M& m, uint32_t number, uint32_t type,
                      bool& ok) {
  using A = std::variant_alternative_t<I, V>;
  if (number != f.numbers[I] || type != Codec<A>::kWire) return false;
  ok = Codec<A>::read(r, std::get<I>((m.*f.ptr).emplace(std::in_place_index<I>)));
  return true;
}
template <class M, class V>
bool read_field(const Oneof<M, V>& f, Reader& r, M& m, uint32_t number, uint32_t type, bool& ok) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (read_alternative<I>(f, r, m, number, type, ok) || ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>());
}

// ---- Messages -------------------------------------------------------------------------------

// The body size: declared fields, then unknown fields. Records it in the message.
template <Message M>
size_t measure(const M& m) {
  size_t total = std::apply([&](const auto&... f) { return (field_size(f, m) + ... + 0); },
                            Schema<M>::kFields);
  if (!m.unknown_fields.empty()) total += unknown_size(m.unknown_fields);
  m.recorded_size.value = static_cast<uint32_t>(total);
  return total;
}

// REQUIRES: measure(m) ran since m last changed, and `out` has room for its result.
template <Message M>
uint8_t* write_body(const M& m, uint8_t* out) {
  std::apply([&](const auto&... f) { ((out = write_field(f, m, out)), ...); }, Schema<M>::kFields);
  if (!m.unknown_fields.empty()) out = write_unknown(m.unknown_fields, out);
  return out;
}

// Reads fields until the end of the message. REQUIRES: `m` is empty.
template <Message M>
bool read_body(Reader& r, M& m) {
  while (!r.at_end()) {
    uint32_t number, type;
    if (!r.read_tag(number, type)) return false;
    bool ok = false;
    const bool handled =
        std::apply([&](const auto&... f) { return (read_field(f, r, m, number, type, ok) || ...); },
                   Schema<M>::kFields);
    if (handled) {
      if (!ok) return false;
    } else if (!read_unknown(r, m.unknown_fields, number, type)) {
      return false;
    }
  }
  if (!m.unknown_fields.empty()) m.unknown_fields.restore_order();
  return true;
}

}  // namespace zul_common::rendezvous::wire
