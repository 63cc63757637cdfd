// The per-user record and its local options against a real "_local" file: loading, the read
// rule and every row of the write rule, with the file watched for writes.
#include "libs/zul_common/src/config/local_config.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/process_state.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using zul_common::config::Config;
using zul_common::config::DEFAULT_LOCAL_SETTINGS;
using zul_common::config::LOCAL_CONFIG;
using zul_common::config::LocalConfig;
using zul_common::config::OVERWRITE_LOCAL_SETTINGS;
using zul_common::config::SettingsMap;
using zul_common::log::Level;
using Options = std::map<std::string, std::string>;

class LocalConfigTest : public test_support::FreshProcessTest {
 protected:
  // Computed at each call rather than kept, so the path fits the home directory and application
  // name in force at that moment.
  static fs::path file() { return Config::file_("_local"); }

  // True when `change` wrote the "_local" file. The record is loaded first, so the removal
  // of the file cannot reach what it holds.
  static bool writes(const std::function<void()>& change) {
    // Needed even though the result is dropped: without it the first load could happen inside
    // `change`, after the file is gone, and the stored options would be missing.
    LOCAL_CONFIG();
    std::error_code ec;
    // The error_code overload does not throw. A file that was not there is fine too, since the
    // check below needs only its absence beforehand.
    fs::remove(file(), ec);
    change();
    // The signal is that the file exists again, so a write of unchanged content counts as a write
    // as well.
    return fs::exists(file());
  }

  // Reads the file into a separate record, so a test can tell what was stored from what the shared
  // record holds in memory.
  static LocalConfig on_disk() { return Config::load_<LocalConfig>("_local"); }
};

// A missing file is a normal first start: the record equals a default-constructed one, nothing is
// logged, and reading does not create the file.
TEST_F(LocalConfigTest, NoFileGivesDefaultsQuietly) {
  test_support::LogCapture logs;
  EXPECT_EQ(LocalConfig::get_option("lang"), "");
  EXPECT_TRUE(*LOCAL_CONFIG().read() == LocalConfig{});
  EXPECT_THAT(logs.messages(), testing::IsEmpty());
  EXPECT_FALSE(fs::exists(file()));
}

// A field of the wrong shape falls back by itself. The good `remote_id` before the bad fields and
// the `[options]` table after them both survive, so one bad value does not cost the user the whole
// record.
TEST_F(LocalConfigTest, MisshapenFieldsTakeDefaultsAndOptionsAreStillRead) {
  test_support::write_file(file(),
                           "remote_id = 'r'\nsize = [1, 2, 3]\nfav = [7]\n"
                           "[options]\nlang = 'fr'\n");
  test_support::LogCapture logs;
  EXPECT_EQ(LocalConfig::get_option("lang"), "fr");
  LocalConfig loaded = LOCAL_CONFIG().get();
  EXPECT_EQ(loaded.remote_id, "r");
  // Three numbers do not fit the four-element array, and the whole field becomes zeros rather than
  // 1, 2, 3, 0.
  EXPECT_EQ(loaded.size, (std::array<int32_t, 4>{0, 0, 0, 0}));
  EXPECT_THAT(loaded.fav, testing::IsEmpty());
  EXPECT_THAT(logs.messages(), testing::IsEmpty());
}

// Presence decides, not content. The stored empty `blank` hides its default, and the empty
// `forced-blank` is returned as it is. `forced` is also in the file as "stored", yet reads
// "forced".
TEST_F(LocalConfigTest, ReadRuleIsForcedThenStoredThenDefault) {
  // Written before the first get_option, because the record is loaded once and would not notice a
  // file that appears later.
  test_support::write_file(file(), "[options]\nforced = 'stored'\nblank = ''\nstored = 'stored'\n");
  *OVERWRITE_LOCAL_SETTINGS().write() = {{"forced", "forced"}, {"forced-blank", ""}};
  *DEFAULT_LOCAL_SETTINGS().write() = {
      {"blank", "default"}, {"stored", "default"}, {"preset", "default"}};
  const std::map<std::string, std::string> expected = {{"forced", "forced"},  {"forced-blank", ""},
                                                       {"blank", ""},         {"stored", "stored"},
                                                       {"preset", "default"}, {"missing", ""}};
  for (const auto& [key, value] : expected) EXPECT_EQ(LocalConfig::get_option(key), value) << key;
}

// Three places could supply this key: the file says Y, the forced map says N, and the caller asks
// for Y. The forced N has to win on reading, and a write must leave no Y behind that would count
// once the forcing ends.
TEST_F(LocalConfigTest, ForcedInsecureTlsFallbackIsNeverStored) {
  test_support::write_file(file(), "[options]\nallow-insecure-tls-fallback = 'Y'\n");
  OVERWRITE_LOCAL_SETTINGS().write()->insert_or_assign("allow-insecure-tls-fallback", "N");
  EXPECT_EQ(LocalConfig::get_option("allow-insecure-tls-fallback"), "N");

  // The file's Y was loaded into the record, so this call removes an entry. That is a change, and
  // the file comes back with no options.
  EXPECT_TRUE(writes([] { LocalConfig::set_option("allow-insecure-tls-fallback", "Y"); }));
  EXPECT_THAT(on_disk().options, testing::IsEmpty());
  // Now there is no entry left to remove, so the same call changes nothing and the file stays
  // absent.
  EXPECT_FALSE(writes([] { LocalConfig::set_option("allow-insecure-tls-fallback", "Y"); }));
  EXPECT_THAT(LOCAL_CONFIG().read()->options, testing::IsEmpty());
  EXPECT_EQ(LocalConfig::get_option("allow-insecure-tls-fallback"), "N");
}

