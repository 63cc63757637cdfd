#include "libs/zul_common/src/json/writer.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace zul_common::json {

namespace {

// 0: the byte is written as it is; otherwise the letter of its short escape, or 'u'.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

void Writer::string(std::string_view s) {
  separate();
  out_.push_back('"');
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const char e = kEscape[static_cast<uint8_t>(*p)];
    if (e == 0) continue;
    out_.append(run, p);
    run = p + 1;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<uint8_t>(*p);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out_.append(esc, sizeof esc);
    } else {
      const char esc[2] = {'\\', e};
      out_.append(esc, sizeof esc);
    }
  }
  out_.append(run, end);
  out_.push_back('"');
  comma_ = true;
}

void Writer::f32(float v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  separate();
  comma_ = true;
  // The shortest round-trip digits, in the form d[.ddd]e±XX.
  char sci[32];
  const char* sci_end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    out_.push_back('-');
    ++p;
  }
  char digits[16];
  int length = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[length++] = *p;
  int exp10 = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), sci_end, exp10);
  // value = digits x 10^k, and kk is where the decimal point falls within the digits.
  const int k = exp10 - (length - 1);
  const int kk = length + k;
  if (0 <= k && kk <= 13) {
    out_.append(digits, length);
    out_.append(static_cast<size_t>(k), '0');
    out_.append(".0");
  } else if (0 < kk && kk <= 13) {
    out_.append(digits, kk);
    out_.push_back('.');
    out_.append(digits + kk, length - kk);
  } else if (-6 < kk && kk <= 0) {
    out_.append("0.");
    out_.append(static_cast<size_t>(-kk), '0');
    out_.append(digits, length);
  } else {
    out_.push_back(digits[0]);
    if (length > 1) {
      out_.push_back('.');
      out_.append(digits + 1, length - 1);
    }
    out_.push_back('e');
    char buf[8];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, kk - 1).ptr);
  }
}

}  // namespace zul_common::json
