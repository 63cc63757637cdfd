/*
 * Tests how key names, raw codes and characters become macOS key codes, and how finished events
 * are marked and posted. A character first goes through a map built from the current keyboard
 * layout and then through a fixed US table, with 0xFFFF for no key; digits and a few symbols skip
 * the layout. The map is built once per input source id. The tests shape the simulated events and
 * layouts and watch the translation count and the log to see where an answer came from.
 */
#include "libs/quillo/src/macos/macos_impl.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/desktop_platform/src/simulated/desktop.h"
#include "tests/support/log_capture.h"

namespace quillo {
namespace {

namespace dp = desktop_platform;
using dp::simulated::SimLayout;
using zul_common::json::Newtype;
using zul_common::json::Unit;
using zul_common::log::Level;

template <zul_common::json::VariantName Name>
Key named() {
  return Key(Unit<Name>{});
}
Key raw(uint16_t code) {
  return Key(Newtype<"Raw", uint16_t>{code});
}
Key layout(char32_t ch) {
  return Key(Newtype<"Layout", char32_t>{ch});
}

class QuilloTest : public ::testing::Test {
 protected:
  Quillo make() { return Quillo(sim_.events, sim_.layouts); }

  // Installs `l` as the current keyboard source under `id`.
  void use_layout(std::shared_ptr<SimLayout> l, std::string id = "com.example.keylayout.Test") {
    sim_.layouts->set_source(dp::InputSourceKind::CurrentKeyboard,
                             dp::simulated::source_of(std::move(l), std::move(id)));
  }

  // A layout that types lower-case a to e on their US keys.
  static std::shared_ptr<SimLayout> letters() {
    auto l = std::make_shared<SimLayout>();
    // The US table gives the same codes for these letters, so a correct code alone does not prove
    // that the layout was used; tests that need to know look at the translation count or use other
    // codes.
    l->keys = {{0, u"a"}, {11, u"b"}, {8, u"c"}, {2, u"d"}, {14, u"e"}};
    return l;
  }

