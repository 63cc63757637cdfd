// Option reads and writes of the Config2 side: forced, stored and default values, the save
// rule, and that a write reaches the file only when the stored map changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/settings.h"
#include "tests/zul_common/config/store_fixture.h"

namespace {

using zul_common::config::BUILTIN_SETTINGS;
using zul_common::config::Config;
using zul_common::config::Config2;
using zul_common::config::DEFAULT_SETTINGS;
using zul_common::config::OVERWRITE_SETTINGS;
using Options = std::map<std::string, std::string>;

// Presets for the read and save rules. `both` appears in the default and the forced map, which
// lets a test see which one wins, and `forced-empty` shows that an empty forced value still
// counts.
class OptionsTest : public config_test::StoreTest {
 protected:
  void SetUp() override {
    // The base setup goes first, so the maps are filled in the state it leaves behind.
    StoreTest::SetUp();
    *DEFAULT_SETTINGS().write() = {{"allow-websocket", "Y"}, {"defaulted", "d"}, {"both", "d"}};
    *OVERWRITE_SETTINGS().write() = {{"forced", "f"}, {"forced-empty", ""}, {"both", "f"}};
  }
  // Stores `options` as the file's, then starts afresh so CONFIG2 loads them.
  void start_with(Options options) {
    Config2 c;
    c.options = std::move(options);
    // Goes straight to the file and leaves CONFIG2 alone. This write is not part of the later
    // counts: a test that begins here sees one store after its first change.
    zul_common::config::write_config_file(c, "2");
    // Copied out because restart() starts the process state afresh and the presets would be lost
    // with it. A test may also have changed them since SetUp, so they are carried over instead of
    // being spelled out again.
    auto defaults = *DEFAULT_SETTINGS().read();
    auto forced = *OVERWRITE_SETTINGS().read();
    restart();
    *DEFAULT_SETTINGS().write() = std::move(defaults);
    *OVERWRITE_SETTINGS().write() = std::move(forced);
  }
  // The stored map as held in memory, without defaults or forced values mixed in.
  Options stored() { return Config2::get().options; }
  // Loads the file anew, which shows that a change got past memory.
  Options on_disk() { return Config::load_<Config2>("2").options; }
};

TEST_F(OptionsTest, WithNothingAnywhereEveryOptionIsEmpty) {
  *DEFAULT_SETTINGS().write() = {};
  *OVERWRITE_SETTINGS().write() = {};
  EXPECT_EQ(Config::get_option("allow-websocket"), "");
  EXPECT_EQ(Config::get_options(), Options{});
}

// A key being present is enough to win: the stored empty `defaulted` hides "d", and `forced-empty`
// hides the stored "s". `both` is not stored, so forced "f" beats default "d" directly. Keys are
// case-sensitive, hence nothing for `Forced`.
TEST_F(OptionsTest, ForcedThenStoredThenDefault) {
  start_with({{"forced", "s"}, {"forced-empty", "s"}, {"defaulted", ""}, {"stored", "s"}});
  struct Case {
    std::string key, value;
  } cases[] = {
      {"forced", "f"}, {"forced-empty", ""},     {"both", "f"},   {"defaulted", ""},
      {"stored", "s"}, {"allow-websocket", "Y"}, {"nowhere", ""}, {"Forced", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Config::get_option(c.key), c.value) << c.key;
  // The full map is the union of the keys from all three sources, and each value follows the same
  // order as a single read.
  EXPECT_EQ(Config::get_options(), (Options{{"allow-websocket", "Y"},
                                            {"both", "f"},
                                            {"defaulted", ""},
                                            {"forced", "f"},
                                            {"forced-empty", ""},
                                            {"stored", "s"}}));
}

// The steps run on one state, so their order matters. Setting `allow-websocket` to N differs from
// the default Y and is stored; setting it back to Y removes the entry instead of storing Y, so a
// later change of the default can still reach the user.
TEST_F(OptionsTest, SetOptionStoresAndWritesOnlyOnAChange) {
  struct Step {
    std::string key, value;
    Options stored_after;
    size_t writes;  // total so far
  } steps[] = {
      {"k", "", {}, 0},                           // nothing to remove
      {"k", "v", {{"k", "v"}}, 1},                // stored
      {"k", "v", {{"k", "v"}}, 1},                // the same again
      {"allow-websocket", "Y", {{"k", "v"}}, 1},  // equals the default, nothing stored
      {"allow-websocket", "N", {{"allow-websocket", "N"}, {"k", "v"}}, 2},
      {"allow-websocket", "Y", {{"k", "v"}}, 3},  // back to the default removes it
      {"forced", "x", {{"k", "v"}}, 3},           // forced keys are never stored
      {"k", "", {}, 4},                           // empty removes
  };
  for (const Step& s : steps) {
    Config::set_option(s.key, s.value);
    EXPECT_EQ(stored(), s.stored_after) << s.key << "=" << s.value;
    EXPECT_EQ(on_disk(), s.stored_after) << s.key << "=" << s.value;
    // A running total: a step that leaves the map as it was must repeat the number of the step
    // before.
    EXPECT_EQ(stores("2"), s.writes) << s.key << "=" << s.value;
  }
  EXPECT_EQ(Config::get_option("allow-websocket"), "Y");
}

// Whatever value is passed, a forced key loses its old entry, and that removal is a change that
// gets stored. For `both` the value also equals the default, with the same result.
TEST_F(OptionsTest, AWriteOfAForcedKeyRemovesItsStoredEntry) {
  start_with({{"forced", "old"}, {"both", "old"}});
  Config::set_option("forced", "anything");
  EXPECT_EQ(stored(), (Options{{"both", "old"}}));
  EXPECT_EQ(stores("2"), 1u);
  Config::set_option("both", "d");
  EXPECT_EQ(stored(), Options{});
  EXPECT_EQ(stores("2"), 2u);
}

// Replaces the whole map after a filter. `allow-websocket` equals its default and `forced` is
// forced, so both drop out. Unlike in set_option, an empty value does not mean removal here:
// `blank` and `defaulted` stay as empty texts.
TEST_F(OptionsTest, SetOptionsKeepsTheEntriesThatMayBeSaved) {
  EXPECT_TRUE(Config::set_options(
      {{"defaulted", ""}, {"allow-websocket", "Y"}, {"forced", "x"}, {"new", "1"}, {"blank", ""}}));
  const Options expected{{"blank", ""}, {"defaulted", ""}, {"new", "1"}};
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(on_disk(), expected);
  EXPECT_EQ(stores("2"), 1u);
  EXPECT_EQ(Config::get_option("defaulted"), "");  // the stored empty text hides the default

  // Equal after the filter: no change, no write.
  EXPECT_FALSE(Config::set_options(
      {{"blank", ""}, {"defaulted", ""}, {"new", "1"}, {"allow-websocket", "Y"}}));
  EXPECT_EQ(stores("2"), 1u);

  // An empty map clears the stored entries, which is a change and is written. With the stored
  // empty text gone, `defaulted` reads its default "d" again.
  EXPECT_TRUE(Config::set_options({}));
  EXPECT_EQ(on_disk(), Options{});
  EXPECT_EQ(stores("2"), 2u);
  EXPECT_EQ(Config::get_option("defaulted"), "d");
}

// The match is exact, so a lower-case y, a doubled Y and an empty text leave both switches off. An
// absent value stands for a key that is not in the map at all.
TEST_F(OptionsTest, BuiltInSwitchesAreOnOnlyForExactlyY) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"Y", true}, {"y", false},  {"N", false},
               {"", false}, {"YY", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    // emplace does not replace an existing key, so without clearing, the "Y" of the first case
    // would stay for the rest.
    BUILTIN_SETTINGS().write()->clear();
    if (c.value) {
      BUILTIN_SETTINGS().write()->emplace("disable-unlock-pin", *c.value);
      BUILTIN_SETTINGS().write()->emplace("disable-change-permanent-password", *c.value);
    }
    EXPECT_EQ(Config::is_disable_unlock_pin(), c.on) << c.value.value_or("(absent)");
    EXPECT_EQ(Config::is_disable_change_permanent_password(), c.on) << c.value.value_or("(absent)");
  }
}

}  // namespace
