// Which proxy setting is in effect (forced, stored, preset) and when a new one is saved.
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/settings.h"
#include "tests/zul_common/config/store_fixture.h"

namespace {

using zul_common::config::Config;
using zul_common::config::Config2;
using zul_common::config::DEFAULT_SETTINGS;
using zul_common::config::OVERWRITE_SETTINGS;
using zul_common::config::SettingsMap;
using zul_common::config::Socks5Server;
using Socks = std::optional<Socks5Server>;

const Socks5Server kStored{"stored:1080", "su", "sp"};
const SettingsMap kPreset = {
    {"proxy-url", "preset:1080"}, {"proxy-username", "pu"}, {"proxy-password", "pp"}};

class ProxySettingsTest : public config_test::StoreTest {
 protected:
  // Puts the record in place through Config2 directly, past set_socks() and its rules about forced
  // and preset proxies.
  static void store(Socks socks) {
    Config2 c = Config2::get();
    c.socks = std::move(socks);
    Config2::set(std::move(c));
  }
  // Reads the file without opening the sealed password, which is why a test can look for the "00"
  // tag in it.
  static Socks on_disk() { return Config::load_<Config2>("2").socks; }
};

// The presence of the url key decides, not its value: an empty url still defines a proxy, while a
// user name and password without a url define none. Missing credentials become empty strings.
TEST(ProxyFromSettingsTest, AMapDefinesAProxyByItsUrl) {
  struct Case {
    std::string name;
    SettingsMap map;
    Socks socks;
  } cases[] = {
      {"nothing", {}, std::nullopt},
      {"no url", {{"proxy-username", "u"}, {"proxy-password", "p"}}, std::nullopt},
      {"url only", {{"proxy-url", "h:1"}}, Socks5Server{"h:1", "", ""}},
      {"empty url", {{"proxy-url", ""}}, Socks5Server{"", "", ""}},
      {"all three", kPreset, Socks5Server{"preset:1080", "pu", "pp"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Config::get_socks_from_custom_client_advanced_settings(c.map), c.socks) << c.name;
  }
}

// The first source that defines a proxy supplies the whole record. A forced url without
// credentials leaves them empty and takes none from the stored or preset proxy. A forced user name
// alone defines no proxy, so the stored one stays in effect.
TEST_F(ProxySettingsTest, ForcedThenStoredThenPreset) {
  struct Case {
    std::string name;
    SettingsMap forced, preset;
    Socks stored, in_effect;
  } cases[] = {
      {"nothing anywhere", {}, {}, std::nullopt, std::nullopt},
      {"preset", {}, kPreset, std::nullopt, Socks5Server{"preset:1080", "pu", "pp"}},
      {"stored over preset", {}, kPreset, kStored, kStored},
      {"forced over stored",
       {{"proxy-url", "forced:1"}},
       kPreset,
       kStored,
       Socks5Server{"forced:1", "", ""}},
      {"forced empty url", {{"proxy-url", ""}}, {}, kStored, Socks5Server{"", "", ""}},
      {"forced without url", {{"proxy-username", "fu"}}, {}, kStored, kStored},
  };
  // Both maps are emptied before the record is stored, so that nothing forced or preset by the
  // previous case is present at that moment.
  for (const Case& c : cases) {
    *OVERWRITE_SETTINGS().write() = {};
    *DEFAULT_SETTINGS().write() = {};
    store(c.stored);
    *OVERWRITE_SETTINGS().write() = c.forced;
    *DEFAULT_SETTINGS().write() = c.preset;
    EXPECT_EQ(Config::get_socks(), c.in_effect) << c.name;
  }
}

// Even an empty forced url blocks saving. Removing and replacing are both tried, and neither may
// touch the record or cause a store.
TEST_F(ProxySettingsTest, NothingIsSavedWhileAProxyIsForced) {
  store(kStored);
  const size_t before = stores("2");
  *OVERWRITE_SETTINGS().write() = {{"proxy-url", ""}};
  for (Socks socks : {Socks(), Socks(Socks5Server{"new:1", "", ""})}) {
    Config::set_socks(socks);
    EXPECT_EQ(Config2::get().socks, kStored);
  }
  EXPECT_EQ(stores("2"), before);
}

TEST_F(ProxySettingsTest, SavingThePresetWhileNothingIsStoredKeepsThePreset) {
  // A preset that lacks a key is not equal to a record with an empty value there: without
  // "proxy-password", saving an empty password is still a difference and gets stored.
  struct Case {
    std::string name;
    SettingsMap preset;
    Socks5Server saved;
    bool stored;
  } cases[] = {
      {"equal", kPreset, Socks5Server{"preset:1080", "pu", "pp"}, false},
      {"another password", kPreset, Socks5Server{"preset:1080", "pu", "other"}, true},
      {"preset without password",
       {{"proxy-url", "preset:1080"}, {"proxy-username", "pu"}},
       Socks5Server{"preset:1080", "pu", ""},
       true},
      {"preset without user name",
       {{"proxy-url", "preset:1080"}, {"proxy-password", "pp"}},
       Socks5Server{"preset:1080", "", "pp"},
       true},
      {"no preset", {}, Socks5Server{"", "", ""}, true},
  };
  for (const Case& c : cases) {
    // Starts the store count from zero, so the checks below use absolute numbers. Files survive a
    // restart, so the case that expects no store has to come first, before a record is on disk.
    restart();
    *DEFAULT_SETTINGS().write() = c.preset;
    Config::set_socks(c.saved);
    EXPECT_EQ(Config2::get().socks, c.stored ? Socks(c.saved) : Socks()) << c.name;
    EXPECT_EQ(stores("2"), c.stored ? 1u : 0u) << c.name;
    // The file is read only when a record was stored, since on_disk() is empty otherwise, and only
    // a password that is not empty is expected to be sealed.
    if (c.stored && !c.saved.password.empty()) {
      EXPECT_TRUE(on_disk()->password.starts_with("00")) << c.name;  // sealed in the file
    }
  }
}

TEST_F(ProxySettingsTest, AStoredRecordIsReplacedOrRemovedOnlyOnAChange) {
  *DEFAULT_SETTINGS().write() = kPreset;
  store(kStored);
  // Taken after store(), so the counts below cover set_socks() alone: none for the same record,
  // one for the replacement and one for the removal.
  const size_t before = stores("2");
  Config::set_socks(kStored);
  EXPECT_EQ(stores("2"), before);
  // Once a record is stored, even the preset's values are stored.
  Config::set_socks(Socks5Server{"preset:1080", "pu", "pp"});
  EXPECT_EQ(Config2::get().socks, (Socks5Server{"preset:1080", "pu", "pp"}));
  EXPECT_EQ(stores("2"), before + 1);
  Config::set_socks(std::nullopt);
  EXPECT_EQ(Config2::get().socks, std::nullopt);
  EXPECT_EQ(on_disk(), std::nullopt);
  EXPECT_EQ(stores("2"), before + 2);
  // Removing what is already gone changes nothing and must not cause a third store.
  Config::set_socks(std::nullopt);
  EXPECT_EQ(stores("2"), before + 2);
}

}  // namespace
