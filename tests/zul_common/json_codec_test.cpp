#include "libs/zul_common/src/json/codec.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "libs/zul_common/src/box.h"

// A small protocol of its own, with one alternative of each kind.
namespace demo {

using zul_common::field;
using Bytes = std::vector<uint8_t>;

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("x", &Point::x), field("y", &Point::y));
  }
};

struct Resize {
  static constexpr std::string_view variant_name = "Resize";
  int32_t w = 0;
  uint16_t h = 0;
  std::optional<std::string> label;
  bool operator==(const Resize&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("w", &Resize::w), field("h", &Resize::h),
                           field("label", &Resize::label));
  }
};

enum class Side { Left, Right };
enum class State { On, Off };

}  // namespace demo

template <>
struct zul_common::json::UnitEnum<demo::Side> {
  static constexpr std::array<std::string_view, 2> names{"Left", "Right"};
};
template <>
inline constexpr bool zul_common::json::single_key_form<demo::Side> = true;
template <>
struct zul_common::json::UnitEnum<demo::State> {
  static constexpr std::array<std::string_view, 2> names{"On", "Off"};
};

namespace demo {

using namespace zul_common::json;

using Key = std::variant<Unit<"Tab">, Newtype<"Layout", char32_t>, Newtype<"Raw", uint16_t>>;

}  // namespace demo

template <>
inline constexpr bool zul_common::json::single_key_form<demo::Key> = true;

namespace demo {

using Inner = std::variant<Unit<"Stop">, Newtype<"Speed", float>, Newtype<"Press", Key>,
                           Newtype<"Pick", Side>>;

using Held = std::optional<zul_common::Box<std::pair<Point, std::map<std::string, std::string>>>>;

using Msg = std::variant<Unit<"Close">,                                              // 0
                         Newtype<"Count", std::optional<uint32_t>>,                  // 1
                         Newtype<"Text", std::string>,                               // 2
                         TupleVariant<"Pair", std::string, std::optional<bool>>,     // 3
                         Resize,                                                     // 4
                         Newtype<"Inner", Inner>,                                    // 5
                         Newtype<"At", Point>,                                       // 6
                         Newtype<"Blob", ByteBuffer>,                                // 7
                         Newtype<"Raw", Bytes>,                                      // 8
                         Newtype<"Outcome", OkOrErr<Bytes>>,                         // 9
                         Newtype<"Held", Held>,                                      // 10
                         Newtype<"State", std::tuple<int32_t, State, std::string>>,  // 11
                         Newtype<"Names", std::vector<ByteBuffer>>>;                 // 12

static_assert(Msg(Resize{}).index() == 4);

}  // namespace demo

// Own rules for one record: a tag of its own written first and skipped on read, and a field
// that is never carried.
namespace demo {
struct Marker {
  std::string text;
  ByteBuffer scratch;  // never carried: empty after reading
  bool operator==(const Marker&) const = default;
  static constexpr auto fields() { return std::make_tuple(field("text", &Marker::text)); }
};
}  // namespace demo

template <>
struct zul_common::json::Codec<demo::Marker> {
  static void write(Writer& w, const demo::Marker& m) {
    w.begin_object();
    w.key("t");
    w.string("Marker");
    write_fields(w, m);
    w.end_object();
  }
  static bool read(Value v, Mode mode, demo::Marker& out) { return read_record(v, mode, out); }
};

// A forgiving record: "name" written only when set; every field may be missing; a value of the
// wrong kind gives the field's default, except that a container in place of a scalar fails
// when read straight from the text.
namespace demo {
struct Profile {
  std::string name;
  int32_t level = 0;
  bool operator==(const Profile&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("name", &Profile::name), field("level", &Profile::level));
  }
};
}  // namespace demo