  dp::simulated::SimulatedDesktop sim_;
  test_support::LogCapture logs_;
};

struct KeyCodeCase {
  const char* name;
  Key key;
  uint16_t code;
};

// 0xFFFF is the answer for names without a key, such as Insert or Pause. Several names share a
// code, for example Command, Meta, Super and Windows with 55, and a raw code passes through
// unchanged, even 0xFFFF.
TEST_F(QuilloTest, NamedAndRawKeysHaveTheirCodes) {
  const std::vector<KeyCodeCase> cases = {
      {"Command", named<"Command">(), 55},
      {"Meta", named<"Meta">(), 55},
      {"Super", named<"Super">(), 55},
      {"Windows", named<"Windows">(), 55},
      {"Alt", named<"Alt">(), 58},
      {"Option", named<"Option">(), 58},
      {"Clear", named<"Clear">(), 71},
      {"NumLock", named<"NumLock">(), 71},
      {"Cancel", named<"Cancel">(), 0xFFFF},
      {"Pause", named<"Pause">(), 0xFFFF},
      {"Print", named<"Print">(), 0xFFFF},
      {"Insert", named<"Insert">(), 0xFFFF},
      {"Separator", named<"Separator">(), 0xFFFF},
      {"Scroll", named<"Scroll">(), 0xFFFF},
      {"F11", named<"F11">(), 103},
      {"F4", named<"F4">(), 118},
      {"Numpad8", named<"Numpad8">(), 91},
      {"Snapshot", named<"Snapshot">(), 105},
      {"Help", named<"Help">(), 114},
      {"RWin", named<"RWin">(), 54},
      {"RightShift", named<"RightShift">(), 60},
      {"RightControl", named<"RightControl">(), 62},
      {"RightAlt", named<"RightAlt">(), 61},
      {"NumpadEnter", named<"NumpadEnter">(), 76},
      {"Raw(0x1234)", raw(0x1234), 0x1234},
      {"Raw(0xFFFF)", raw(0xFFFF), 0xFFFF},
  };
  Quillo q = make();
  for (const auto& c : cases) EXPECT_EQ(q.key_to_keycode(c.key), c.code) << c.name;
}

TEST_F(QuilloTest, UsTable) {
  // Only the unshifted character of a key is known: a gives 0, while A and ! give 0xFFFF.
  const std::vector<std::pair<char32_t, uint16_t>> cases = {
      {U'0', 29}, {U'1', 18},  {U'9', 25},     {U'a', 0},      {U'q', 12},
      {U'z', 6},  {U'\'', 39}, {U',', 43},     {U'-', 27},     {U'.', 47},
      {U'/', 44}, {U';', 41},  {U'=', 24},     {U'[', 33},     {U'\\', 42},
      {U']', 30}, {U'`', 50},  {U'A', 0xFFFF}, {U'!', 0xFFFF}, {U'é', 0xFFFF}};
  for (auto [ch, code] : cases) EXPECT_EQ(Quillo::map_key_board_en(ch), code) << int(ch);
}

TEST_F(QuilloTest, DigitsAndFourSymbolsComeFromTheUsTableWithoutATranslation) {
  auto l = std::make_shared<SimLayout>();
  // This layout has 1 on key 83 and & on key 18. A lookup through it would give 83 for 1, so the
  // expected 18 can only come from the US table.
  l->keys = {{83, u"1"}, {18, u"&"}, {65, u"."}, {75, u"/"}, {78, u"-"}, {81, u"="}};
  use_layout(l);
  Quillo q = make();
  EXPECT_EQ(q.map_key_board(U'1'), 18);
  EXPECT_EQ(q.map_key_board(U'.'), 47);
  EXPECT_EQ(q.map_key_board(U'/'), 44);
  EXPECT_EQ(q.map_key_board(U'-'), 27);
  EXPECT_EQ(q.map_key_board(U'='), 24);
  EXPECT_EQ(q.key_to_keycode(layout(U'1')), 18);
  EXPECT_EQ(sim_.layouts->translations(), 0);
  EXPECT_EQ(logs_.count("Create keyboard map for com.example.keylayout.Test"), 0u);
}

TEST_F(QuilloTest, TwoLookupsBuildOneMap) {
  use_layout(letters());
  Quillo q = make();
  EXPECT_EQ(q.map_key_board(U'b'), 11);
  EXPECT_EQ(q.map_key_board(U'e'), 14);
  // One translation for each key code from 0 to 127. A second build for the second lookup would
  // make it 256.
  EXPECT_EQ(sim_.layouts->translations(), 128);
  EXPECT_EQ(logs_.count("Create keyboard map for com.example.keylayout.Test"), 1u);
  for (const auto& r : logs_.records()) EXPECT_EQ(r.target, "quillo::macos::macos_impl");
}

TEST_F(QuilloTest, HighestKeyCodeWinsForADuplicatedCharacter) {
  auto l = letters();
  // Now a sits on keys 0 and 50, and c on 8 and 100; the lookups must give 50 and 100.
  l->keys[50] = u"a";
  l->keys[100] = u"c";
  use_layout(l);
  Quillo q = make();
  EXPECT_EQ(q.map_key_board(U'a'), 50);
  EXPECT_EQ(q.map_key_board(U'c'), 100);
}

TEST_F(QuilloTest, ADeadKeyDoesNotComposeWithTheNextKeyCode) {
  auto l = std::make_shared<SimLayout>();
  l->keys = {{34, u"i"}, {14, u"e"}};
  // Key 33 is a dead accent and comes just before i on key 34. If its state carried over, key 34
  // would translate to an accented i. The US table also has i on 34, so it is the check for the
  // accented letter that would show this.
  l->dead_keys[33] = SimLayout::DeadKey{u"\u00B4", {{u'i', u"\u00ED"}, {u'e', u"\u00E9"}}};
  use_layout(l);
  Quillo q = make();
  EXPECT_EQ(q.map_key_board(U'i'), 34);
  EXPECT_EQ(q.map_key_board(U'e'), 14);
  EXPECT_EQ(q.map_key_board(U'\u00ED'), 0xFFFF);
  EXPECT_EQ(q.map_key_board(U'\u00B4'), 0xFFFF);
}

TEST_F(QuilloTest, LayoutMissesFallBackToTheUsTable) {
  auto l = letters();
  l->keys[41] = u"\u00F6";                       // no semicolon on this layout
  l->broken[12] = std::u16string(1, u'\xD800');  // a lone surrogate is no character
  l->keys[13] = u"\U0001F600";                   // a character beyond 16 bits
  use_layout(l);
  Quillo q = make();
  // Code 41 serves two characters: the layout gives it for its own letter, and the US table gives
  // it for the semicolon that the layout lacks.
  EXPECT_EQ(q.map_key_board(U';'), 41);
  EXPECT_EQ(q.map_key_board(U'\u00F6'), 41);
  EXPECT_EQ(q.map_key_board(U'q'), 12);  // from the US table
  EXPECT_EQ(q.map_key_board(U'\U0001F600'), 13);
  EXPECT_EQ(q.map_key_board(U'A'), 0xFFFF);
  EXPECT_EQ(q.key_to_keycode(layout(U'd')), 2);
}

struct SourceCase {
  const char* what;
  std::optional<dp::InputSource> keyboard, layout_source, ascii;
  // The layout has b on 40 and the US table has it on 11, so the code tells which of them
  // answered.
  uint16_t expected_b;
  int translations;
};

TEST_F(QuilloTest, InputSourceChoice) {
  auto l = std::make_shared<SimLayout>();
  l->keys = {{40, u"b"}};
  dp::InputSource good = dp::simulated::source_of(l, "layout.Good");
  dp::InputSource no_data = good;
  no_data.layout = nullptr;
  dp::InputSource no_bytes = good;
  no_bytes.layout_bytes = false;
  dp::InputSource no_id = good;
  no_id.id.reset();
  dp::InputSource bad_id = good;
  // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it.
  bad_id.id = std::string("layout.\xC3\x28");
  dp::InputSource long_id = good;
  long_id.id = std::string(255, 'x');
  // The sources are tried in the order keyboard, layout source, ASCII-capable, and one without
  // layout data passes the search on to the next. A source that has data but no bytes, or an
  // unusable id, ends the search: the answer then comes from the US table although good sources
  // follow.
  const std::vector<SourceCase> cases = {
      {"none", std::nullopt, std::nullopt, std::nullopt, 11, 0},
      {"keyboard", good, std::nullopt, std::nullopt, 40, 128},
      {"layout source after one without data", no_data, good, std::nullopt, 40, 128},
      {"ascii-capable last", no_data, no_data, good, 40, 128},
      {"no data anywhere", no_data, no_data, no_data, 11, 0},
      {"no bytes", no_bytes, good, good, 11, 0},
      {"no id", no_id, good, good, 11, 0},
      {"id not UTF-8", bad_id, good, good, 11, 0},
      {"id too long for the buffer", long_id, good, good, 11, 0},
  };
  for (const auto& c : cases) {
    dp::simulated::SimulatedDesktop sim;
    sim.layouts->set_source(dp::InputSourceKind::CurrentKeyboard, c.keyboard);
    sim.layouts->set_source(dp::InputSourceKind::CurrentKeyboardLayout, c.layout_source);
    sim.layouts->set_source(dp::InputSourceKind::CurrentAsciiCapable, c.ascii);
    Quillo q(sim.events, sim.layouts);
    EXPECT_EQ(q.map_key_board(U'b'), c.expected_b) << c.what;
    EXPECT_EQ(sim.layouts->translations(), c.translations) << c.what;
  }
}

TEST_F(QuilloTest, OneMapPerSourceIdKeptWhenTheDataChanges) {
  use_layout(letters(), "layout.One");
  Quillo q = make();
  EXPECT_EQ(q.map_key_board(U'a'), 0);
  auto other = std::make_shared<SimLayout>();
  other->keys = {{12, u"a"}};
  use_layout(other, "layout.One");
  // The id decides, not the data: the old map still answers 0 although the layout under layout.One
  // now has a on 12. Only the new id layout.Two leads to a second map.
  EXPECT_EQ(q.map_key_board(U'a'), 0);
  use_layout(other, "layout.Two");
  EXPECT_EQ(q.map_key_board(U'a'), 12);
  EXPECT_EQ(q.cached_maps(), 2u);
  EXPECT_EQ(logs_.count("Create keyboard map for layout.One"), 1u);
  EXPECT_EQ(logs_.count("Create keyboard map for layout.Two"), 1u);
}

TEST_F(QuilloTest, PostStampsTheMarkerAndTheModifierFlags) {
  // New events start with non-zero flags, so it is visible that post overwrites them with 0 for
  // three of the codes and leaves those of F11, code 103, alone.
  sim_.events->set_new_event_flags(0x800100);
  Quillo q = make();
  ASSERT_NE(q.event_source(), nullptr);
  for (uint16_t code : {103, 0, 122, 126}) {
    auto e = sim_.events->create_keyboard_event(*q.event_source(), code, false);
    ASSERT_TRUE(e.has_value());
    q.post(*e, code);
  }
  auto posted = sim_.events->posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].event.flags, 0x800100u);  // F11 without modifiers keeps its own flags
  for (size_t i = 1; i < posted.size(); ++i) EXPECT_EQ(posted[i].event.flags, 0u);
  for (const auto& p : posted) {
    EXPECT_EQ(p.location, dp::kHidEventTap);
    EXPECT_EQ(p.event.field(dp::kFieldSourceUserData), 100);
    EXPECT_EQ(p.event.type, dp::kEventKeyUp);
    EXPECT_EQ(p.event.source_state_id, dp::kSourceStateCombinedSession);
  }
  EXPECT_EQ(posted[3].event.key_code, 126);
}

