// Forced into every file of the fuzz tree when the compiler is clang 14: its libstdc++ 12
// <source_location> declares nothing without __builtin_source_location, which clang gained
// only in version 15, and the log macros ask for the column of their statement.
#pragma once

#if defined(__clang__) && __clang_major__ < 15

#include <cstdint>

namespace std {

struct source_location {
  static consteval source_location current(uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN(),
                                           const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION()) noexcept {
    source_location here;
    here.line_ = line;
    here.column_ = column;
    here.file_ = file;
    here.function_ = function;
    return here;
  }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
  const char* file_ = "";
  const char* function_ = "";
};

}  // namespace std

#endif
