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

// Length of the well-formed sequence that starts `s` (1 to 4), or 0 when `s` is empty or starts
// with an ill-formed one.
std::size_t utf8_sequence_length(std::string_view s);

// Writes the UTF-8 form of a Unicode scalar value to `out` and returns its length (1 to 4).
// REQUIRES: `cp` is a scalar value (not a surrogate, at most U+10FFFF).
std::size_t encode_utf8(char32_t cp, char out[4]);

// The scalar value of one well-formed sequence. REQUIRES: utf8_sequence_length(seq) ==
// seq.size().
char32_t decode_utf8(std::string_view seq);

// Number of Unicode scalar values in well-formed UTF-8 text.
std::size_t count_chars(std::string_view s);

// `s` with trailing NUL characters removed.
std::string_view trim_trailing_nuls(std::string_view s);

// ASCII-only case folding and comparison; other bytes are left unchanged.
std::string ascii_lower(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace zul_common::text
