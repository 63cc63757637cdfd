#include "libs/zul_common/src/json/writer.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zul_common::json {
namespace {

std::string written(void (*write)(Writer&)) {
  std::string out;
  Writer w(out);
  write(w);
  return out;
}

std::string string_form(std::string_view s) {
  std::string out;
  Writer(out).string(s);
  return out;
}

std::string f32_form(float f) {
  std::string out;
  Writer(out).f32(f);
  return out;
}

TEST(JsonWriterTest, EscapesOnlyWhatMustBeEscaped) {
  EXPECT_EQ(string_form("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(string_form("\b\f\n\r\t"), R"("\b\f\n\r\t")");
  EXPECT_EQ(string_form(std::string("\0\x01\x1f\x0b", 4)), R"("\u0000\u0001\u001f\u000b")");
  EXPECT_EQ(string_form("/\x7F\xC3\xA9\xF0\x9F\x98\x80"), "\"/\x7F\xC3\xA9\xF0\x9F\x98\x80\"");
  EXPECT_EQ(string_form(""), R"("")");
  // Every byte below 0x20 without a short escape takes the \u00xx form with lower-case hex.
  for (int c = 0; c < 0x20; ++c) {
    if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') continue;
    char expected[16];
    snprintf(expected, sizeof expected, "\"\\u%04x\"", c);
    EXPECT_EQ(string_form(std::string(1, static_cast<char>(c))), expected);
  }
}

TEST(JsonWriterTest, IsCompactWithSeparatorsInPlace) {
  EXPECT_EQ(written([](Writer& w) {
              w.begin_object();
              w.key("a");
              w.begin_array();
              w.integer(1);
              w.begin_object();
              w.end_object();
              w.begin_array();
              w.end_array();
              w.null();
              w.end_array();
              w.key("b");
              w.boolean(false);
              w.key("c");
              w.string("x");
              w.end_object();
            }),
            R"({"a":[1,{},[],null],"b":false,"c":"x"})");
}

TEST(JsonWriterTest, IntegersArePlainDecimal) {
  EXPECT_EQ(written([](Writer& w) {
              w.begin_array();
              w.integer(INT64_MIN);
              w.integer(UINT64_MAX);
              w.integer(int32_t{0});
              w.integer(uint8_t{255});
              w.integer(int16_t{-7});
              w.end_array();
            }),
            "[-9223372036854775808,18446744073709551615,0,255,-7]");
}

TEST(JsonWriterTest, FloatsUseShortestDigitsInFixedLayout) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {1.0f, "1.0"},
      {1.5f, "1.5"},
      {0.1f, "0.1"},
      {-2.25f, "-2.25"},
      {12.34f, "12.34"},
      {0.001234f, "0.001234"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {12340000000.0f, "12340000000.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e38"},
      {1e30f, "1e30"},
      {1e-45f, "1e-45"},
      {FLT_MIN, "1.1754944e-38"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {NAN, "null"},
      {HUGE_VALF, "null"},
      {-HUGE_VALF, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_form(c.value), c.text) << c.text;
}

TEST(JsonWriterTest, PrettyLaysOutEveryMemberAndElementOnItsOwnLine) {
  struct Case {
    const char* compact;
    const char* pretty;
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"5", "5"},
      {R"("a")", R"("a")"},
      {R"({"a":1})", "{\n  \"a\": 1\n}"},
      {R"([1,-2,3.5])", "[\n  1,\n  -2,\n  3.5\n]"},
      {R"({"a":[],"b":{},"c":[{"d":null,"e":[true]}]})",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    {\n      \"d\": null,\n      \"e\": [\n"
       "        true\n      ]\n    }\n  ]\n}"},
      // Brackets, braces, commas and colons inside strings, escaped quotes and backslashes
      // are text, not structure.
      {R"({"k,:{[":"v]}\"\\","x":"\\"})", "{\n  \"k,:{[\": \"v]}\\\"\\\\\",\n  \"x\": \"\\\\\"\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(pretty(c.compact), c.pretty) << c.compact;
}

TEST(JsonWriterTest, PrettyKeepsTheScalarsAsTheWriterWroteThem) {
  std::string compact;
  {
    Writer w(compact);
    w.begin_array();
    w.string(std::string("q\"\\\n\x01\x7F\xC3\xA9", 8));
    w.integer(std::numeric_limits<uint64_t>::max());
    w.integer(std::numeric_limits<int32_t>::min());
    w.f32(1e30f);
    w.end_array();
  }
  EXPECT_EQ(pretty(compact),
            "[\n  \"q\\\"\\\\\\n\\u0001\x7F\xC3\xA9\",\n  18446744073709551615,\n  -2147483648,\n"
            "  1e30\n]");
}

}  // namespace
}  // namespace zul_common::json
