// Type-driven JSON encoding and decoding of the values carried on the local socket.
//
//   std::string encode(const T&)              never fails
//   std::string encode_pretty(const T&)       the same text over indented lines; never fails
//   void encode_append(std::string&, const T&) appends to a buffer (e.g. after a frame header)
//   Result<T> decode<T>(std::string_view)     the value, or an error when the text is not
//                                              strict JSON or does not fit T
//
// The form of a type follows from the type:
//   bool; integers (any width, signed or unsigned); float (f32); std::string; char32_t (one
//   character); std::optional<T> (null when absent); std::vector<T> (array; std::vector<uint8_t>
//   is a byte vector); ByteBuffer (written as an array, read from an array or a string);
//   std::tuple / std::pair (array of exactly that many elements); std::map<std::string, V>
//   (object, a later repeated key wins); Box<T> (as T); records with a reflect.h field list;
//   enumerations declared as a std::variant of alternatives (below) or as an enum class with
//   UnitEnum names.
//
// Declaring an enumeration. Each alternative states its wire name once; its position in the
// std::variant is its index:
//     struct Resize {                                  // struct variant
//       static constexpr std::string_view variant_name = "Resize";
//       int32_t w = 0, h = 0;
//       bool operator==(const Resize&) const = default;
//       static constexpr auto fields() { return std::make_tuple(field("w", &Resize::w), ...); }
//     };
//     using Msg = std::variant<Unit<"Close">,                          // {"t":"Close"}
//                              Newtype<"Count", std::optional<uint32_t>>,  // {"t":"Count","c":3}
//                              TupleVariant<"Move", int32_t, int32_t>,     // "c":[1,2]
//                              Resize>;                                     // "c":{"w":1,"h":2}
// Enumerations use the tagged form ({"t":name,"c":payload}) unless single_key_form<E> is set,
// which gives the form "Name" / {"Name":payload} (OkOrErr results use it).
// An enumeration may also be a class derived from its std::variant that names it `Variant`:
//     struct Msg : MsgVariant {
//       using Variant = MsgVariant;
//       using Variant::Variant;
//     };
// It reads and writes like the variant, but keeps symbol names short and can be declared
// ahead; large enumerations, and those nested in others, build much faster that way.
//
// Giving one type its own rules: specialise Codec<T> with
//     static void write(Writer&, const T&);
//     static bool read(Value, Mode, T& out);   // `out` holds T{} on entry; false on any error
// in a header that every user of T includes (next to T, or next to the enumeration that
// carries it), so that no code is built with the generic form. write_record / read_record
// are the plain record forms; write_fields / read_fields / read_field_array give the record
// walking with a field filter, a per-field reader and a rule for missing fields.
//
// Everything here is pure: no state, no locks, callable from any thread.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/zul_common/src/box.h"
#include "libs/zul_common/src/json/reader.h"
#include "libs/zul_common/src/json/value.h"
#include "libs/zul_common/src/json/writer.h"
#include "libs/zul_common/src/reflect.h"
#include "libs/zul_common/src/result.h"
#include "libs/zul_common/src/text.h"

