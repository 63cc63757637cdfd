#include "libs/zul_common/src/json/reader.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/zul_common/src/json/codec.h"

namespace zul_common::json {
namespace {

std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonReaderTest, AcceptsStrictJson) {
  const std::string accepted[] = {
      "{}",
      "[]",
      "null",
      "true",
      "false",
      "0",
      "-0",
      "12",
      "-12.5e-3",
      "1E+5",
      "1e5",
      R"("")",
      R"({"a":[1,{"b":null}],"c":"d"})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] }\n\n ",
      R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"",
      nested(kMaxDepth),
      "[" + nested(kMaxDepth - 2) + ",{\"a\":" + nested(kMaxDepth - 2) + "}]",
  };
  for (const std::string& text : accepted) EXPECT_TRUE(parse(text)) << text;
}

TEST(JsonReaderTest, RejectsEverythingElse) {
  const std::string rejected[] = {
      "",
      " ",
      "\xEF\xBB\xBF{}",  // byte-order mark
      "{} x",
      "{}{}",
      "{}\f",
      "\v{}",
      std::string("{}\0", 3),
      "[1,]",
      "[,1]",
      "[1 2]",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a"})",
      "{1:2}",
      "{'a':1}",
      "[01]",
      "[-01]",
      "1.",
      ".5",
      "+1",
      "1e",
      "1e+",
      "-",
      "--1",
      "0x10",
      "tru",
      "nul",
      "True",
      "NaN",
      "Infinity",
      "[",
      "{",
      "\"abc",
      R"("\ud800")",        // lone high surrogate
      R"("\udc00")",        // lone low surrogate
      R"("\ud800\u0041")",  // high surrogate without its low half
      R"("\ud800\ud800")",
      R"("\u12")",
      R"("\x41")",
      R"("\U0041")",
      "\"a\tb\"",  // raw control characters
      "\"a\x01\"",
      "\"a\nb\"",
      "\"\xC0\x80\"",          // overlong
      "\"\xED\xA0\x80\"",      // encoded surrogate
      "\"\xF4\x90\x80\x80\"",  // past U+10FFFF
      "\"\xE2\x82\"",          // truncated
      "\"\x80\"",
      "\"\xFF\"",
      "\xC3\xA9",  // non-ASCII outside a string
      nested(kMaxDepth + 1),
      std::string(100000, '['),
  };
  for (const std::string& text : rejected) EXPECT_FALSE(parse(text)) << text;
}

TEST(JsonReaderTest, KeepsMemberOrderDuplicatesAndLexemes) {
  auto doc = parse(R"({"b":1.50,"a":"x\ny","b":[true,null],"":-0})");
  ASSERT_TRUE(doc);
  Value root = doc->root();
  ASSERT_TRUE(root.is_object());
  ASSERT_EQ(root.size(), 4u);
  std::vector<std::string_view> keys;
  std::vector<Value> values;
  for (Value m : root.children()) {
    keys.push_back(m.key());
    values.push_back(m);
  }
  EXPECT_EQ(keys, (std::vector<std::string_view>{"b", "a", "b", ""}));
  EXPECT_EQ(values[0].number_lexeme(), "1.50");
  EXPECT_EQ(values[1].as_string(), "x\ny");
  ASSERT_TRUE(values[2].is_array());
  EXPECT_EQ(values[2].size(), 2u);
  EXPECT_TRUE((*values[2].children().begin()).as_bool());
  EXPECT_EQ(values[3].number_lexeme(), "-0");
}

TEST(JsonReaderTest, ResolvesEscapesToUtf8) {
  auto doc = parse(R"("\u0000\u007f\u00e9\u20ac\ud83d\ude00\/")");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().as_string(),
            std::string("\0\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80/", 12));
}

template <class I>
struct IntCase {
  const char* text;
  bool ok;
  I value;
};

template <class I>
void expect_integers(const std::vector<IntCase<I>>& cases) {
  for (const auto& c : cases) {
    auto r = decode<I>(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
}

TEST(JsonReaderTest, IntegersMustBeWholeAndFitTheirWidth) {
  expect_integers<int32_t>({{"0", true, 0},
                            {"-0", true, 0},
                            {"2147483647", true, INT32_MAX},
                            {"-2147483648", true, INT32_MIN},
                            {"2147483648", false, 0},
                            {"-2147483649", false, 0},
                            {"1.0", false, 0},
                            {"1e0", false, 0},
                            {"\"1\"", false, 0},
                            {"true", false, 0},
                            {"null", false, 0}});
  expect_integers<int64_t>({{"9223372036854775807", true, INT64_MAX},
                            {"-9223372036854775808", true, INT64_MIN},
                            {"9223372036854775808", false, 0},
                            {"-9223372036854775809", false, 0}});
  expect_integers<uint16_t>({{"65535", true, 65535}, {"65536", false, 0}, {"-1", false, 0}});
  expect_integers<uint32_t>(
      {{"4294967295", true, UINT32_MAX}, {"4294967296", false, 0}, {"-1", false, 0}});
  expect_integers<uint64_t>({{"18446744073709551615", true, UINT64_MAX},
                             {"18446744073709551616", false, 0},
                             {"99999999999999999999999", false, 0},
                             {"-0", true, 0},
                             {"-1", false, 0}});
  expect_integers<uint8_t>({{"255", true, 255}, {"256", false, 0}, {"-1", false, 0}});
}

TEST(JsonReaderTest, FloatsTakeTheNearestValueOfTheLexeme) {
  const struct {
    const char* text;
    float value;
  } cases[] = {
      {"1", 1.0f},
      {"-1", -1.0f},
      {"-0", -0.0f},
      {"0.1", 0.1f},
      {"16777217", 16777216.0f},
      {"3.4028235e38", FLT_MAX},
      {"18446744073709551616", 18446744073709551616.0f},
      {"123456789012345678901234567890", 123456789012345678901234567890.0f},
      {"1e-45", 1e-45f},
      // Just above the midpoint between 1 and the next float: a detour through double would
      // round to the midpoint and then down to 1.
      {"1.0000000596046447753906251", std::nextafter(1.0f, 2.0f)},
      {"1e39", HUGE_VALF},
      {"-1e400", -HUGE_VALF},
      {"1e-50", 0.0f},
  };
  for (const auto& c : cases) {
    auto r = decode<float>(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.value) << c.text;
    EXPECT_EQ(std::signbit(*r), std::signbit(c.value)) << c.text;
  }
  EXPECT_FALSE(decode<float>("null"));
  EXPECT_FALSE(decode<float>("\"1\""));
}

}  // namespace
}  // namespace zul_common::json
