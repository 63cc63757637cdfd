// Whether a text is a version-4 UUID in the lower-case hyphenated form of 36 characters.
#pragma once

#include <string_view>

namespace test_support {

inline bool is_lower_case_v4_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // The version digit, then the variant's top bits 10.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

}  // namespace test_support