namespace zul_common::json {

// Where the value being read comes from. An enumeration whose "c" precedes its "t" has its
// payload held back until the tag is known, and everything inside such a payload is read
// HeldBack; a few rules accept more there (an empty object in place of null for a unit
// variant named by key, and the leniency of some records).
enum class Mode : uint8_t { Direct, HeldBack };

// The encoding of one type; see above for the built-in ones and for specialising it.
template <class T>
struct Codec;

template <class T>
void write_value(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
// REQUIRES: `out` holds T{}. On failure `out` holds an unspecified value.
template <class T>
[[nodiscard]] bool read_value(Value v, Mode mode, T& out) {
  return Codec<T>::read(v, mode, out);
}

template <class T>
void encode_append(std::string& out, const T& v) {
  Writer w(out);
  write_value(w, v);
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  encode_append(out, v);
  return out;
}

// The value laid out over lines (pretty() in writer.h), for files that people read.
template <class T>
std::string encode_pretty(const T& v) {
  return pretty(encode(v));
}

template <class T>
Result<T> decode(std::string_view text) {
  Result<Document> doc = parse(text);
  if (!doc) return doc.error();
  T out{};
  if (!read_value(doc->root(), Mode::Direct, out))
    return Error::msg("JSON value does not fit the expected type");
  return out;
}

// ---- Scalars ----

namespace detail {
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                  !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;
}  // namespace detail

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool read(Value v, Mode, bool& out) {
    if (!v.is_bool()) return false;
    out = v.as_bool();
    return true;
  }
};

// A number without fraction or exponent whose value fits the type.
template <detail::Integer T>
struct Codec<T> {
  static void write(Writer& w, T v) { w.integer(v); }
  static bool read(Value v, Mode, T& out) { return v.to_integer(out); }
};

// Any number, to the nearest float; NaN and the infinities are written as null, which is not
// read back.
template <>
struct Codec<float> {
  static void write(Writer& w, float v) { w.f32(v); }
  static bool read(Value v, Mode, float& out) { return v.to_f32(out); }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool read(Value v, Mode, std::string& out) {
    if (!v.is_string()) return false;
    out.assign(v.as_string());
    return true;
  }
};

// One character: a string holding exactly one. A value that is not a Unicode scalar value
// is written as U+FFFD.
template <>
struct Codec<char32_t> {
  static void write(Writer& w, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    char buf[4];
    w.string(std::string_view(buf, text::encode_utf8(c, buf)));
  }
  static bool read(Value v, Mode, char32_t& out) {
    if (!v.is_string()) return false;
    const std::string_view s = v.as_string();
    if (s.empty() || text::utf8_sequence_length(s) != s.size()) return false;
    out = text::decode_utf8(s);
    return true;
  }
};

// ---- Containers ----

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      write_value(w, *v);
    else
      w.null();
  }
  static bool read(Value v, Mode mode, std::optional<T>& out) {
    if (v.is_null()) return true;
    return read_value(v, mode, out.emplace());
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) write_value(w, e);
    w.end_array();
  }
  static bool read(Value v, Mode mode, std::vector<T>& out) {
    if (!v.is_array()) return false;
    out.reserve(v.size());
    for (Value e : v.children())
      if (!read_value(e, mode, out.emplace_back())) return false;
    return true;
  }
};

// Bytes that are written as an array of numbers but may also be given as a JSON string, whose
// UTF-8 bytes then become the buffer. A plain std::vector<uint8_t> accepts only the array.
struct ByteBuffer : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  ByteBuffer() = default;
  ByteBuffer(std::vector<uint8_t> v) : std::vector<uint8_t>(std::move(v)) {}
};

template <>
struct Codec<ByteBuffer> {
  static void write(Writer& w, const ByteBuffer& v) { write_value<std::vector<uint8_t>>(w, v); }
  static bool read(Value v, Mode mode, ByteBuffer& out) {
    if (v.is_string()) {
      const std::string_view s = v.as_string();
      out.assign(s.begin(), s.end());
      return true;
    }
    return read_value<std::vector<uint8_t>>(v, mode, out);
  }
};

namespace detail {
// Reads the elements of an array that must hold exactly one element per `out` member.
template <class Tuple>
bool read_exact_array(Value v, Mode mode, Tuple& out) {
  constexpr size_t n = std::tuple_size_v<Tuple>;
  if (!v.is_array() || v.size() != n) return false;
  auto it = v.children().begin();
  return std::apply(
      [&](auto&... elems) {
        return ([&] {
          const bool ok = read_value(*it, mode, elems);
          ++it;
          return ok;
        }() && ...);
      },
      out);
}
template <class Tuple>
void write_array(Writer& w, const Tuple& v) {
  w.begin_array();
  std::apply([&](const auto&... elems) { (write_value(w, elems), ...); }, v);
  w.end_array();
}
}  // namespace detail

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  static void write(Writer& w, const std::tuple<Ts...>& v) { detail::write_array(w, v); }
  static bool read(Value v, Mode mode, std::tuple<Ts...>& out) {
    return detail::read_exact_array(v, mode, out);
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void write(Writer& w, const std::pair<A, B>& v) { detail::write_array(w, v); }
  static bool read(Value v, Mode mode, std::pair<A, B>& out) {
    return detail::read_exact_array(v, mode, out);
  }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  static void write(Writer& w, const std::map<std::string, V>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      write_value(w, v);
    }
    w.end_object();
  }
  static bool read(Value v, Mode mode, std::map<std::string, V>& out) {
    if (!v.is_object()) return false;
    for (Value member : v.children()) {
      const std::string_view key = member.key();
      // Keys come in order from our own writer: placing each after the last costs no search,
      // so a large map is read in linear time. A repeated key replaces the earlier value.
      const auto slot = out.empty() || std::prev(out.end())->first < key
                            ? out.emplace_hint(out.end(), std::string(key), V{})
                            : out.insert_or_assign(std::string(key), V{}).first;
      if (!read_value(member, mode, slot->second)) return false;
    }
    return true;
  }
};