TEST_F(QuilloTest, DoubleClickInterval) {
  // Zero and negative intervals give the default of 500 ms without a log line. A tiny positive one
  // is taken as it is, 0.0004 s becoming 0 ms, and 1e12 s is capped at the largest unsigned 32-bit
  // value.
  const std::vector<std::tuple<double, uint32_t, std::vector<std::string>>> cases = {
      {0.25, 250, {"double click interval: 250ms"}},
      {0.0, 500, {}},
      {-1.0, 500, {}},
      {1e12, 4294967295u, {"double click interval: 4294967295ms"}},
      {0.0004, 0, {"double click interval: 0ms"}},
  };
  for (const auto& [seconds, ms, lines] : cases) {
    logs_.clear();
    sim_.events->set_double_click_interval(seconds);
    Quillo q = make();
    EXPECT_EQ(q.double_click_interval_ms(), ms) << seconds;
    EXPECT_EQ(logs_.messages(Level::Info), lines) << seconds;
  }
}

TEST_F(QuilloTest, NoEventSource) {
  sim_.events->set_no_source(true);
  Quillo q = make();
  EXPECT_EQ(q.event_source(), nullptr);
}

TEST(QuilloHeadlessTest, UsTableAndNoSource) {
  Quillo q(std::make_shared<dp::HeadlessEvents>(), std::make_shared<dp::HeadlessLayouts>());
  EXPECT_EQ(q.event_source(), nullptr);
  EXPECT_EQ(q.double_click_interval_ms(), 500u);
  EXPECT_EQ(q.map_key_board(U'k'), 40);
  EXPECT_EQ(q.map_key_board(U'K'), 0xFFFF);
}

}  // namespace
}  // namespace quillo
