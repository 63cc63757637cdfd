// UTF-8 helpers shared by every module that handles outside text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zul_common::text {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, the way a lossy conversion does it
// (each maximal invalid subpart becomes one replacement character).
std::string to_utf8_lossy(std::string_view s);

// Number of Unicode scalar values in well-formed UTF-8 text.
std::size_t count_chars(std::string_view s);

// `s` with trailing NUL characters removed.
std::string_view trim_trailing_nuls(std::string_view s);

// ASCII-only case folding and comparison; other bytes are left unchanged.
std::string ascii_lower(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace zul_common::text
