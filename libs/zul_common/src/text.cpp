/*
 * Validates, repairs, encodes and decodes UTF-8 by hand and adds a few ASCII helpers, all without
 * shared state or locale. Validation, lossy conversion and the length query go through one
 * scanner, sequence_length, so they agree on what is well-formed. The encoder and decoder check
 * nothing themselves and rely on the preconditions in the header.
 */
#include "libs/zul_common/src/text.h"

#include <cstdint>

namespace zul_common::text {

namespace {

// Length of the valid sequence starting at s[i], or 0 when it is ill-formed. `valid_prefix`
// receives how many bytes form a maximal valid prefix of an ill-formed sequence (at least 1),
// so a lossy conversion can skip exactly that subpart.
size_t sequence_length(std::string_view s, size_t i, size_t* valid_prefix) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  *valid_prefix = 1;
  if (c < 0x80) return 1;
  size_t need;
  // These bounds narrow only the second byte; later bytes always use 0x80 to 0xBF.
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // E0 A0 80 is U+0800, the first value that needs three bytes; ED 9F BF is U+D7FF, the last
    // before the surrogates.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte range.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte or an impossible lead byte; the prefix stays 1, so a caller still
    // moves forward.
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // Text cut off mid-sequence is ill-formed, with the bytes accepted so far as prefix: E2 82 at
    // the end gives 2.
    if (i + k >= s.size()) return 0;
    uint8_t d = b(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    *valid_prefix = k + 1;
  }
  return need + 1;
}

}  // namespace

size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  size_t prefix;
  return sequence_length(s, 0, &prefix);
}

size_t encode_utf8(char32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  // For example, U+1F600 becomes F0 9F 98 80.
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

char32_t decode_utf8(std::string_view seq) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(seq[k])); };
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t prefix;
    size_t n = sequence_length(s, i, &prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t prefix;
    size_t n = sequence_length(s, i, &prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // The byte that broke the sequence is not skipped but scanned afresh: E2 82 41 becomes one
      // U+FFFD followed by "A".
      i += prefix;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), so C3 A9 adds one.
  for (char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

std::string_view trim_trailing_nuls(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so unequal sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace zul_common::text
