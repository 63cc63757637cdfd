/*
 * Pins down how keys and mouse buttons are numbered and how they are spelled in JSON. The two name
 * tables are the reference: a name's position is the number its value must have, and each name is
 * decoded and encoded again to check both directions. The payload forms are compared with exact
 * texts. The last test runs tables of accepted and refused texts through read() in both modes, so
 * a change in strictness shows up as a failing row that names its text.
 */
#include "libs/quillo/src/keys.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "libs/zul_common/src/json/codec.h"
#include "libs/zul_common/src/json/reader.h"

namespace quillo {
namespace {

using zul_common::json::Mode;
using zul_common::json::Newtype;
using zul_common::json::Unit;

// The named keys in the order that gives them their numbers.
constexpr std::array<std::string_view, 80> kKeyNames = {
    "Alt",        "Backspace",    "CapsLock", "Command", "Control",  "Delete",  "DownArrow",
    "End",        "Escape",       "F1",       "F10",     "F11",      "F12",     "F2",
    "F3",         "F4",           "F5",       "F6",      "F7",       "F8",      "F9",
    "Home",       "LeftArrow",    "Meta",     "Option",  "PageDown", "PageUp",  "Return",
    "RightArrow", "Shift",        "Space",    "Super",   "Tab",      "UpArrow", "Windows",
    "Numpad0",    "Numpad1",      "Numpad2",  "Numpad3", "Numpad4",  "Numpad5", "Numpad6",
    "Numpad7",    "Numpad8",      "Numpad9",  "Cancel",  "Clear",    "Pause",   "Kana",
    "Hangul",     "Junja",        "Final",    "Hanja",   "Kanji",    "Convert", "Select",
    "Print",      "Execute",      "Snapshot", "Insert",  "Help",     "Sleep",   "Separator",
    "VolumeUp",   "VolumeDown",   "Mute",     "Scroll",  "NumLock",  "RWin",    "Apps",
    "Multiply",   "Add",          "Subtract", "Decimal", "Divide",   "Equals",  "NumpadEnter",
    "RightShift", "RightControl", "RightAlt"};

// The position is the enumerator's value: Left is 0, Right is 2 and ScrollRight is 8. Reordering
// the names breaks the number check even though the spellings still match.
constexpr std::array<std::string_view, 9> kButtonNames = {
    "Left",     "Middle",     "Right",      "Back",       "Forward",
    "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"};

// Adds the quotes without escaping anything, which is enough for the plain letters and digits of
// the two tables.
std::string quoted(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

// Reads `text` as T in the given mode; nullopt when it does not fit.
template <class T>
std::optional<T> read(std::string_view text, Mode mode) {
  // The document stays in a local until the value has been read, because root() refers to what was
  // parsed. Text that is not JSON and JSON of the wrong shape both end as nullopt, so a refused
  // row does not tell which of the two happened.
  auto doc = zul_common::json::parse(text);
  if (!doc) return std::nullopt;
  T out{};
  if (!zul_common::json::read_value(doc->root(), mode, out)) return std::nullopt;
  return out;
}

// Walks the table by position, so "F10" must decode to index 10, directly after "F1" at 9: the
// order is that of the text, not of the key numbers. A failed decode ends the test before the
// empty result is dereferenced.
TEST(KeysTest, NamedKeysHaveTheirNumbersAndNames) {
  for (size_t i = 0; i < kKeyNames.size(); ++i) {
    auto key = zul_common::json::decode<Key>(quoted(kKeyNames[i]));
    ASSERT_TRUE(key) << kKeyNames[i];
    EXPECT_EQ(key->index(), i) << kKeyNames[i];
    EXPECT_EQ(zul_common::json::encode(*key), quoted(kKeyNames[i]));
  }
  // The two alternatives with a payload follow the 80 names, which take 0 to 79. A named key added
  // to the type shifts both numbers.
  EXPECT_EQ(Key(Newtype<"Layout", char32_t>{U'a'}).index(), 80u);
  EXPECT_EQ(Key(Newtype<"Raw", uint16_t>{1}).index(), 81u);
}

TEST(KeysTest, MouseButtonsHaveTheirNumbersAndNames) {
  for (size_t i = 0; i < kButtonNames.size(); ++i) {
    auto button = zul_common::json::decode<MouseButton>(quoted(kButtonNames[i]));
    ASSERT_TRUE(button) << kButtonNames[i];
    EXPECT_EQ(static_cast<size_t>(*button), i);
    EXPECT_EQ(zul_common::json::encode(*button), quoted(kButtonNames[i]));
  }
}

// Checks the written form byte for byte: a key without a payload is a bare string, one with a
// payload an object whose single member is named after it.
TEST(KeysTest, KeysWithAPayloadAreObjectsOfOneKey) {
  EXPECT_EQ(zul_common::json::encode(Key(Unit<"Tab">{})), R"("Tab")");
  EXPECT_EQ(zul_common::json::encode(Key(Newtype<"Layout", char32_t>{U'a'})), R"({"Layout":"a"})");
  EXPECT_EQ(zul_common::json::encode(Key(Newtype<"Raw", uint16_t>{113})), R"({"Raw":113})");
  EXPECT_EQ(zul_common::json::encode(Key(Newtype<"Layout", char32_t>{U'\n'})),
            R"({"Layout":"\n"})");
  // A character beyond 16 bits is written as its four UTF-8 bytes, not as an escape. Reading must
  // accept both spellings: the pair d83d, de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, the
  // same character.
  const Key emoji(Newtype<"Layout", char32_t>{U'\U0001F600'});
  EXPECT_EQ(zul_common::json::encode(emoji), "{\"Layout\":\"\xF0\x9F\x98\x80\"}");
  EXPECT_TRUE(*zul_common::json::decode<Key>("{\"Layout\":\"\xF0\x9F\x98\x80\"}") == emoji);
  EXPECT_TRUE(*zul_common::json::decode<Key>(R"({"Layout":"\ud83d\ude00"})") == emoji);
  EXPECT_TRUE(*zul_common::json::decode<Key>(R"({"Layout":"\n"})") ==
              Key(Newtype<"Layout", char32_t>{U'\n'}));
}

// A text and whether it reads as a key (or button) straight from the text and from a
// held-back payload.
struct Case {
  std::string_view text;
  bool direct;
  bool held_back;
};

// Uses EXPECT rather than ASSERT so that one wrong row does not hide the rows after it; the text
// is printed because the line number is the same for each row.
template <class T>
void expect_reads(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(read<T>(c.text, Mode::Direct).has_value(), c.direct) << c.text;
    EXPECT_EQ(read<T>(c.text, Mode::HeldBack).has_value(), c.held_back) << c.text;
  }
}

// A name without a payload reads as a bare string or as an object with that one member set to
// null. The modes differ only for an empty object as the value, which is accepted when held back.
// Layout takes a string of exactly one character, and Raw an integer token from 0 to 65535, so
// 65536, -1 and 1.0 are refused.
TEST(KeysTest, ReadingRules) {
  expect_reads<Key>({
      {R"("F10")", true, true},
      {R"("f10")", false, false},
      {R"("F13")", false, false},
      {R"({"Alt":null})", true, true},
      {R"({"Alt":{}})", false, true},
      {R"({"Alt":[]})", false, false},
      {R"({"Alt":0})", false, false},
      {R"({"Alt":null,"Tab":null})", false, false},
      {R"({})", false, false},
      {"10", false, false},
      {"null", false, false},
      {"true", false, false},
      {R"(["Alt"])", false, false},
      {R"({"Layout":"a"})", true, true},
      {R"({"Layout":"ab"})", false, false},
      {R"({"Layout":null})", false, false},
      {R"({"Layout":""})", false, false},
      {R"({"Layout":97})", false, false},
      {R"("Layout")", false, false},
      {R"({"Raw":0})", true, true},
      {R"({"Raw":65535})", true, true},
      {R"({"Raw":65536})", false, false},
      {R"({"Raw":-1})", false, false},
      {R"({"Raw":1.0})", false, false},
      {R"({"Raw":"1"})", false, false},
      {R"("Raw")", false, false},
      {R"({"raw":1})", false, false},
  });
  // The table only proves that a text is accepted; these two lines prove that it becomes the right
  // key and that the largest Raw value arrives whole.
  EXPECT_EQ(read<Key>(R"("F10")", Mode::Direct)->index(), 10u);
  EXPECT_TRUE(*read<Key>(R"({"Raw":65535})", Mode::Direct) == Key(Newtype<"Raw", uint16_t>{65535}));

  // Buttons follow the same rules as keys without a payload. The number 2 is refused although it
  // is the value of Right, so buttons travel by name only.
  expect_reads<MouseButton>({
      {R"("ScrollUp")", true, true},
      {R"("scrollup")", false, false},
      {R"({"Left":null})", true, true},
      {R"({"Left":{}})", false, true},
      {R"({"Left":null,"Right":null})", false, false},
      {R"({"t":"Left"})", false, false},
      {"2", false, false},
  });
  EXPECT_EQ(*read<MouseButton>(R"({"Left":{}})", Mode::HeldBack), MouseButton::Left);
}

}  // namespace
}  // namespace quillo
