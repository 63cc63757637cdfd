#include "libs/zul_common/src/json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zul_common::json {

namespace {

// The decimal exponent of the leading non-zero digit of a JSON number (0 for "1.5", -1 for
// "0.5", 2 for "1e2"), clamped far beyond any float; zero digits give a very small value.
long leading_exponent(std::string_view lex) {
  const auto digits_from = [&](size_t i) {
    size_t j = i;
    while (j < lex.size() && lex[j] >= '0' && lex[j] <= '9') ++j;
    return lex.substr(i, j - i);
  };
  size_t i = lex[0] == '-' ? 1 : 0;
  const std::string_view whole = digits_from(i);
  i += whole.size();
  std::string_view fraction;
  if (i < lex.size() && lex[i] == '.') {
    fraction = digits_from(i + 1);
    i += 1 + fraction.size();
  }
  long pos;
  if (size_t nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
    pos = static_cast<long>(whole.size() - nz) - 1;
  } else if (size_t fz = fraction.find_first_not_of('0'); fz != std::string_view::npos) {
    pos = -static_cast<long>(fz) - 1;
  } else {
    return -1000000;
  }
  long exp = 0;
  if (i < lex.size()) {  // at 'e' or 'E'
    ++i;
    const bool neg = lex[i] == '-';
    if (lex[i] == '+' || lex[i] == '-') ++i;
    for (; i < lex.size() && exp < 1000000; ++i) exp = exp * 10 + (lex[i] - '0');
    if (neg) exp = -exp;
  }
  return pos + exp;
}

}  // namespace

namespace detail {

bool integer_magnitude(std::string_view digits, uint64_t& out) {
  // JSON integers have no leading zeros: up to 19 digits always fit, 21 or more never do.
  if (digits.size() > 20) return false;
  const size_t safe = std::min<size_t>(digits.size(), 19);
  uint64_t m = 0;
  for (size_t i = 0; i < safe; ++i) m = m * 10 + static_cast<uint64_t>(digits[i] - '0');
  if (digits.size() == 20 &&
      (__builtin_mul_overflow(m, 10, &m) ||
       __builtin_add_overflow(m, static_cast<uint64_t>(digits[19] - '0'), &m)))
    return false;
  out = m;
  return true;
}

}  // namespace detail

bool Value::to_f32(float& out) const {
  if (!is_number()) return false;
  const std::string_view lex = number_lexeme();
  float f;
  auto r = std::from_chars(lex.data(), lex.data() + lex.size(), f);
  if (r.ec == std::errc()) {
    out = f;
    return true;
  }
  // Out of range: the nearest float is an infinity or a zero, with the number's sign.
  const float magnitude = leading_exponent(lex) > 0 ? HUGE_VALF : 0.0f;
  out = lex[0] == '-' ? -magnitude : magnitude;
  return true;
}

}  // namespace zul_common::json