template <>
struct zul_common::json::Codec<demo::Profile> {
  static void write(Writer& w, const demo::Profile& p) {
    w.begin_object();
    write_fields(w, p, [&](std::string_view name) { return name != "name" || !p.name.empty(); });
    w.end_object();
  }
  static bool read(Value v, Mode mode, demo::Profile& out) {
    const auto lenient = [](Value fv, Mode m, auto& member) {
      if (read_value(fv, m, member)) return true;
      if (m == Mode::Direct && (fv.is_array() || fv.is_object())) return false;
      member = {};
      return true;
    };
    if (v.is_array()) return read_field_array(v, mode, out, ArrayLength::AtMost, lenient);
    return read_fields(v, mode, out, MissingFields::KeepDefault, lenient);
  }
};

// Enumerations declared as classes derived from their variant.
namespace demo {
using DerivedBase = std::variant<Unit<"A">, Newtype<"B", std::optional<int32_t>>>;
struct Derived : DerivedBase {
  using Variant = DerivedBase;
  using Variant::Variant;
};
struct DerivedKey : DerivedBase {
  using Variant = DerivedBase;
  using Variant::Variant;
};
}  // namespace demo

template <>
inline constexpr bool zul_common::json::single_key_form<demo::DerivedKey> = true;

namespace zul_common::json {
namespace {

using namespace demo;

struct Golden {
  Msg value;
  std::string text;
};

std::vector<Golden> goldens() {
  return {
      {Unit<"Close">{}, R"({"t":"Close"})"},
      {Newtype<"Count", std::optional<uint32_t>>{7}, R"({"t":"Count","c":7})"},
      {Newtype<"Count", std::optional<uint32_t>>{}, R"({"t":"Count","c":null})"},
      {Newtype<"Text", std::string>{"a\"\n/\xC3\xA9"},
       "{\"t\":\"Text\",\"c\":\"a\\\"\\n/\xC3\xA9\"}"},
      {TupleVariant<"Pair", std::string, std::optional<bool>>{{"x", true}},
       R"({"t":"Pair","c":["x",true]})"},
      {TupleVariant<"Pair", std::string, std::optional<bool>>{{"x", std::nullopt}},
       R"({"t":"Pair","c":["x",null]})"},
      {Resize{-1, 65535, "big"}, R"({"t":"Resize","c":{"w":-1,"h":65535,"label":"big"}})"},
      {Resize{0, 0, std::nullopt}, R"({"t":"Resize","c":{"w":0,"h":0,"label":null}})"},
      {Newtype<"Inner", Inner>{Unit<"Stop">{}}, R"({"t":"Inner","c":{"t":"Stop"}})"},
      {Newtype<"Inner", Inner>{Newtype<"Speed", float>{2.0f}},
       R"({"t":"Inner","c":{"t":"Speed","c":2.0}})"},
      {Newtype<"Inner", Inner>{Newtype<"Press", Key>{Unit<"Tab">{}}},
       R"({"t":"Inner","c":{"t":"Press","c":"Tab"}})"},
      {Newtype<"Inner", Inner>{Newtype<"Press", Key>{Newtype<"Layout", char32_t>{U'\U0001F600'}}},
       "{\"t\":\"Inner\",\"c\":{\"t\":\"Press\",\"c\":{\"Layout\":\"\xF0\x9F\x98\x80\"}}}"},
      {Newtype<"Inner", Inner>{Newtype<"Press", Key>{Newtype<"Layout", char32_t>{U'\n'}}},
       R"({"t":"Inner","c":{"t":"Press","c":{"Layout":"\n"}}})"},
      {Newtype<"Inner", Inner>{Newtype<"Press", Key>{Newtype<"Raw", uint16_t>{36}}},
       R"({"t":"Inner","c":{"t":"Press","c":{"Raw":36}}})"},
      {Newtype<"Inner", Inner>{Newtype<"Pick", Side>{Side::Right}},
       R"({"t":"Inner","c":{"t":"Pick","c":"Right"}})"},
      {Newtype<"At", Point>{{3, -4}}, R"({"t":"At","c":{"x":3,"y":-4}})"},
      {Newtype<"Blob", ByteBuffer>{{0, 97, 255}}, R"({"t":"Blob","c":[0,97,255]})"},
      {Newtype<"Raw", Bytes>{}, R"({"t":"Raw","c":[]})"},
      {Newtype<"Outcome", OkOrErr<Bytes>>{Newtype<"Ok", Bytes>{{1, 2}}},
       R"({"t":"Outcome","c":{"Ok":[1,2]}})"},
      {Newtype<"Outcome", OkOrErr<Bytes>>{Newtype<"Err", std::string>{"x"}},
       R"({"t":"Outcome","c":{"Err":"x"}})"},
      {Newtype<"Held", Held>{}, R"({"t":"Held","c":null})"},
      {Newtype<"Held", Held>{Box<std::pair<Point, std::map<std::string, std::string>>>(
           {Point{1, 2}, {{"b", "2"}, {"a", "1"}}})},
       R"({"t":"Held","c":[{"x":1,"y":2},{"a":"1","b":"2"}]})"},
      {Newtype<"State", std::tuple<int32_t, State, std::string>>{{3, State::Off, "s"}},
       R"({"t":"State","c":[3,{"t":"Off"},"s"]})"},
      {Newtype<"Names", std::vector<ByteBuffer>>{{{1}, {}}}, R"({"t":"Names","c":[[1],[]]})"},
  };
}

// The same message with "c" moved before "t": {"c":payload,"t":"Name"}.
std::string held_back(const std::string& text) {
  const size_t c = text.find(",\"c\":");
  if (c == std::string::npos) return text;
  const std::string tag = text.substr(1, c - 1);
  return "{" + text.substr(c + 1, text.size() - c - 2) + "," + tag + "}";
}

// The same message in the array form: ["Name",payload].
std::string array_form(const std::string& text) {
  const size_t c = text.find(",\"c\":");
  const size_t name_begin = text.find(':') + 1;
  if (c == std::string::npos)
    return "[" + text.substr(name_begin, text.size() - 1 - name_begin) + ",null]";
  return "[" + text.substr(name_begin, c - name_begin) + "," +
         text.substr(c + 5, text.size() - c - 6) + "]";
}

// Whitespace between every two tokens of a compact text.
std::string spaced(const std::string& text) {
  const std::string ws = " \t\r\n";
  std::string out = ws;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '"') {  // a whole string token
      const size_t begin = i++;
      while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      out += text.substr(begin, i + 1 - begin) + ws;
    } else if (ch == '{' || ch == '}' || ch == '[' || ch == ']' || ch == ',' || ch == ':') {
      out += ws + ch + ws;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

TEST(JsonCodecTest, WritesGoldenTextsAndReadsThemBackInEveryForm) {
  for (const Golden& g : goldens()) {
    EXPECT_EQ(encode(g.value), g.text);
    for (const std::string& text :
         {g.text, held_back(g.text), array_form(g.text), spaced(g.text)}) {
      auto r = decode<Msg>(text);
      ASSERT_TRUE(r) << text;
      EXPECT_TRUE(*r == g.value) << text;
    }
  }
}

TEST(JsonCodecTest, AppendsToAnExistingBuffer) {
  std::string out = "head";
  encode_append(out, Msg{Unit<"Close">{}});
  encode_append(out, Msg{Newtype<"Text", std::string>{"x"}});
  EXPECT_EQ(out, R"(head{"t":"Close"}{"t":"Text","c":"x"})");
}

TEST(JsonCodecTest, SkipsUnknownMembersAnywhere) {
  const std::string texts[] = {
      R"({"x":1,"t":"Text","c":"a"})",
      R"({"t":"Text","x":[1,{"t":"Close"}],"c":"a"})",
      R"({"t":"Text","c":"a","x":{"c":2},"T":"Close"})",
      R"({"C":0,"c":"a","t":"Text","":null})",
  };
  for (const std::string& text : texts) {
    auto r = decode<Msg>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(*r == Msg(Newtype<"Text", std::string>{"a"})) << text;
  }
}

// A text and whether it decodes as a Msg.
struct Case {
  const char* text;
  bool ok;
};

void expect_decodes(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(decode<Msg>(c.text).ok(), c.ok) << c.text;
}

TEST(JsonCodecTest, TagRules) {
  expect_decodes({
      {R"({"t":"Close","c":null})", true},
      {R"({"t":{"Close":null}})", true},
      {R"({"t":{"Count":null},"c":2})", true},
      {R"({"t":"close"})", false},
      {R"({"t":"CLOSE"})", false},
      {R"({"t":"Nope"})", false},
      {R"({"t":4})", false},
      {R"({"t":null})", false},
      {R"({"t":{"Close":{}}})", false},  // {} only inside a held-back payload
      {R"({"t":{"Close":null,"Text":null}})", false},
      {R"({"t":{"Close":0}})", false},
      {R"({"t":{}})", false},
      {R"({"c":null})", false},
      {R"({})", false},
      {R"("Close")", false},
      {R"(null)", false},
      {R"({"t":"Close","t":"Close"})", false},
      {R"({"t":"Text","c":"a","c":"a"})", false},
      {R"({"c":"a","c":"a","t":"Text"})", false},
      {R"({"t":"Text","c":"a","t":"Text"})", false},
      {R"({"c":"a","t":"Text","c":"a"})", false},
      {R"({"c":"a","t":"Text","t":"Text"})", false},
      {R"(["Close",null])", true},
      {R"(["Close"])", false},
      {R"(["Close",null,null])", false},
      {R"([])", false},
      {R"([{"Close":null},null])", false},
      {R"(["close",null])", false},
  });
}

TEST(JsonCodecTest, PayloadMayBeLeftOutOnlyForUnitAndOptionalVariants) {
  EXPECT_TRUE(*decode<Msg>(R"({"t":"Close"})") == Msg(Unit<"Close">{}));
  EXPECT_TRUE(*decode<Msg>(R"({"t":"Count"})") == Msg(Newtype<"Count", std::optional<uint32_t>>{}));
  EXPECT_TRUE(*decode<Msg>(R"({"x":1,"t":"Held"})") == Msg(Newtype<"Held", Held>{}));
  for (const char* text : {R"({"t":"Text"})", R"({"t":"Pair"})", R"({"t":"Resize"})",
                           R"({"t":"Inner"})", R"({"t":"Raw"})", R"({"t":"Outcome"})"})
    EXPECT_FALSE(decode<Msg>(text)) << text;
}

TEST(JsonCodecTest, PayloadKinds) {
  expect_decodes({
      // A unit variant's payload is null and nothing else.
      {R"({"t":"Close","c":{}})", false},
      {R"({"t":"Close","c":[]})", false},
      {R"({"c":{},"t":"Close"})", false},
      {R"({"t":"Close","c":0})", false},
      // Tuples need exactly their number of elements.
      {R"({"t":"Pair","c":["x"]})", false},
      {R"({"t":"Pair","c":["x",null,null]})", false},
      {R"({"t":"Pair","c":[1,null]})", false},
      // A struct variant is read only from an object with every field once.
      {R"({"t":"Resize","c":{"h":2,"label":null,"w":1}})", true},
      {R"({"t":"Resize","c":{"w":1,"h":2,"label":"a","extra":[{}]}})", true},
      {R"({"t":"Resize","c":{"w":1,"h":2}})", false},
      {R"({"t":"Resize","c":{"w":1,"h":2,"label":null,"w":1}})", false},
      {R"({"t":"Resize","c":[1,2,null]})", false},
      {R"({"t":"Resize","c":{"w":1,"h":-1,"label":null}})", false},
      {R"({"t":"Resize","c":{"w":1,"h":65536,"label":null}})", false},
      {R"({"t":"Resize","c":{"w":2147483648,"h":0,"label":null}})", false},
      {R"({"t":"Resize","c":{"w":1.0,"h":0,"label":null}})", false},
      // A record of its own may also be an array of its field values.
      {R"({"t":"At","c":[1,2]})", true},
      {R"({"t":"At","c":[1]})", false},
      {R"({"t":"At","c":[1,2,3]})", false},
      {R"({"t":"At","c":{"y":2}})", false},
      {R"({"t":"At","c":null})", false},
      // Byte buffers also come as strings; byte vectors only as arrays of 0 to 255.
      {R"({"t":"Blob","c":"abc"})", true},
      {R"({"t":"Blob","c":[256]})", false},
      {R"({"t":"Raw","c":"abc"})", false},
      {R"({"t":"Raw","c":[300]})", false},
      {R"({"t":"Raw","c":[-1]})", false},
      {R"({"t":"Raw","c":[1.0]})", false},
      {R"({"t":"Names","c":["ab",[1]]})", true},
      // Results take exactly one key, "Ok" or "Err".
      {R"({"t":"Outcome","c":"Ok"})", false},
      {R"({"t":"Outcome","c":{"Ok":[1],"Err":"x"}})", false},
      {R"({"t":"Outcome","c":{}})", false},
      {R"({"t":"Outcome","c":{"Ok":"x"}})", false},
      {R"({"t":"Outcome","c":{"ok":[1]}})", false},
      // Unit enumerations in the tagged form are never bare strings.
      {R"({"t":"State","c":[3,"Off","s"]})", false},
      {R"({"t":"State","c":[3,{"t":"off"},"s"]})", false},
      {R"({"t":"State","c":[3,["Off",null],"s"]})", true},
      {R"({"t":"State","c":[3,{"t":"Off"}]})", false},
      // The pair behind a box.
      {R"({"t":"Held","c":[{"x":1,"y":2}]})", false},
      {R"({"t":"Held","c":[[1,2],{"a":"1","a":"2"}]})", true},
      {R"({"t":"Held","c":[[1,2],{"a":1}]})", false},
  });

  auto blob = decode<Msg>(R"({"t":"Blob","c":"abc"})");
  EXPECT_TRUE(*blob == Msg(Newtype<"Blob", ByteBuffer>{{0x61, 0x62, 0x63}}));
  auto held = decode<Msg>(R"({"t":"Held","c":[[1,2],{"a":"1","a":"2"}]})");
  const auto& pair = **std::get<10>(*held).value;
  EXPECT_EQ(pair.second, (std::map<std::string, std::string>{{"a", "2"}}));
}

TEST(JsonCodecTest, SingleKeyForm) {
  const auto key = [](const char* text) {
    return decode<Msg>(std::string(R"({"t":"Inner","c":{"t":"Press","c":)") + text + "}}");
  };
  const auto key_held_back = [](const char* text) {
    return decode<Msg>(std::string(R"({"c":{"c":)") + text + R"(,"t":"Press"},"t":"Inner"})");
  };
  EXPECT_TRUE(key(R"("Tab")"));
  EXPECT_TRUE(key(R"({"Tab":null})"));
  EXPECT_TRUE(key(R"({"Layout":"a"})"));
  EXPECT_TRUE(key(R"({"Layout":"\u00e9"})"));
  EXPECT_TRUE(key(R"({"Raw":0})"));
  EXPECT_TRUE(key(R"({"Raw":65535})"));
  for (const char* bad :
       {R"("tab")", R"("Layout")", R"("Raw")", R"({"Tab":null,"Raw":1})", "{}", "10", "null",
        "[\"Tab\",null]", R"({"Layout":"ab"})", R"({"Layout":""})", R"({"Layout":null})",
        R"({"Raw":65536})", R"({"Raw":-1})", R"({"Raw":1.0})", R"({"Raw":"1"})", R"({"Tab":0})"}) {
    EXPECT_FALSE(key(bad)) << bad;
    EXPECT_FALSE(key_held_back(bad)) << bad;
  }
  // {} in place of null for a unit variant only counts inside a held-back payload.
  EXPECT_FALSE(key(R"({"Tab":{}})"));
  ASSERT_TRUE(key_held_back(R"({"Tab":{}})"));
  EXPECT_TRUE(*key_held_back(R"({"Tab":{}})") == *key(R"("Tab")"));
  // Held back by the inner enumeration alone.
  EXPECT_TRUE(decode<Msg>(R"({"t":"Inner","c":{"c":{"Tab":{}},"t":"Press"}})"));
  EXPECT_FALSE(decode<Msg>(R"({"c":{"t":"Press","c":{"Tab":0}},"t":"Inner"})"));
  // The same for a tag object inside a held-back payload.
  EXPECT_TRUE(decode<Msg>(R"({"c":{"t":{"Stop":{}}},"t":"Inner"})"));
  EXPECT_FALSE(decode<Msg>(R"({"t":"Inner","c":{"t":{"Stop":{}}}})"));
  // An enum class in the single-key form.
  EXPECT_TRUE(decode<Msg>(R"({"t":"Inner","c":{"t":"Pick","c":{"Left":null}}})"));
  EXPECT_FALSE(decode<Msg>(R"({"t":"Inner","c":{"t":"Pick","c":"left"}})"));
  EXPECT_TRUE(decode<Msg>(R"({"c":{"t":"Pick","c":{"Left":{}}},"t":"Inner"})"));
}

TEST(JsonCodecTest, FloatPayloads) {
  auto one = decode<Msg>(R"({"t":"Inner","c":{"t":"Speed","c":1}})");
  ASSERT_TRUE(one);
  EXPECT_TRUE(*one == Msg(Newtype<"Inner", Inner>{Newtype<"Speed", float>{1.0f}}));
  // Written, but not read back.
  const std::string nan = encode(Msg(Newtype<"Inner", Inner>{Newtype<"Speed", float>{NAN}}));
  EXPECT_EQ(nan, R"({"t":"Inner","c":{"t":"Speed","c":null}})");
  EXPECT_FALSE(decode<Msg>(nan));
}

TEST(JsonCodecTest, OwnCodecWritesItsTagAndSkipsItOnRead) {
  const Marker m{"hi", {1, 2}};
  EXPECT_EQ(encode(m), R"({"t":"Marker","text":"hi"})");
  for (const char* text : {R"({"t":"Marker","text":"hi"})", R"({"text":"hi"})",
                           R"({"t":"Other","text":"hi"})", R"(["hi"])"}) {
    auto r = decode<Marker>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, (Marker{"hi", {}})) << text;
  }
  EXPECT_FALSE(decode<Marker>(R"({"t":"Marker"})"));
  EXPECT_FALSE(decode<Marker>(R"(["Marker","hi"])"));
}

TEST(JsonCodecTest, OwnCodecCanBeLenientByMode) {
  using ProfileMsg = std::variant<Newtype<"P", Profile>>;
  const auto profile = [](const std::string& text) -> std::optional<Profile> {
    auto r = decode<ProfileMsg>(text);
    if (!r) return std::nullopt;
    return std::get<0>(*r).value;
  };
  EXPECT_EQ(encode(Profile{"", 3}), R"({"level":3})");
  EXPECT_EQ(encode(Profile{"n", 3}), R"({"name":"n","level":3})");
  EXPECT_EQ(profile(R"({"t":"P","c":{}})"), (Profile{}));
  EXPECT_EQ(profile(R"({"t":"P","c":["n"]})"), (Profile{"n", 0}));
  EXPECT_EQ(profile(R"({"t":"P","c":{"name":5,"level":"x"}})"), (Profile{}));
  EXPECT_EQ(profile(R"({"t":"P","c":{"level":4294967296,"name":"n"}})"), (Profile{"n", 0}));
  EXPECT_EQ(profile(R"({"t":"P","c":["n",2,3]})"), std::nullopt);
  EXPECT_EQ(profile(R"({"t":"P","c":{"name":"a","name":"a"}})"), std::nullopt);
  // A container in place of a scalar: defaulted only inside a held-back payload.
  EXPECT_EQ(profile(R"({"t":"P","c":{"level":[1],"name":"n"}})"), std::nullopt);
  EXPECT_EQ(profile(R"({"c":{"level":[1],"name":"n"},"t":"P"})"), (Profile{"n", 0}));
}

TEST(JsonCodecTest, StandaloneValues) {
  EXPECT_EQ(encode(std::map<std::string, bool>({{"b", false}, {"a", true}})),
            R"({"a":true,"b":false})");
  using Flags = std::map<std::string, bool>;
  EXPECT_EQ(*decode<Flags>(R"({"a":true,"a":false})"), (Flags{{"a", false}}));
  EXPECT_EQ(encode(std::pair<Bytes, Bytes>{{1}, {2, 3}}), "[[1],[2,3]]");
  EXPECT_EQ(encode(std::optional<int64_t>{}), "null");
  EXPECT_EQ(encode(U'\x01'), R"("\u0001")");
  EXPECT_EQ(encode(static_cast<char32_t>(0xD800)), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(*decode<char32_t>(R"("\ud83d\ude00")"), U'\U0001F600');
  EXPECT_FALSE(decode<char32_t>(R"("ab")"));
  EXPECT_FALSE(decode<char32_t>(R"("")"));
  EXPECT_EQ(encode(State::On), R"({"t":"On"})");
  EXPECT_EQ(encode(Side::Left), R"("Left")");
  EXPECT_FALSE(decode<std::vector<int32_t>>("[1,]"));
  EXPECT_FALSE(decode<bool>("1"));
}

// Random damage to valid messages must only ever give an error or a value.
TEST(JsonCodecTest, DamagedInputNeverCrashes) {
  std::vector<std::string> seeds;
  for (const Golden& g : goldens()) {
    seeds.push_back(g.text);
    seeds.push_back(held_back(g.text));
  }
  std::mt19937 rng(12345);
  const std::string alphabet = "{}[]\",:\\tcu0123456789.eE-+nulltruefalse \x80\xC3\xED\xF0";
  int decoded = 0;
  for (int round = 0; round < 50000; ++round) {
    std::string text = seeds[round % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      const char ch = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text[at] = ch;
          break;
        case 1:
          text.erase(at, 1 + rng() % 3);
          break;
        default:
          text.insert(at, 1, ch);
      }
    }
    decoded += decode<Msg>(text).ok();
  }
  EXPECT_GT(decoded, 0);
}

TEST(JsonCodecTest, DerivedEnumerationsReadAndWriteLikeTheirVariant) {
  EXPECT_EQ(encode(Derived(Newtype<"B", std::optional<int32_t>>{2})), R"({"t":"B","c":2})");
  EXPECT_EQ(encode(Derived(Unit<"A">{})), R"({"t":"A"})");
  EXPECT_TRUE(*decode<Derived>(R"({"c":2,"t":"B"})") ==
              Derived(Newtype<"B", std::optional<int32_t>>{2}));
  EXPECT_TRUE(*decode<Derived>(R"({"t":"B"})") == Derived(Newtype<"B", std::optional<int32_t>>{}));
  EXPECT_FALSE(decode<Derived>(R"("A")"));
  // The single-key form is chosen for the derived type itself.
  EXPECT_EQ(encode(DerivedKey(Unit<"A">{})), R"("A")");
  EXPECT_EQ(encode(DerivedKey(Newtype<"B", std::optional<int32_t>>{3})), R"({"B":3})");
  EXPECT_TRUE(*decode<DerivedKey>(R"("A")") == DerivedKey(Unit<"A">{}));
  EXPECT_FALSE(decode<DerivedKey>(R"({"t":"A"})"));
}

TEST(JsonCodecTest, BoxCopiesAndComparesItsValue) {
  Box<Point> a(Point{1, 2});
  Box<Point> b = a;
  EXPECT_TRUE(a == b);
  b->x = 5;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a->x, 1);
}

}  // namespace
}  // namespace zul_common::json
