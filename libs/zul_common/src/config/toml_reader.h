// Reads reflected records (reflect.h) from the parsed TOML of their configuration files.
//
// Reading is lenient field by field, so that one wrongly typed value costs only that field:
// a field whose value has exactly its shape gets that value, and a missing value or one of any
// other shape gets the field type's default. Shapes:
// - text: a string; switch: a boolean; integer: an integer within the field type's range;
// - byte string, list and fixed-size array: an array whose elements all have the element's
//   shape (a fixed-size array also exactly its number of elements); key pair: an array of
//   exactly two byte strings;
// - map from text: a table whose values all have the value's shape.
// Nested records are the one strict kind: a table is read as the record (its fields leniently,
// other keys skipped), an array as its fields in declared order (missing elements give
// defaults, more elements than fields fail), and any other value fails the whole record.
// Keys are matched exactly; keys the record does not know are skipped wherever they stand.
// A key given twice is already refused by the parser.
//
// Thread-safe: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "libs/zul_common/src/config/toml_writer.h"
#include "libs/zul_common/src/reflect.h"
#include "libs/zul_common/src/result.h"

namespace zul_common::config {

inline constexpr std::string_view kBadTomlData = "Bad TOML data";

// The top-level table of a TOML document. Fails with kBadTomlData on a syntax error, a key
// given twice or a table defined twice.
Result<toml::table> parse_toml(std::string_view text);

namespace toml_read {

// The value of `node` when it has exactly the shape of V, else nullopt.
template <class V>
std::optional<V> exact(const toml::node& node) {
  using namespace toml_detail;
  if constexpr (std::is_same_v<V, std::string>) {
    const auto* s = node.as_string();
    if (s == nullptr) return std::nullopt;
    return s->get();
  } else if constexpr (std::is_same_v<V, bool>) {
    const auto* b = node.as_boolean();
    if (b == nullptr) return std::nullopt;
    return b->get();
  } else if constexpr (std::is_integral_v<V>) {
    const auto* i = node.as_integer();
    if (i == nullptr || !std::in_range<V>(i->get())) return std::nullopt;
    return static_cast<V>(i->get());
  } else if constexpr (IsPair<V>::value) {
    const auto* a = node.as_array();
    if (a == nullptr || a->size() != 2) return std::nullopt;
    auto first = exact<typename V::first_type>(*a->get(0));
    auto second = exact<typename V::second_type>(*a->get(1));
    if (!first || !second) return std::nullopt;
    return V(std::move(*first), std::move(*second));
  } else if constexpr (IsSequence<V>::value) {
    const auto* a = node.as_array();
    if (a == nullptr) return std::nullopt;
    V out{};
    if constexpr (std::is_same_v<V, std::vector<typename V::value_type>>) {
      out.reserve(a->size());
    } else if (a->size() != out.size()) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < a->size(); ++i) {
      auto e = exact<typename V::value_type>(*a->get(i));
      if (!e) return std::nullopt;
      if constexpr (std::is_same_v<V, std::vector<typename V::value_type>>) {
        out.push_back(std::move(*e));
      } else {
        out[i] = std::move(*e);
      }
    }
    return out;
  } else if constexpr (IsTextMap<V>::value) {
    const auto* t = node.as_table();
    if (t == nullptr) return std::nullopt;
    V out;
    for (const auto& [key, value] : *t) {
      auto e = exact<typename V::mapped_type>(value);
      if (!e) return std::nullopt;
      out.emplace(std::string(key.str()), std::move(*e));
    }
    return out;
  } else {
    static_assert(kUnsupported<V>, "no TOML shape for this field type");
  }
}

// The lenient reading of a field: its exact value, or V{} for a missing or misshapen one.
template <class V>
V lenient(const toml::node* node) {
  if (node == nullptr) return V{};
  std::optional<V> v = exact<V>(*node);
  return v ? std::move(*v) : V{};
}

template <Reflected R>
Result<R> read_record(const toml::node& node);

// Reads one field into `out`; fails only for a nested record of the wrong shape.
template <class V>
Result<void> read_field(const toml::node* node, V& out) {
  if constexpr (toml_detail::is_optional_record<V>() || Reflected<V>) {
    if (node == nullptr) {
      out = V{};
      return Ok();
    }
    using R = std::conditional_t<Reflected<V>, V, typename V::value_type>;
    Result<R> r = read_record<R>(*node);
    if (!r) return r.error();
    out = std::move(*r);
    return Ok();
  } else {
    out = lenient<V>(node);
    return Ok();
  }
}

// The fields of R read from `table`.
template <Reflected R>
Result<R> read_table(const toml::table& table) {
  R out{};
  Result<void> status = Ok();
  for_each_field_until<R>([&](const auto& f, std::size_t) {
    status = read_field(table.get(f.name), f.get(out));
    return status.ok();
  });
  if (!status) return status.error();
  return out;
}

// A nested record: a table, or an array of its fields in declared order.
template <Reflected R>
Result<R> read_record(const toml::node& node) {
  if (const auto* t = node.as_table()) return read_table<R>(*t);
  const auto* a = node.as_array();
  if (a == nullptr || a->size() > field_count<R>()) {
    return Error::msg(std::string(kBadTomlData));
  }
  R out{};
  Result<void> status = Ok();
  for_each_field_until<R>([&](const auto& f, std::size_t i) {
    status = read_field(i < a->size() ? a->get(i) : nullptr, f.get(out));
    return status.ok();
  });
  if (!status) return status.error();
  return out;
}

}  // namespace toml_read

// The record T read from the top-level table of its file. Fails with kBadTomlData when a
// nested record has the wrong shape.
template <Reflected T>
Result<T> decode_toml(const toml::table& table) {
  return toml_read::read_table<T>(table);
}

}  // namespace zul_common::config
