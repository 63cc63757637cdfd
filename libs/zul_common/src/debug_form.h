// Debug forms of values inside log lines.
//
// An optional value is written as the word Some followed by the value in parentheses, or as
// the word None: Some(502), None.
#pragma once

#include <concepts>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace zul_common {

template <std::integral T>
std::string optional_debug(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace zul_common