template <class T>
struct Codec<Box<T>> {
  static void write(Writer& w, const Box<T>& v) { write_value(w, *v); }
  static bool read(Value v, Mode mode, Box<T>& out) { return read_value(v, mode, *out); }
};

// ---- Records ----

// A struct variant: a record that is also an alternative of an enumeration (it declares its
// `variant_name`). Its fields are read only from an object.
template <class T>
concept StructVariant = Reflected<T> && requires {
  { T::variant_name } -> std::convertible_to<std::string_view>;
};

struct AllFields {
  constexpr bool operator()(std::string_view) const { return true; }
};

// Writes "name":value for every field, in declared order, for which keep(name) holds.
template <Reflected T, class Keep = AllFields>
void write_fields(Writer& w, const T& v, Keep keep = {}) {
  for_each_field<T>([&](const auto& f) {
    if (!keep(f.name)) return;
    w.key(f.name);
    write_value(w, f.get(v));
  });
}

// Reads one field value: bool(Value, Mode, Member&), called with the member holding its
// default. The plain one fails the record on any value that does not fit.
struct ReadFieldStrict {
  template <class M>
  bool operator()(Value v, Mode mode, M& out) const {
    return read_value(v, mode, out);
  }
};

enum class MissingFields { Reject, KeepDefault };

// Reads an object's members into the fields of `out`, keys in any order and compared
// exactly. Unknown keys are skipped with their values; a field given twice fails; a field
// not given fails unless `missing` is KeepDefault.
template <Reflected T, class ReadField = ReadFieldStrict>
bool read_fields(Value obj, Mode mode, T& out, MissingFields missing = MissingFields::Reject,
                 ReadField read_field = {}) {
  if (!obj.is_object()) return false;
  std::bitset<field_count<T>()> seen;
  for (Value member : obj.children()) {
    const std::string_view key = member.key();
    bool ok = true;
    for_each_field_until<T>([&](const auto& f, size_t i) {
      if (f.name != key) return true;
      ok = !seen[i] && read_field(member, mode, f.get(out));
      seen.set(i);
      return false;
    });
    if (!ok) return false;
  }
  return missing == MissingFields::KeepDefault || seen.all();
}

enum class ArrayLength { Exact, AtMost };

// Reads an array of field values in declared order. Exact: one element per field; AtMost:
// fewer are allowed and the remaining fields keep their defaults.
template <Reflected T, class ReadField = ReadFieldStrict>
bool read_field_array(Value arr, Mode mode, T& out, ArrayLength length = ArrayLength::Exact,
                      ReadField read_field = {}) {
  constexpr size_t n = field_count<T>();
  if (!arr.is_array() || arr.size() > n || (length == ArrayLength::Exact && arr.size() != n))
    return false;
  auto it = arr.children().begin();
  const auto end = arr.children().end();
  return for_each_field_until<T>([&](const auto& f, size_t) {
    if (it == end) return true;
    const bool ok = read_field(*it, mode, f.get(out));
    ++it;
    return ok;
  });
}

// A record: an object of its fields in declared order.
template <Reflected T>
void write_record(Writer& w, const T& v) {
  w.begin_object();
  write_fields(w, v);
  w.end_object();
}

