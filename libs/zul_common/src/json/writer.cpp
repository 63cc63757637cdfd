/*
 * Writes strings and floats as JSON at the writer's position, and lays compact JSON out over
 * indented lines. The two Writer methods put down any pending comma, append through room(), and
 * leave comma_ set so the next value separates itself. pretty() shares no state with them: it
 * walks the text once, copies strings whole so that brackets inside them don't count, and tracks
 * only the depth.
 */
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
  put_char('"');
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    // The cast keeps bytes from 0x80 up as indexes 128 to 255 where char is signed; they map to 0
    // and stay in the run.
    const char e = kEscape[static_cast<uint8_t>(*p)];
    if (e == 0) continue;
    put(run, static_cast<size_t>(p - run));
    run = p + 1;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<uint8_t>(*p);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      put(esc, sizeof esc);
    } else {
      const char esc[2] = {'\\', e};
      put(esc, sizeof esc);
    }
  }
  put(run, static_cast<size_t>(end - run));
  put_char('"');
  comma_ = true;
}

void Writer::f32(float v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  // The shortest round-trip digits, in the form [-]d[.ddd]e±XX.
  char sci[32];
  const char* sci_end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  // The longest layout, "-0.00000" and nine digits or "-1.2345678e-38", fits easily.
  char* q = room(40);
  // Written through q, because separate() would advance pos_ and leave q pointing at the comma's
  // place.
  if (comma_) *q++ = ',';
  comma_ = true;
  if (*p == '-') *q++ = *p++;
  char digits[16];
  int length = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[length++] = *p;
  int exp10 = 0;
  // from_chars refuses a leading '+', so it is skipped; a '-' is left for it to read.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), sci_end, exp10);
  // value = digits x 10^k, and kk is where the decimal point falls within the digits.
  const int k = exp10 - (length - 1);
  // For 12.34 the digits are 1234 and exp10 is 1, so k is -2 and kk is 2: two digits go before the
  // point.
  const int kk = length + k;
  const auto copy = [&](int from, int to) {
    for (int i = from; i < to; ++i) *q++ = digits[i];
  };
  // 1e12 has kk 13 and gets its zeros written out, while 1e13 has kk 14 and takes the exponent
  // form. Zero has k 0 and gives 0.0.
  if (0 <= k && kk <= 13) {
    copy(0, length);
    for (int i = 0; i < k; ++i) *q++ = '0';
    *q++ = '.';
    *q++ = '0';
  } else if (0 < kk && kk <= 13) {
    copy(0, kk);
    *q++ = '.';
    copy(kk, length);
  } else if (-6 < kk && kk <= 0) {
    *q++ = '0';
    *q++ = '.';
    // 0.001234 has kk -2, hence two zeros after the point.
    for (int i = 0; i < -kk; ++i) *q++ = '0';
    copy(0, length);
  } else {
    *q++ = digits[0];
    if (length > 1) {
      *q++ = '.';
      copy(1, length);
    }
    *q++ = 'e';
    q = std::to_chars(q, q + 8, kk - 1).ptr;
  }
  pos_ = static_cast<size_t>(q - out_.data());
}

std::string pretty(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  size_t depth = 0;
  const auto new_line = [&] {
    out += '\n';
    out.append(2 * depth, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copied whole; an escaped quote does not end it.
        size_t end = i + 1;
        while (end < compact.size() && compact[end] != '"') end += compact[end] == '\\' ? 2 : 1;
        // An unterminated string or a final backslash can carry end past the text; this keeps i on
        // the last byte.
        end = std::min(end, compact.size() - 1);
        out.append(compact, i, end - i + 1);
        i = end;
        break;
      }
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        out += c;
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += close;
          ++i;
        } else {
          ++depth;
          new_line();
        }
        break;
      }
      case '}':
      case ']':
        // Lowered before the line break, so the bracket aligns with its opening line; the test
        // stops depth wrapping below zero.
        if (depth > 0) --depth;
        new_line();
        out += c;
        break;
      case ',':
        out += ',';
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace zul_common::json
