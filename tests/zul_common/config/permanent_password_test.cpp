// The stored forms of the permanent password: the hash, the "01" storage and the check that
// every load and store of Config runs on it.
#include "libs/zul_common/src/config/permanent_password.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "libs/zul_common/src/base64.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/password_security.h"
#include "tests/support/log_capture.h"
#include "tests/zul_common/config/store_fixture.h"

namespace {

using config_test::Bytes;
using config_test::sealed_text;
using zul_common::config::BUILTIN_SETTINGS;
using zul_common::config::Config;
using zul_common::config::CONFIG;
using zul_common::config::HARD_SETTINGS;
using zul_common::config::TrustedDevice;
using zul_common::log::Level;
using zul_common::password_security::DecryptedText;
using zul_common::password_security::seal_text;
namespace pp = zul_common::config::permanent_password;

// Builds the text that a "01" storage holds inside its box: "00", then the base64 of the bytes.
// The fill value is arbitrary, so only the byte count decides whether the text passes as a hash:
// 32 bytes do, 31 or 33 do not.
std::string hash_text(size_t bytes, uint8_t fill = 7) {
  return "00" + zul_common::base64::encode(Bytes(bytes, fill));
}

class PermanentPasswordTest : public config_test::StoreTest {};

// The expected digest comes straight from libsodium over the joined bytes, so swapping password
// and salt or putting a separator between them fails here. Hashes already stored depend on this
// exact byte order and would stop matching their passwords if it changed.
TEST_F(PermanentPasswordTest, TheHashIsSha256OfPasswordThenSalt) {
  unsigned char expected[32];
  const std::string joined =
      "hunter2"
      "0123456789abcdefghijkmnpqrstuvwx";
  crypto_hash_sha256(expected, reinterpret_cast<const unsigned char*>(joined.data()),
                     joined.size());
  pp::H1 h1 = pp::compute_permanent_password_h1("hunter2", "0123456789abcdefghijkmnpqrstuvwx");
  EXPECT_TRUE(std::equal(h1.begin(), h1.end(), expected));
  // The same password under another salt has to give another hash.
  EXPECT_NE(pp::compute_permanent_password_h1("hunter2", "x"), h1);
}

TEST_F(PermanentPasswordTest, TheCurrentStorageOpensToItsHash) {
  const pp::H1 h1 = pp::compute_permanent_password_h1("pw", "salt");
  const std::string text = "00" + zul_common::base64::encode(h1);
  // 32 bytes take 44 base64 characters with padding, and the "00" tag makes 46.
  ASSERT_EQ(text.size(), 46u);
  const std::string storage = *seal_text("01", text);
  // The box holds a version byte, a 24-byte nonce, a 16-byte MAC and the 46 bytes of text, 87 in
  // all. Those take 116 base64 characters, and the "01" tag makes 118.
  EXPECT_EQ(storage.size(), 118u);
  // Text that opened comes back with the flags true and false; plain text gives the reverse.
  EXPECT_EQ(pp::decrypt_permanent_password_str_or_original(storage),
            (DecryptedText{text, true, false}));
  EXPECT_EQ(pp::decode_permanent_password_h1_from_storage(storage), h1);
}

TEST_F(PermanentPasswordTest, OtherTextsHoldNoHash) {
  // 31, 32 and 33 bytes all encode to 44 base64 characters, so the length of the text cannot tell
  // them apart and the decoded byte count has to. The storage of another machine gets its "01" by
  // replacing the tag of a box sealed under a different key: its layout is right, but it does not
  // open here.
  struct Case {
    std::string name, text;
  } cases[] = {
      {"empty", ""},
      {"the tag alone", "01"},
      {"plain", "hunter2"},
      {"a hash text that is not sealed", hash_text(32)},
      {"the encrypted form", *seal_text("00", hash_text(32))},
      {"a storage of another machine",
       "01" + sealed_text("another machine", hash_text(32)).substr(2)},
      {"a storage of a 31-byte hash", *seal_text("01", hash_text(31))},
      {"a storage of a 33-byte hash", *seal_text("01", hash_text(33))},
      {"a storage of something else", *seal_text("01", "01abc")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pp::decode_permanent_password_h1_from_storage(c.text), std::nullopt) << c.name;
  }
  // Text without a storage form, the empty one included, is handed back unchanged instead of being
  // reported as an error.
  EXPECT_EQ(pp::decrypt_permanent_password_str_or_original("hunter2"),
            (DecryptedText{"hunter2", false, true}));
  EXPECT_EQ(pp::decrypt_permanent_password_str_or_original(""), (DecryptedText{"", false, true}));
}

// Validation rewrites the record in place, and only the text sealed here under "00" changes, into
// its plain password. The two foreign storages differ: under "00" a box that does not open is an
// error, while under "01" it passes untouched, even without a salt. A "01" storage that does open
// must hold a 32-byte hash and come with a salt.
TEST_F(PermanentPasswordTest, ValidationOfEveryStorageForm) {
  const std::string storage = *seal_text("01", hash_text(32));
  const std::string foreign00 = sealed_text("another machine", "x");
  // The same box under the other tag, so that the tag alone accounts for the different outcomes of
  // the two foreign cases.
  const std::string foreign01 = "01" + foreign00.substr(2);
  const std::string short_hash = *seal_text("01", hash_text(31));
  struct Case {
    std::string name, password, salt;
    std::optional<std::string> error;  // nullopt: passes
    std::string password_after;
  } cases[] = {
      {"empty", "", "", std::nullopt, ""},
      {"plain", "hunter2", "", std::nullopt, "hunter2"},
      {"plain that begins with the tag", "00hunter2", "", std::nullopt, "00hunter2"},
      {"sealed here", *seal_text("00", "old pw"), "", std::nullopt, "old pw"},
      {"sealed elsewhere", foreign00, "s", std::string(pp::kInvalidHashStorage), foreign00},
      {"current storage with a salt", storage, "s", std::nullopt, storage},
      {"current storage without a salt", storage, "", std::string(pp::kHashStorageNeedsSalt),
       storage},
      {"current storage of a short hash", short_hash, "s", std::string(pp::kInvalidHashStorage),
       short_hash},
      {"current storage of another machine", foreign01, "", std::nullopt, foreign01},
  };
  for (const Case& c : cases) {
    Config record;
    record.password = c.password;
    record.salt = c.salt;
    zul_common::Result<void> r = Config::validate_or_decrypt_permanent_password_storage(record);
    EXPECT_EQ(r.ok(), !c.error.has_value()) << c.name;
    // The message is read only when an error is both expected and present; a mismatch has already
    // been reported by the check above.
    if (c.error && !r.ok()) {
      EXPECT_EQ(r.error().message(), *c.error) << c.name;
    }
    // A refused record must keep its password as it was, so that a failed check does not destroy
    // the stored text.
    EXPECT_EQ(record.password, c.password_after) << c.name;
    EXPECT_EQ(record.salt, c.salt) << c.name;
  }
}

// ---- Setting the password and the salt, and the predicates over them ----

class PasswordSetTest : public PermanentPasswordTest {
 protected:
  // The baseline is taken after the first load, because that load itself stores the file and would
  // otherwise count as one store in each test.
  void SetUp() override {
    PermanentPasswordTest::SetUp();
    Config::get();  // the first load writes the file with a new id
    base_stores_ = stores("");
  }
  // Stores written since SetUp.
  size_t new_stores() { return stores("") - base_stores_; }
  // Changes only the configuration in memory. Nothing is validated or written to disk, so a test
  // can set up states that the setters would refuse, and new_stores() does not move.
  static void hold(std::string password, std::string salt) {
    auto config = CONFIG().write();
    config->password = std::move(password);
    config->salt = std::move(salt);
  }
  // Replaces the whole map, so nothing of an earlier preset remains. Both keys are present even
  // when their values are empty, and an empty password then counts as no preset.
  static void preset(std::string password, std::string salt = "") {
    *HARD_SETTINGS().write() = {{"password", std::move(password)}, {"salt", std::move(salt)}};
  }
  // One device stamped with the current time in milliseconds, for the tests that check whether a
  // password change revokes it.
  static std::vector<TrustedDevice> some_devices() {
    TrustedDevice d;
    d.hwid = {1, 2, 3};
    d.time = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    d.id = "123456789";
    return {d};
  }
  // A preset carries its hash as bare "00" text, not sealed under "01" as the local storage is.
  // Unlike hash_text(), this is the hash of a real password, so that it can match one.
  static std::string preset_hash(std::string_view password, std::string_view salt) {
    return "00" + zul_common::base64::encode(pp::compute_permanent_password_h1(password, salt));
  }