// Reads a record from an object (every field required, unknown keys skipped) or, unless it is
// a struct variant, from an array of exactly its field values.
template <Reflected T>
bool read_record(Value v, Mode mode, T& out) {
  if constexpr (!StructVariant<T>) {
    if (v.is_array()) return read_field_array(v, mode, out);
  }
  return read_fields(v, mode, out);
}

template <Reflected T>
struct Codec<T> {
  static void write(Writer& w, const T& v) { write_record(w, v); }
  static bool read(Value v, Mode mode, T& out) { return read_record(v, mode, out); }
};

// ---- Enumerations ----

// A string literal as a template argument: the wire name of an alternative.
template <size_t N>
struct VariantName {
  char chars[N];
  constexpr VariantName(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

enum class VariantKind : uint8_t { Unit, Newtype, Tuple, Struct };

// A variant without payload.
template <VariantName Name>
struct Unit {
  static constexpr std::string_view variant_name = Name.view();
  static constexpr VariantKind variant_kind = VariantKind::Unit;
  bool operator==(const Unit&) const = default;
};

// A variant with one payload value. When T is an optional, a tagged message may leave "c" out.
template <VariantName Name, class T>
struct Newtype {
  static constexpr std::string_view variant_name = Name.view();
  static constexpr VariantKind variant_kind = VariantKind::Newtype;
  T value{};
  bool operator==(const Newtype&) const = default;
};

// A variant with several unnamed values, carried as an array of exactly that many elements.
template <VariantName Name, class... Ts>
struct TupleVariant {
  static constexpr std::string_view variant_name = Name.view();
  static constexpr VariantKind variant_kind = VariantKind::Tuple;
  std::tuple<Ts...> values{};
  bool operator==(const TupleVariant&) const = default;
};

// Any alternative: Unit, Newtype, TupleVariant or a StructVariant record.
template <class A>
concept Alternative = requires {
  { A::variant_name } -> std::convertible_to<std::string_view>;
}
&&(requires { A::variant_kind; } || Reflected<A>);

// An enum class of unit variants, declared by its names in declaration order:
//     template <> struct zul_common::json::UnitEnum<Side> {
//       static constexpr std::array<std::string_view, 2> names{"Left", "Right"};
//     };
template <class E>
struct UnitEnum {};

template <class E>
concept UnitEnumeration = std::is_enum_v<E> && requires {
  UnitEnum<E>::names;
};

// Set for an enumeration that uses the single-key form: "Name" for a unit variant, else
// {"Name":payload}.
template <class E>
inline constexpr bool single_key_form = false;

// A result: {"Ok":value} or {"Err":error}.
template <class T, class E = std::string>
using OkOrErr = std::variant<Newtype<"Ok", T>, Newtype<"Err", E>>;

template <class T, class E>
inline constexpr bool single_key_form<std::variant<Newtype<"Ok", T>, Newtype<"Err", E>>> = true;

namespace detail {

inline constexpr size_t kNoVariant = static_cast<size_t>(-1);

template <size_t N>
constexpr bool distinct(const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i)
    for (size_t j = i + 1; j < N; ++j)
      if (names[i] == names[j]) return false;
  return true;
}

template <class A>
constexpr VariantKind kind_of() {
  if constexpr (requires { A::variant_kind; })
    return A::variant_kind;
  else
    return VariantKind::Struct;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A tagged message may leave "c" out for a unit variant and for one whose payload is a single
// optional value.
template <class A>
constexpr bool may_omit_payload() {
  if constexpr (kind_of<A>() == VariantKind::Newtype)
    return IsOptional<decltype(A::value)>::value;
  else
    return kind_of<A>() == VariantKind::Unit;
}

template <class A>
void write_payload_of(Writer& w, const A& a) {
  constexpr VariantKind kind = kind_of<A>();
  if constexpr (kind == VariantKind::Newtype)
    write_value(w, a.value);
  else if constexpr (kind == VariantKind::Tuple)
    write_value(w, a.values);
  else if constexpr (kind == VariantKind::Struct)
    write_value(w, a);
}

template <class A>
bool read_payload_of(Value p, Mode mode, A& a) {
  constexpr VariantKind kind = kind_of<A>();
  if constexpr (kind == VariantKind::Unit)
    return p.is_null();
  else if constexpr (kind == VariantKind::Newtype)
    return read_value(p, mode, a.value);
  else if constexpr (kind == VariantKind::Tuple)
    return read_value(p, mode, a.values);
  else
    return read_value(p, mode, a);
}

template <class T>
struct IsAlternativeVariant : std::false_type {};
template <Alternative... As>
struct IsAlternativeVariant<std::variant<As...>> : std::true_type {};

// What the generic enumeration forms need of one enumeration type.
template <class E>
struct EnumOps;

template <class... As>
struct EnumOps<std::variant<As...>> {
  using V = std::variant<As...>;
  static constexpr size_t size = sizeof...(As);
  static constexpr std::array<std::string_view, size> names{As::variant_name...};
  static constexpr std::array<VariantKind, size> kinds{kind_of<As>()...};
  static constexpr std::array<bool, size> omittable{may_omit_payload<As>()...};
  static_assert(distinct(names), "two alternatives of one enumeration share a name");

  static size_t index(const V& v) { return v.index(); }
  static VariantKind kind(size_t i) { return kinds[i]; }
  static bool may_omit(size_t i) { return omittable[i]; }
  static void write_payload(Writer& w, const V& v) {
    std::visit([&](const auto& a) { write_payload_of(w, a); }, v);
  }
  // Makes `out` alternative i, read from the payload `p`.
  static bool read_payload(size_t i, Value p, Mode mode, V& out) {
    static constexpr auto table = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<bool (*)(Value, Mode, V&), size>{[](Value p, Mode mode, V& out) {
        return read_payload_of(p, mode, out.template emplace<I>());
      }...};
    }
    (std::index_sequence_for<As...>{});
    return table[i](p, mode, out);
  }
  // Makes `out` alternative i with its default payload (nothing, or an absent optional).
  static void set_default(size_t i, V& out) {
    static constexpr auto table = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<void (*)(V&), size>{[](V& out) { out.template emplace<I>(); }...};
    }
    (std::index_sequence_for<As...>{});
    table[i](out);
  }
};

// A class derived from its std::variant of alternatives, which it names `Variant`.
template <class E>
concept DerivedVariant = std::is_class_v<E> && requires {
  typename E::Variant;
} && IsAlternativeVariant<typename E::Variant>::value && std::is_base_of_v<typename E::Variant, E>;

template <DerivedVariant E>
struct EnumOps<E> : EnumOps<typename E::Variant> {};

template <UnitEnumeration E>
struct EnumOps<E> {
  static constexpr auto& names = UnitEnum<E>::names;
  static constexpr size_t size = std::size(names);
  static_assert(distinct(names), "two variants of one enumeration share a name");

