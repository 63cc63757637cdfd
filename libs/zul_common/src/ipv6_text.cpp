/*
 * Tests text in two stages: a loose scan of hex groups runs first, and the system parser is asked
 * only about what the scan turns down. A leading bracket selects the endpoint route, where the
 * part inside the brackets goes through the same two stages and the port must be all digits. The
 * address and port values are not kept.
 */
#include "libs/zul_common/src/ipv6_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <string>

#include "libs/zul_common/src/text.h"

namespace zul_common {

namespace {

// The zero of every block of ten decimal digits in Unicode 15 (general category Nd); each
// block holds the digits zero to nine in order.
constexpr std::array<char32_t, 68> kDigitZeros = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

bool is_decimal_digit(char32_t cp) {
  // The table is ascending, so only the last zero not above cp can match: 0x665 is 5 past 0x660
  // and passes, 0x66A is 10 past and fails.
  auto after = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), cp);
  return after != kDigitZeros.begin() && cp - *(after - 1) < 10;
}

// One or more Unicode decimal digits and nothing else.
bool all_decimal_digits(std::string_view text) {
  if (text.empty()) return false;
  while (!text.empty()) {
    const size_t len = text::utf8_sequence_length(text);
    // Stopping on length 0 also keeps the loop finite, since removing nothing would repeat
    // forever.
    if (len == 0 || !is_decimal_digit(text::decode_utf8(text.substr(0, len)))) return false;
    text.remove_prefix(len);
  }
  return true;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Groups of 1 to 4 hexadecimal digits joined by one or two colons, at least two groups.
bool is_hex_groups(std::string_view text) {
  size_t i = 0;
  size_t groups = 0;
  for (;;) {
    const size_t start = i;
    while (i < text.size() && is_hex(text[i])) ++i;
    const size_t digits = i - start;
    // An empty group fails, which leaves "::1" and "1::" to the system parser.
    if (digits == 0 || digits > 4) return false;
    ++groups;
    if (i == text.size()) return groups >= 2;
    const size_t colons_start = i;
    while (i < text.size() && text[i] == ':') ++i;
    const size_t colons = i - colons_start;
    if (colons == 0 || colons > 2) return false;
  }
}

bool parses_as_ipv6(std::string_view text) {
  // c_str() would end at an embedded NUL, so the parser would see only the text before it.
  if (text.find('\0') != std::string_view::npos) return false;
  in6_addr addr{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &addr) == 1;
}

bool is_ipv6_address(std::string_view text) {
  return is_hex_groups(text) || parses_as_ipv6(text);
}

}  // namespace

bool is_ipv6_str(std::string_view text) {
  if (text.empty() || text.front() != '[') return is_ipv6_address(text);
  const size_t close = text.find(']');
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
    return false;
  }
  // The check above ensures close + 2 is at most the size; "[::1]:" gives an empty port, which
  // fails. The port's range is not checked.
  return is_ipv6_address(text.substr(1, close - 1)) && all_decimal_digits(text.substr(close + 2));
}

}  // namespace zul_common