  size_t base_stores_ = 0;
};

TEST_F(PasswordSetTest, PredicatesOverTheStorageFormsAndThePreset) {
  const std::string storage = *seal_text("01", hash_text(32));
  const std::string no_hash = *seal_text("01", "not a hash");
  const std::string foreign00 = sealed_text("another machine", "x");
  const std::string foreign01 = "01" + foreign00.substr(2);
  const std::string current_error =
      "Permanent password storage looks current but cannot be decoded as a hash";
  const std::string encrypted_error =
      "Permanent password storage looks encrypted but cannot be decrypted";
  // A preset is in use only while the local password is empty. A local text that cannot be used
  // still hides it: with `foreign00` beside "preset", no password is in effect although the preset
  // itself is usable. A "01" storage that opens to a hash but lacks its salt does not count as a
  // password, and logs nothing.
  struct Case {
    std::string name, password, salt, preset, preset_salt;
    bool has, using_preset, usable_preset;
    std::string error;  // the one error line, or empty
  } cases[] = {
      {"nothing", "", "", "", "", false, false, false, ""},
      {"plain of an older version", "hunter2", "", "", "", true, false, false, ""},
      {"current storage", storage, "s", "", "", true, false, false, ""},
      {"current storage without salt", storage, "", "", "", false, false, false, ""},
      {"current tag without a hash", no_hash, "s", "", "", false, false, false, current_error},
      {"sealed elsewhere", foreign00, "s", "", "", false, false, false, encrypted_error},
      {"current tag that does not open", foreign01, "s", "", "", true, false, false, ""},
      {"plain preset", "", "", "preset", "", true, true, true, ""},
      {"hashed preset", "", "", hash_text(32), "ps", true, true, true, ""},
      {"hashed preset of 31 bytes", "", "", hash_text(31), "ps", false, false, false, ""},
      {"unusable local hides the preset", foreign00, "s", "preset", "", false, false, true,
       encrypted_error},
      {"local beside a preset", "hunter2", "", "preset", "", true, false, true, ""},
  };
  for (const Case& c : cases) {
    hold(c.password, c.salt);
    preset(c.preset, c.preset_salt);
    // A new capture for each case keeps the lines of earlier cases out. All three predicates run
    // under it, and one error line is expected in total, so a second predicate that logged the
    // same problem would fail the test.
    test_support::LogCapture logs;
    EXPECT_EQ(Config::has_permanent_password(), c.has) << c.name;
    EXPECT_EQ(Config::is_using_preset_password(), c.using_preset) << c.name;
    EXPECT_EQ(Config::has_usable_preset_password(), c.usable_preset) << c.name;
    EXPECT_EQ(logs.messages(Level::Error),
              c.error.empty() ? std::vector<std::string>() : std::vector<std::string>{c.error})
        << c.name;
  }
  // From here on the checks use the state left by the last case: the local password "hunter2"
  // beside the preset "preset". Reordering the cases changes what they see.
  EXPECT_EQ(Config::get_preset_password_storage_and_salt(),
            (std::pair<std::string, std::string>("preset", "")));
  HARD_SETTINGS().write()->clear();
  EXPECT_EQ(Config::get_preset_password_storage_and_salt(),
            (std::pair<std::string, std::string>()));
  EXPECT_EQ(Config::get_local_permanent_password_storage_and_salt(),
            (std::pair<std::string, std::string>("hunter2", "")));
}

// Follows a password from the setter to the file. The salt is made along the way, and the hash has
// to be computed with the same salt that is stored, or the password could not be checked later.
TEST_F(PasswordSetTest, ANewPasswordIsStoredAsItsSaltedHash) {
  ASSERT_TRUE(Config::set_permanent_password("s3cret pw"));
  const auto [storage, salt] = Config::get_local_permanent_password_storage_and_salt();
  EXPECT_EQ(storage.size(), 118u);
  EXPECT_TRUE(storage.starts_with("01"));
  ASSERT_EQ(salt.size(), 32u);
  // The alphabet is UTF-32 text while the salt is a byte string, hence the cast for each
  // character.
  for (char ch : salt)
    EXPECT_NE(pp::kSaltAlphabet.find(static_cast<char32_t>(ch)), std::u32string_view::npos);
  EXPECT_EQ(pp::decode_permanent_password_h1_from_storage(storage),
            pp::compute_permanent_password_h1("s3cret pw", salt));
  EXPECT_TRUE(Config::has_permanent_password());
  // Salt and password go out in a single store, so the file does not pass through a state with
  // only one of them.
  EXPECT_EQ(new_stores(), 1u);
  const Config disk = Config::load_<Config>("");
  EXPECT_EQ(disk.password, storage);  // the current form is written as it is
  EXPECT_EQ(disk.salt, salt);
  EXPECT_EQ(Config::get_salt(), salt);
}

// Setting the password it already has is not a shortcut: each round stores again, yields a
// different storage text and empties the list of trusted devices.
TEST_F(PasswordSetTest, EverySetOfAPasswordWritesAFreshStorageAndRevokesTrustedDevices) {
  std::vector<std::string> storages;
  for (int i = 0; i < 2; ++i) {
    Config::set_trusted_devices(some_devices());
    ASSERT_EQ(Config::get_trusted_devices().size(), 1u);
    // Counted after the devices were stored, so the one further store of the "2" file belongs to
    // their removal.
    const size_t config2_stores = stores("2");
    ASSERT_TRUE(Config::set_permanent_password("same"));
    storages.push_back(Config::get_local_permanent_password_storage_and_salt().first);
    EXPECT_TRUE(Config::get_trusted_devices().empty());
    EXPECT_EQ(stores("2"), config2_stores + 1);
  }
  EXPECT_NE(storages[0], storages[1]);
  EXPECT_EQ(new_stores(), 2u);
}

// With no local password, setting the empty one succeeds without a store and leaves the devices
// trusted. With one present, it is cleared on disk as well and the devices are revoked.
TEST_F(PasswordSetTest, TheEmptyPasswordRemovesOnlyWhatExists) {
  Config::set_trusted_devices(some_devices());
  const size_t config2_stores = stores("2");
  EXPECT_TRUE(Config::set_permanent_password(""));
  EXPECT_EQ(new_stores(), 0u);
  EXPECT_EQ(stores("2"), config2_stores);
  EXPECT_EQ(Config::get_trusted_devices().size(), 1u);

  hold("hunter2", "");
  EXPECT_TRUE(Config::set_permanent_password(""));
  EXPECT_EQ(Config::get_local_permanent_password_storage_and_salt().first, "");
  EXPECT_EQ(new_stores(), 1u);
  EXPECT_EQ(Config::load_<Config>("").password, "");
  EXPECT_TRUE(Config::get_trusted_devices().empty());
}

// While no local password exists, one that matches the preset is accepted but not stored. A hashed
// preset is compared by hashing the new password with the preset's own salt: a hash made with
// "other" beside the salt "ps" does not match, so a local password is stored.
TEST_F(PasswordSetTest, APasswordEqualToThePresetKeepsThePreset) {
  struct Case {
    std::string name, preset, preset_salt;
    bool matches;
  } cases[] = {
      {"plain", "preset-pw", "", true},
      {"hashed", preset_hash("preset-pw", "ps"), "ps", true},
      {"hashed under another salt", preset_hash("preset-pw", "other"), "ps", false},
      {"hash of 31 bytes", hash_text(31), "ps", false},
  };
  for (const Case& c : cases) {
    // Cases that do not match leave a local password behind, which would keep the next case from
    // comparing with the preset at all.
    hold("", "");
    preset(c.preset, c.preset_salt);
    const size_t before = new_stores();
    EXPECT_TRUE(Config::set_permanent_password("preset-pw")) << c.name;
    EXPECT_EQ(Config::get_local_permanent_password_storage_and_salt().first.empty(), c.matches)
        << c.name;
    EXPECT_EQ(new_stores(), before + (c.matches ? 0 : 1)) << c.name;
  }

  hold("", "");
  preset("preset-pw");
  ASSERT_TRUE(Config::is_using_preset_password());
  EXPECT_TRUE(Config::set_permanent_password("another"));
  EXPECT_FALSE(Config::is_using_preset_password());
  // Once a local password exists, setting the preset's replaces it.
  EXPECT_TRUE(Config::set_permanent_password("preset-pw"));
  // The storage is decoded and compared as a hash under the local salt, since the sealed text
  // itself differs from one set to the next.
  EXPECT_EQ(pp::decode_permanent_password_h1_from_storage(
                Config::get_local_permanent_password_storage_and_salt().first),
            pp::compute_permanent_password_h1("preset-pw", Config::get_salt()));
}

TEST_F(PasswordSetTest, ChangingCanBeDisabled) {
  BUILTIN_SETTINGS().write()->insert_or_assign("disable-change-permanent-password", "Y");
  EXPECT_FALSE(Config::set_permanent_password("pw"));
  // Removal is refused too. Without the setting, the same call returns true even when there is
  // nothing to remove.
  EXPECT_FALSE(Config::set_permanent_password(""));
  EXPECT_EQ(Config::get_local_permanent_password_storage_and_salt(),
            (std::pair<std::string, std::string>()));
  EXPECT_EQ(new_stores(), 0u);
}

// The first get_salt() makes the salt and stores it; the second returns the same text without
// another store.
TEST_F(PasswordSetTest, ASaltIsMadeOnceAndStored) {
  const std::string salt = Config::get_salt();
  ASSERT_EQ(salt.size(), 32u);
  for (char ch : salt)
    EXPECT_NE(pp::kSaltAlphabet.find(static_cast<char32_t>(ch)), std::u32string_view::npos);
  EXPECT_EQ(Config::get_salt(), salt);
  EXPECT_EQ(new_stores(), 1u);
  EXPECT_EQ(Config::load_<Config>("").salt, salt);
}

// A hash can only be checked with the salt it was made with, so replacing that salt would lock the
// password out. Sealed texts that do not open here are protected as well. An empty salt beside a
// hash may be filled in, with a warning. "0" is shorter than a two-character tag and must be
// treated as plain.
TEST_F(PasswordSetTest, ASaltIsProtectedWhileAHashDependsOnIt) {
  const std::string storage = *seal_text("01", hash_text(32));
  struct Case {
    std::string name, password, salt;
    bool replaced;
    Level level;  // of the one log line; Off for none
    std::string line;
  } cases[] = {
      {"current storage", storage, "old", false, Level::Error,
       "Refusing to set salt because permanent password is hashed"},
      {"current storage without salt", storage, "", true, Level::Warn,
       "Salt is empty but permanent password is hashed and salt is empty"},
      {"current tag that does not open", "01" + sealed_text("elsewhere", "x").substr(2), "old",
       false, Level::Error, "Refusing to set salt because permanent password is hashed"},
      {"sealed elsewhere", sealed_text("elsewhere", "x"), "old", false, Level::Error,
       "Refusing to set salt because permanent password is hashed"},
      {"plain", "hunter2", "old", true, Level::Off, ""},
      {"one byte", "0", "old", true, Level::Off, ""},
      {"none", "", "old", true, Level::Off, ""},
  };
  for (const Case& c : cases) {
    hold(c.password, c.salt);
    const size_t before = new_stores();
    test_support::LogCapture logs;
    Config::set_salt("new salt");
    EXPECT_EQ(Config::get_local_permanent_password_storage_and_salt().second,
              c.replaced ? "new salt" : c.salt)
        << c.name;
    EXPECT_EQ(new_stores(), before + (c.replaced ? 1 : 0)) << c.name;
    // Errors and warnings are gathered into one list, so an extra line at either level fails the
    // comparison. The level of the expected line is checked separately below.
    std::vector<std::string> lines;
    for (Level level : {Level::Error, Level::Warn})
      for (const std::string& m : logs.messages(level)) lines.push_back(m);
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>() : std::vector<std::string>{c.line})
        << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.contains(c.level, c.line)) << c.name;
    }
  }
  // Setting the salt it already has must not cause a store, even where replacing it is allowed.
  hold("hunter2", "same");
  const size_t before = new_stores();
  Config::set_salt("same");
  EXPECT_EQ(new_stores(), before);
}

// The length counts characters, not bytes: U+00E9 takes two bytes in UTF-8, so three of them give
// six. An empty alphabet yields an empty text, as there is nothing to draw from.
TEST_F(PasswordSetTest, RandomTextOfTheAlphabet) {
  EXPECT_EQ(Config::get_auto_password_with_chars(0, pp::kSaltAlphabet), "");
  EXPECT_EQ(Config::get_auto_password_with_chars(5, U""), "");
  EXPECT_EQ(Config::get_auto_password_with_chars(3, U"\u00e9"), "\xC3\xA9\xC3\xA9\xC3\xA9");
  // With fair draws, the chance that 200 of them miss one of the two digits is 2 to the power of
  // -199, so the test does not fail by luck. Seeing both shows that the first and the last
  // character of the alphabet can be drawn.
  const std::string digits = Config::get_auto_password_with_chars(200, U"01");
  EXPECT_EQ(digits.size(), 200u);
  EXPECT_NE(digits.find('0'), std::string::npos);
  EXPECT_NE(digits.find('1'), std::string::npos);
  EXPECT_EQ(digits.find_first_not_of("01"), std::string::npos);
}

}  // namespace
