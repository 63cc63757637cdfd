// The temporary password: its length and alphabet options, when it changes, and hide_cm.
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/permanent_password.h"
#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/password_security.h"
#include "tests/zul_common/config/store_fixture.h"

namespace {

using zul_common::config::DEFAULT_SETTINGS;
using zul_common::config::SettingsMap;
using zul_common::config::permanent_password::kSaltAlphabet;
namespace ps = zul_common::password_security;

// Adds nothing to StoreTest and gives these tests their own suite name. The tests put options
// straight into DEFAULT_SETTINGS, and the password functions read them from there.
class TemporaryPasswordTest : public config_test::StoreTest {};

// An empty text passes, because find_first_not_of then finds nothing. The separate size check is
// what catches an empty password.
bool all_of_alphabet(const std::string& text, std::string_view alphabet) {
  return text.find_first_not_of(alphabet) == std::string::npos;
}

// The length must match a supported text exactly: "08", "8 ", "9" and "12" fall back to 6. The
// digits switch is judged separately, so "9" with "Y" gives six digits, while "y" leaves the full
// alphabet in place.
TEST_F(TemporaryPasswordTest, LengthAndAlphabetFollowTheOptions) {
  const std::string salt_alphabet(kSaltAlphabet.begin(), kSaltAlphabet.end());
  struct Case {
    std::string length, numeric;
    size_t size;
    bool digits;
  } cases[] = {
      {"", "", 6, false},   {"6", "", 6, false},   {"8", "", 8, false}, {"10", "", 10, false},
      {"8", "Y", 8, true},  {"10", "Y", 10, true}, {"9", "Y", 6, true}, {"12", "", 6, false},
      {"08", "", 6, false}, {"8 ", "", 6, false},  {"", "y", 6, false}, {"", "N", 6, false},
  };
  // The whole map is replaced for each row, so no option carries over from the row before.
  for (const Case& c : cases) {
    *DEFAULT_SETTINGS().write() = {{"temporary-password-length", c.length},
                                   {"allow-numeric-one-time-password", c.numeric}};
    // One draw could miss a stray character by luck, so each row is drawn twenty times.
    for (int i = 0; i < 20; ++i) {
      const std::string pw = ps::get_auto_password();
      EXPECT_EQ(pw.size(), c.size) << c.length << "|" << c.numeric;
      EXPECT_TRUE(all_of_alphabet(pw, c.digits ? "0123456789" : salt_alphabet))
          << c.length << "|" << c.numeric;
    }
  }
}

TEST_F(TemporaryPasswordTest, ChangesOnlyOnUpdate) {
  *DEFAULT_SETTINGS().write() = {{"temporary-password-length", "10"}};
  // The length option has to be set before this first read, which fixes the password that later
  // reads return.
  const std::string first = ps::temporary_password();
  EXPECT_EQ(first.size(), 10u);
  EXPECT_EQ(ps::temporary_password(), first);
  // Changed options apply to the next password only.
  *DEFAULT_SETTINGS().write() = {{"temporary-password-length", "8"}};
  EXPECT_EQ(ps::temporary_password(), first);
  ps::update_temporary_password();
  const std::string second = ps::temporary_password();
  EXPECT_EQ(second.size(), 8u);
  // The lengths, 10 and 8, already differ, so this cannot fail through two equal random draws.
  EXPECT_NE(second, first);
  EXPECT_EQ(ps::temporary_password(), second);
}

// Here the update comes before any read. No option is set, so the expected length of 6 relies on a
// start without a length left by another test.
TEST_F(TemporaryPasswordTest, AFirstUpdateReplacesTheFirstPassword) {
  ps::update_temporary_password();
  const std::string pw = ps::temporary_password();
  EXPECT_EQ(pw.size(), 6u);
  EXPECT_EQ(ps::temporary_password(), pw);
}

// Each row changes one option of a set that hides, so a wrong result points to that option.
TEST_F(TemporaryPasswordTest, HideCmNeedsAllThreeOptions) {
  const SettingsMap all = {{"approve-mode", "password"},
                           {"verification-method", "use-permanent-password"},
                           {"allow-hide-cm", "Y"}};
  struct Case {
    std::string name, key, value;
    bool hidden;
  } cases[] = {
      {"all three", "", "", true},
      {"temporary password", "verification-method", "use-temporary-password", false},
      {"no method", "verification-method", "", false},
      {"click approval", "approve-mode", "click", false},
      {"lower-case y", "allow-hide-cm", "y", false},
  };
  for (const Case& c : cases) {
    SettingsMap options = all;
    // An empty key marks the row that leaves the set unchanged. "no method" stores an empty value
    // instead of removing the key; the cleared map below covers absent keys.
    if (!c.key.empty()) options[c.key] = c.value;
    *DEFAULT_SETTINGS().write() = options;
    EXPECT_EQ(ps::hide_cm(), c.hidden) << c.name;
  }
  DEFAULT_SETTINGS().write()->clear();
  EXPECT_FALSE(ps::hide_cm());
}

}  // namespace
