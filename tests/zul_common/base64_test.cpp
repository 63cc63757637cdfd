// Strict decoding of Base64: a byte outside the alphabet fails the whole text, wherever it is.
#include "libs/zul_common/src/base64.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace {

using zul_common::base64::decode;

TEST(Base64Test, AByteOutsideTheAlphabetFailsTheDecode) {
  struct Case {
    std::string_view valid;
    size_t at;  // where `byte` replaces a character of `valid`
    unsigned char byte;
  };
  // "ABCDEF", and "AB" where the byte stands in place of the padding.
  constexpr Case cases[] = {
      {"QUJDREVG", 0, 0x80}, {"QUJDREVG", 2, 0x80}, {"QUJDREVG", 4, 0x80},
      {"QUJDREVG", 7, 0x80}, {"QUI=", 3, 0x80},     {"QUJDREVG", 3, 0xFF},
      {"QUI=", 3, 0xFF},     {"QUJDREVG", 3, 0x7F}, {"QUI=", 3, 0x7F},
  };
  for (const Case& c : cases) {
    std::string text(c.valid);
    text[c.at] = static_cast<char>(c.byte);
    SCOPED_TRACE(testing::Message()
                 << c.valid << " with byte " << static_cast<int>(c.byte) << " at " << c.at);
    EXPECT_TRUE(decode(c.valid).has_value());
    EXPECT_EQ(decode(text), std::nullopt);
  }
}

}  // namespace