  static size_t index(E v) { return static_cast<size_t>(v); }
  static VariantKind kind(size_t) { return VariantKind::Unit; }
  static bool may_omit(size_t) { return true; }
  static void write_payload(Writer&, E) {}
  static bool read_payload(size_t i, Value p, Mode, E& out) {
    out = static_cast<E>(i);
    return p.is_null();
  }
  static void set_default(size_t i, E& out) { out = static_cast<E>(i); }
};

template <class E>
size_t find_variant(std::string_view name) {
  for (size_t i = 0; i < EnumOps<E>::size; ++i)
    if (EnumOps<E>::names[i] == name) return i;
  return kNoVariant;
}

// The value under a unit variant's name: null, or also {} when read HeldBack.
inline bool is_unit_value(Value v, Mode mode) {
  return v.is_null() || (mode == Mode::HeldBack && v.is_empty_object());
}

}  // namespace detail

// The tagged form: {"t":"Name"} for a unit variant, else {"t":"Name","c":payload}.
template <class E>
void write_tagged(Writer& w, const E& v) {
  using Ops = detail::EnumOps<E>;
  const size_t i = Ops::index(v);
  if (i >= Ops::size) {  // only an enum class value outside its declared names
    w.null();
    return;
  }
  w.begin_object();
  w.key("t");
  w.string(Ops::names[i]);
  if (Ops::kind(i) != VariantKind::Unit) {
    w.key("c");
    Ops::write_payload(w, v);
  }
  w.end_object();
}

