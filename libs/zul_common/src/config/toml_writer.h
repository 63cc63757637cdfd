// Renders reflected records (reflect.h) as the TOML text of their configuration files.
//
// Layout, which other processes of the product read back:
// - the record's plain fields first, one `key = value` line each, in declared order; then its
//   map and nested-record fields as tables, in declared order, each after one blank line;
// - an empty map still gets its header line; an absent optional record is left out, and so is
//   every field that the record keeps out of its file (`R::kept_out_of_file(name)`);
// - an array of two or more elements is spread over lines indented by four spaces a level,
//   with a comma after every element; an array inside an array is laid out the same way, one
//   level deeper;
// - texts are literal strings wherever TOML lets one stand (a multi-line literal string for a
//   text with line feeds) and basic strings with escapes otherwise; keys that cannot be bare
//   are quoted the same way, on one line.
//
// Thread-safe: pure functions.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/zul_common/src/reflect.h"
#include "libs/zul_common/src/result.h"
#include "libs/zul_common/src/text.h"

namespace zul_common::config {

inline constexpr std::string_view kSerializeFailed =
    "Failed to serialize configuration data into TOML";

namespace toml_text {

// Appends `key` bare when it is a non-empty run of ASCII letters, digits, "_" and "-", else
// quoted on one line.
void append_key(std::string& out, std::string_view key);
// Appends `s` as a TOML string value (see the layout above).
void append_string(std::string& out, std::string_view s);
// Appends `s` on one line in double quotes, with TOML escapes.
void append_quoted(std::string& out, std::string_view s);
// Appends the rendered elements as one array standing `depth` arrays deep (0: a field's own
// value): inline when there are fewer than two elements, else one element a line, indented
// one level deeper than the array's closing bracket.
void append_array(std::string& out, const std::vector<std::string>& elements, size_t depth);
// Appends the header line of the table `path` (keys already quoted), after a blank line
// unless nothing has been written yet.
void append_header(std::string& out, std::string_view path);

}  // namespace toml_text

namespace toml_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsTextMap : std::false_type {};
template <class V>
struct IsTextMap<std::map<std::string, V>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
struct IsSequence : std::false_type {};
template <class E>
struct IsSequence<std::vector<E>> : std::true_type {};
template <class E, std::size_t N>
struct IsSequence<std::array<E, N>> : std::true_type {};

template <class V>
constexpr bool is_optional_record() {
  if constexpr (IsOptional<V>::value) {
    return Reflected<typename V::value_type>;
  } else {
    return false;
  }
}

// Fields that become tables of their own rather than `key = value` lines.
template <class V>
constexpr bool is_table_kind() {
  return IsTextMap<V>::value || Reflected<V> || is_optional_record<V>();
}

template <class R>
constexpr bool kept_out_of_file(std::string_view field) {
  if constexpr (requires { R::kept_out_of_file(field); }) {
    return R::kept_out_of_file(field);
  } else {
    return false;
  }
}

template <class>
inline constexpr bool kUnsupported = false;

template <class V>
void append_value(std::string& out, const V& v, size_t depth) {
  if constexpr (std::is_same_v<V, std::string>) {
    toml_text::append_string(out, v);
  } else if constexpr (std::is_same_v<V, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<V>) {
    out += std::to_string(v);
  } else if constexpr (IsPair<V>::value) {
    std::vector<std::string> elements(2);
    append_value(elements[0], v.first, depth + 1);
    append_value(elements[1], v.second, depth + 1);
    toml_text::append_array(out, elements, depth);
  } else if constexpr (IsSequence<V>::value) {
    std::vector<std::string> elements;
    elements.reserve(v.size());
    for (const auto& e : v) append_value(elements.emplace_back(), e, depth + 1);
    toml_text::append_array(out, elements, depth);
  } else {
    static_assert(kUnsupported<V>, "no TOML value form for this field type");
  }
}

template <Reflected R>
void append_table(std::string& out, const std::string& path, const R& record);

template <class V>
void append_table_field(std::string& out, const std::string& path, const V& v) {
  if constexpr (IsTextMap<V>::value) {
    static_assert(!is_table_kind<typename V::mapped_type>(), "maps hold plain values only");
    toml_text::append_header(out, path);
    for (const auto& [key, value] : v) {
      toml_text::append_key(out, key);
      out += " = ";
      append_value(out, value, 0);
      out += '\n';
    }
  } else if constexpr (IsOptional<V>::value) {
    if (v) append_table(out, path, *v);
  } else {
    append_table(out, path, v);
  }
}

template <Reflected R>
void append_table(std::string& out, const std::string& path, const R& record) {
  if (!path.empty()) toml_text::append_header(out, path);
  for_each_field<R>([&](const auto& f) {
    using V = typename std::decay_t<decltype(f)>::member_type;
    if constexpr (!is_table_kind<V>()) {
      if (kept_out_of_file<R>(f.name)) return;
      toml_text::append_key(out, f.name);
      out += " = ";
      append_value(out, f.get(record), 0);
      out += '\n';
    }
  });
  for_each_field<R>([&](const auto& f) {
    using V = typename std::decay_t<decltype(f)>::member_type;
    if constexpr (is_table_kind<V>()) {
      if (kept_out_of_file<R>(f.name)) return;
      std::string sub = path;
      if (!sub.empty()) sub += '.';
      toml_text::append_key(sub, f.name);
      append_table_field(out, sub, f.get(record));
    }
  });
}

}  // namespace toml_detail

// The TOML text of `record`. Fails with kSerializeFailed when a text or key of the record is
// not valid UTF-8, which no TOML file may hold.
template <Reflected T>
Result<std::string> render_toml(const T& record) {
  std::string out;
  out.reserve(128);
  toml_detail::append_table(out, std::string(), record);
  // Everything the layout adds is ASCII, so the whole text is valid exactly when every text
  // and key in it is.
  if (!text::is_valid_utf8(out)) return Error::msg(std::string(kSerializeFailed));
  return out;
}

}  // namespace zul_common::config