// One row of the write rule. `forced`, `defaults` and `stored` set the scene, `key` and `value`
// are the call, `after` is the options map expected afterwards, and `written` says whether the
// file must be stored.
struct WriteCase {
  const char* label;
  SettingsMap forced;
  SettingsMap defaults;
  Options stored;
  std::string key;
  std::string value;
  Options after;
  bool written;
};

// The rows fix the order of the checks. A forced key is dropped first, then a value equal to its
// default, and only then does "default" for `lang` turn into a stored empty text. Hence a preset
// of "default" removes the stored "fr" instead of replacing it with "". That empty text is also
// written when it is already stored, unlike an ordinary repeated value.
TEST_F(LocalConfigTest, WriteRules) {
  const WriteCase cases[] = {
      {"new value", {}, {}, {}, "theme", "dark", {{"theme", "dark"}}, true},
      {"changed value", {}, {}, {{"theme", "dark"}}, "theme", "light", {{"theme", "light"}}, true},
      {"same value", {}, {}, {{"theme", "dark"}}, "theme", "dark", {{"theme", "dark"}}, false},
      {"empty value removes",
       {},
       {},
       {{"theme", "dark"}, {"x", "1"}},
       "theme",
       "",
       {{"x", "1"}},
       true},
      {"empty value of nothing stored", {}, {}, {{"x", "1"}}, "theme", "", {{"x", "1"}}, false},
      {"value equal to the default removes",
       {},
       {{"theme", "dark"}},
       {{"theme", "light"}},
       "theme",
       "dark",
       {},
       true},
      {"value equal to the default, nothing stored",
       {},
       {{"theme", "dark"}},
       {},
       "theme",
       "dark",
       {},
       false},
      {"forced key removes",
       {{"theme", "dark"}},
       {},
       {{"theme", "light"}},
       "theme",
       "light",
       {},
       true},
      {"forced key, nothing stored", {{"theme", ""}}, {}, {}, "theme", "dark", {}, false},
      {"language default is stored empty",
       {},
       {},
       {{"lang", "fr"}},
       "lang",
       "default",
       {{"lang", ""}},
       true},
      {"language default is written again",
       {},
       {},
       {{"lang", ""}},
       "lang",
       "default",
       {{"lang", ""}},
       true},
      {"language default over a preset language",
       {},
       {{"lang", "fr"}},
       {},
       "lang",
       "default",
       {{"lang", ""}},
       true},
      {"language default as the preset",
       {},
       {{"lang", "default"}},
       {{"lang", "fr"}},
       "lang",
       "default",
       {},
       true},
      {"language default, language forced", {{"lang", "en"}}, {}, {}, "lang", "default", {}, false},
      {"only the exact language key", {}, {}, {}, "Lang", "default", {{"Lang", "default"}}, true},
      {"empty language", {}, {}, {{"lang", "fr"}}, "lang", "", {}, true},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops the record left by the previous case, so writes() loads the file stored below. It
    // comes before the maps are filled, so that the reset cannot undo them.
    zul_common::process_state::reset_all();
    *OVERWRITE_LOCAL_SETTINGS().write() = c.forced;
    *DEFAULT_LOCAL_SETTINGS().write() = c.defaults;
    LocalConfig before;
    // The fields beside the options get values that differ from their defaults, so a write that
    // loses one of them shows up in the comparison.
    before.remote_id = "123";
    before.size = {1, 2, 3, 4};
    before.fav = {"a"};
    before.ui_flutter = {{"k", "v"}};
    before.options = c.stored;
    before.store();

    EXPECT_EQ(writes([&] { LocalConfig::set_option(c.key, c.value); }), c.written);
    LocalConfig expected = before;
    expected.options = c.after;
    EXPECT_TRUE(LOCAL_CONFIG().get() == expected);
    // Without a write the file is still missing, as writes() removed it, and on_disk() would give
    // a default record instead of `expected`.
    if (c.written) {
      EXPECT_TRUE(on_disk() == expected);
    }
  }
}

// The stored empty text is an entry like others, so it hides the preset "fr". The caller reads ""
// and not the word "default" that was set.
TEST_F(LocalConfigTest, LanguageDefaultHidesThePresetLanguage) {
  DEFAULT_LOCAL_SETTINGS().write()->insert_or_assign("lang", "fr");
  EXPECT_EQ(LocalConfig::get_option("lang"), "fr");
  LocalConfig::set_option("lang", "default");
  EXPECT_EQ(LocalConfig::get_option("lang"), "");
}

TEST_F(LocalConfigTest, FailedStoreIsLoggedAndTheChangeStays) {
  // Loaded while the path is still usable, so the failure below comes from the store and not from
  // the load.
  LOCAL_CONFIG();
  // A file where the configuration directory's parent should be makes every store fail.
  test_support::write_file(home_.path() / "Library" / "Preferences", "");
  test_support::LogCapture logs;
  LocalConfig::set_option("theme", "dark");
  EXPECT_EQ(LocalConfig::get_option("theme"), "dark");
  std::vector<std::string> errors = logs.messages(Level::Error);
  // Stops the test when the count is wrong, because errors[0] is read next.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], testing::StartsWith("Failed to store _local config: "));
}

}  // namespace