// Reads the tagged form: an object with "t" (a variant name, or {"Name":null}) and "c" in
// either order among other keys, or the array [name, payload]. A payload whose "c" precedes
// "t" is read HeldBack.
template <class E>
bool read_tagged(Value v, Mode mode, E& out) {
  using Ops = detail::EnumOps<E>;
  if (v.is_array()) {
    if (v.size() != 2) return false;
    auto it = v.children().begin();
    const Value name = *it;
    if (!name.is_string()) return false;
    const size_t i = detail::find_variant<E>(name.as_string());
    return i != detail::kNoVariant && Ops::read_payload(i, *++it, mode, out);
  }
  if (!v.is_object()) return false;
  std::optional<Value> tag, content;
  bool content_first = false;
  for (Value member : v.children()) {
    const std::string_view key = member.key();
    if (key == "t") {
      if (tag) return false;
      tag = member;
    } else if (key == "c") {
      if (content) return false;
      content = member;
      content_first = !tag;
    }
  }
  if (!tag) return false;
  size_t i = detail::kNoVariant;
  if (tag->is_string()) {
    i = detail::find_variant<E>(tag->as_string());
  } else if (tag->is_object() && tag->size() == 1) {
    const Value only = *tag->children().begin();
    if (detail::is_unit_value(only, mode)) i = detail::find_variant<E>(only.key());
  }
  if (i == detail::kNoVariant) return false;
  if (content) return Ops::read_payload(i, *content, content_first ? Mode::HeldBack : mode, out);
  if (!Ops::may_omit(i)) return false;
  Ops::set_default(i, out);
  return true;
}

// The single-key form: "Name" for a unit variant, else {"Name":payload}.
template <class E>
void write_single_key(Writer& w, const E& v) {
  using Ops = detail::EnumOps<E>;
  const size_t i = Ops::index(v);
  if (i >= Ops::size) {
    w.null();
    return;
  }
  if (Ops::kind(i) == VariantKind::Unit) {
    w.string(Ops::names[i]);
    return;
  }
  w.begin_object();
  w.key(Ops::names[i]);
  Ops::write_payload(w, v);
  w.end_object();
}

// Reads the single-key form: a bare string names a unit variant; an object must have exactly
// one key, the variant name, holding the payload (null for a unit variant).
template <class E>
bool read_single_key(Value v, Mode mode, E& out) {
  using Ops = detail::EnumOps<E>;
  if (v.is_string()) {
    const size_t i = detail::find_variant<E>(v.as_string());
    if (i == detail::kNoVariant || Ops::kind(i) != VariantKind::Unit) return false;
    Ops::set_default(i, out);
    return true;
  }
  if (!v.is_object() || v.size() != 1) return false;
  const Value only = *v.children().begin();
  const size_t i = detail::find_variant<E>(only.key());
  if (i == detail::kNoVariant) return false;
  if (Ops::kind(i) != VariantKind::Unit) return Ops::read_payload(i, only, mode, out);
  if (!detail::is_unit_value(only, mode)) return false;
  Ops::set_default(i, out);
  return true;
}

// A std::variant of alternatives (or a class derived from one), or an enum class with UnitEnum
// names.
template <class E>
concept Enumeration =
    detail::IsAlternativeVariant<E>::value || detail::DerivedVariant<E> || UnitEnumeration<E>;

template <Enumeration E>
struct Codec<E> {
  static void write(Writer& w, const E& v) {
    if constexpr (single_key_form<E>)
      write_single_key(w, v);
    else
      write_tagged(w, v);
  }
  static bool read(Value v, Mode mode, E& out) {
    if constexpr (single_key_form<E>)
      return read_single_key(v, mode, out);
    else
      return read_tagged(v, mode, out);
  }
};

}  // namespace zul_common::json
