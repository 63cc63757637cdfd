// The Config record against real files: the first load with its id migration, the stored
// forms written by a store, and the whole-record setter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/base64.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/password_security.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"
#include "tests/zul_common/config/store_fixture.h"

namespace {

using config_test::Bytes;
using config_test::default_auto_id;
using config_test::sealed_text;
using zul_common::config::CONFIG;
using zul_common::config::Config;
using zul_common::config::KEY_PAIR;
using zul_common::log::Level;
using zul_common::password_security::decrypt_str_or_original;
using zul_common::password_security::encrypt_str_or_original;

// Follows the id, password, salt and key pair of Config between a real file and memory. The id is
// plain in memory, while a store writes it sealed as enc_id and leaves no id line, so tests read
// it back through id_on_disk. The first Config::get after a start loads the file and migrates or
// makes the id, so the planted file, the machine's settings and the log capture must be in place
// before it. restart() begins the next such start.
constexpr std::string_view kInvalidIdWarning = "ID is invalid, generating new one";

class ConfigRecordTest : public config_test::StoreTest {
 protected:
  void write_raw(const std::string& text) { test_support::write_file(config_file(""), text); }
  // A missing file reads as empty text, so a check for a substring fails normally instead of
  // dereferencing an empty optional.
  std::string raw() { return test_support::read_file(config_file("")).value_or(""); }
  Config on_disk() { return Config::load_<Config>(""); }
  // Text that does not open is returned as it is, so tests that need proof of sealing check the
  // decrypted flag separately.
  std::string id_on_disk() { return decrypt_str_or_original(on_disk().enc_id).text; }
};

TEST_F(ConfigRecordTest, FirstStartMakesAnIdAndWritesTheFile) {
  test_support::LogCapture logs;
  EXPECT_EQ(Config::get().id, default_auto_id());
  EXPECT_TRUE(logs.contains(Level::Warn, std::string(kInvalidIdWarning)));
  EXPECT_EQ(logs.records().front().target, "zul_common::config");
  EXPECT_EQ(stores(""), 1u);

  Config disk = on_disk();
  EXPECT_TRUE(decrypt_str_or_original(disk.enc_id).decrypted);
  EXPECT_EQ(id_on_disk(), default_auto_id());
  // The ciphertext is checked by opening it and then cleared. The rest must equal a default
  // record, which also shows that the plain id did not reach the file.
  disk.enc_id.clear();
  EXPECT_EQ(disk, Config{});
  const std::string text = raw();
  EXPECT_THAT(text, testing::HasSubstr("key_pair = [\n    [],\n    [],\n]\n"));
  EXPECT_THAT(text, testing::HasSubstr("\n[keys_confirmed]\n"));
  // The pattern is tied to the start of a line, because a plain search for "id =" would also match
  // inside "enc_id =".
  EXPECT_THAT(text, testing::Not(testing::ContainsRegex("(^|\n)id =")));
}

TEST_F(ConfigRecordTest, APlainIdOfAnOlderFileIsSealedAndKept) {
  const std::string ids[] = {
      "123456789",
      // Not Base64 past its first 26 characters, so not sealed text, though it starts with the tag.
      "00" + std::string(26, 'A') + "\xCF\xA4",
  };
  for (const std::string& id : ids) {
    restart();
    // The salt plays no part in the migration; it shows that the rewrite carries the other fields
    // along.
    write_raw("id = '" + id + "'\nsalt = 'kept'\n");
    test_support::LogCapture logs;
    Config c = Config::get();
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.enc_id, "");  // memory keeps what was loaded
    EXPECT_FALSE(logs.contains(Level::Warn, std::string(kInvalidIdWarning))) << id;
    EXPECT_EQ(stores(""), 1u);
    EXPECT_TRUE(decrypt_str_or_original(on_disk().enc_id).decrypted) << id;
    EXPECT_EQ(id_on_disk(), id);
    EXPECT_EQ(on_disk().salt, "kept");
    EXPECT_THAT(raw(), testing::Not(testing::ContainsRegex("(^|\n)id =")));
    // The plain id line is gone by now, so this start can take the id only from enc_id.
    restart();
    EXPECT_EQ(Config::get().id, id) << "after a restart";
  }
}

// An enc_id that does not open wins over a plain id beside it: id = '1' is not used as a fallback.
// Sealed text in the id field is refused as well, even when it was sealed on this machine, as with
// "55".
TEST_F(ConfigRecordTest, AnIdThatCannotBeReadHereIsReplaced) {
  struct Case {
    std::string name, file;
  } cases[] = {
      {"enc_id of another machine",
       "enc_id = '" + sealed_text("another machine", "987654321") + "'\n"},
      {"enc_id of another machine beside a plain id",
       "id = '1'\nenc_id = '" + sealed_text("another machine", "987654321") + "'\n"},
      {"an id that is sealed, without enc_id",
       "id = '" + sealed_text(machine_.machine_id, "55") + "'\n"},
      {"an id sealed on another machine, without enc_id",
       "id = '" + sealed_text("another machine", "55") + "'\n"},
      {"an empty file", ""},
  };
  for (const Case& c : cases) {
    restart();
    write_raw(c.file);
    test_support::LogCapture logs;
    EXPECT_EQ(Config::get().id, default_auto_id()) << c.name;
    EXPECT_TRUE(logs.contains(Level::Warn, std::string(kInvalidIdWarning))) << c.name;
    // id_on_disk alone would also accept an id stored in plain text, so the sealing is checked on
    // its own.
    EXPECT_TRUE(decrypt_str_or_original(on_disk().enc_id).decrypted) << c.name;
    EXPECT_EQ(id_on_disk(), default_auto_id()) << c.name;
  }
}

TEST_F(ConfigRecordTest, ASealedIdIsOpenedWithoutWriting) {
  const std::string enc_id = sealed_text(machine_.machine_id, "424242");
  write_raw("enc_id = '" + enc_id + "'\n");
  test_support::LogCapture logs;
  EXPECT_EQ(Config::get().id, "424242");
  // The ciphertext from the file stays in memory next to the opened id.
  EXPECT_EQ(Config::get().enc_id, enc_id);
  EXPECT_EQ(stores(""), 0u);
  EXPECT_THAT(logs.messages(), testing::IsEmpty());
}

TEST_F(ConfigRecordTest, WithoutAWayToMakeAnIdNothingIsWritten) {
  // The automatic id is made from the hardware address, so without one no id can be made.
  machine_.mac.reset();
  test_support::LogCapture logs;
  EXPECT_EQ(Config::get(), Config{});
  // This vector constructor takes a count and a value: the same line is expected three times.
  EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>(3, "Failed to generate new id"));
  EXPECT_EQ(stores(""), 0u);
  EXPECT_FALSE(std::filesystem::exists(config_file("")));
}

TEST_F(ConfigRecordTest, StoringAgainKeepsEveryCiphertext) {
  write_raw("enc_id = '" + sealed_text(machine_.machine_id, "31337") + "'\n");
  Config c = Config::get();
  // This password exists only in memory, so the first store has to seal it and the second has to
  // find and reuse that ciphertext.
  c.password = "an older plain password";
  Config::store(c);
  const Config first = on_disk();
  Config::store(c);
  EXPECT_EQ(on_disk(), first);
  EXPECT_EQ(decrypt_str_or_original(first.password).text, "an older plain password");
  // The id did not change, so even the first store keeps the enc_id that came from the file.
  EXPECT_EQ(first.enc_id, c.enc_id);
  EXPECT_EQ(decrypt_str_or_original(first.enc_id).text, "31337");
}

TEST_F(ConfigRecordTest, AStoreWritesTheIdHeldNotTheEncIdReceived) {
  Config c = Config::get();
  c.id = "received";
  // The two fields disagree on purpose. The file must end up with "received" sealed, while memory
  // keeps the enc_id it was given, so after a set the enc_id in memory need not match the one on
  // disk.
  c.enc_id = encrypt_str_or_original("something else", 128);
  EXPECT_TRUE(Config::set(c));
  EXPECT_EQ(id_on_disk(), "received");
  EXPECT_EQ(Config::get().enc_id, c.enc_id);

  // An id of any length is sealed, so it is still there at the next start.
  c.id = std::string(129, '9');
  EXPECT_TRUE(Config::set(c));
  EXPECT_EQ(decrypt_str_or_original(on_disk().enc_id).text, c.id);
  restart();
  EXPECT_EQ(Config::get().id, c.id);
}

TEST_F(ConfigRecordTest, ASealedPasswordIsOpenedInMemoryAndKeepsItsCiphertext) {
  const std::string sealed = sealed_text(machine_.machine_id, "old password");
  write_raw("enc_id = '" + sealed_text(machine_.machine_id, "1") + "'\npassword = '" + sealed +
            "'\n");
  EXPECT_EQ(Config::get().password, "old password");
  // Any real change would do here; it forces a store, which must write the planted ciphertext and
  // not a new one for the opened password.
  Config::set_key_confirmed(true);
  EXPECT_EQ(on_disk().password, sealed);
}

TEST_F(ConfigRecordTest, APasswordStorageOfTheCurrentFormIsWrittenUnchanged) {
  // The storage form has two layers: "00" followed by the Base64 of 32 bytes, and that text sealed
  // again under the tag "01".
  const std::string hash_text = "00" + zul_common::base64::encode(Bytes(32, 3));
  const std::string storage = *zul_common::password_security::seal_text("01", hash_text);
  Config c = Config::get();
  c.password = storage;
  c.salt = "salt";
  Config::store(c);
  EXPECT_EQ(on_disk().password, storage);
  EXPECT_EQ(on_disk().salt, "salt");
}

TEST_F(ConfigRecordTest, AnInvalidPasswordStorageIsWrittenEmpty) {
  // Sealed under another machine id, this can be neither opened nor accepted as a password
  // storage.
  const std::string foreign = sealed_text("another machine", "their password");
  write_raw("enc_id = '" + sealed_text(machine_.machine_id, "1") + "'\npassword = '" + foreign +
            "'\nsalt = 'theirs'\n");
  test_support::LogCapture logs;
  EXPECT_EQ(Config::get().password, foreign);
  EXPECT_TRUE(logs.contains(Level::Error,
                            "Failed to validate or decrypt permanent password storage: Invalid "
                            "permanent password encrypted hash storage"));

  // The change forces a store. Password and salt are cleared together, but only in what is
  // written: the record in memory keeps both, as the last two checks show.
  Config::set_key_confirmed(true);
  EXPECT_TRUE(logs.contains(Level::Error,
                            "Clearing invalid permanent password storage before storing config: "
                            "Invalid permanent password encrypted hash storage"));
  EXPECT_EQ(on_disk().password, "");
  EXPECT_EQ(on_disk().salt, "");
  EXPECT_EQ(Config::get().password, foreign);
  EXPECT_EQ(Config::get().salt, "theirs");
}

TEST_F(ConfigRecordTest, SetWritesOnlyARealChange) {
  Config c = Config::get();
  // The count is not zero here, because the first get made an id and stored it; the checks below
  // therefore count from this value.
  const size_t before = stores("");
  EXPECT_FALSE(Config::set(c));
  EXPECT_EQ(stores(""), before);

  c.keys_confirmed = {{"b", true}, {"a", false}};
  EXPECT_TRUE(Config::set(c));
  EXPECT_EQ(stores(""), before + 1);
  // The map is built again in another insertion order. Records are compared by content, so this is
  // no change and nothing is written.
  Config same_entries = c;
  same_entries.keys_confirmed.clear();
  same_entries.keys_confirmed.emplace("a", false);
  same_entries.keys_confirmed.emplace("b", true);
  EXPECT_FALSE(Config::set(same_entries));
  EXPECT_EQ(stores(""), before + 1);
  EXPECT_EQ(on_disk().keys_confirmed, c.keys_confirmed);
}

TEST_F(ConfigRecordTest, ANewKeyPairEmptiesTheCache) {
  const zul_common::config::KeyPair old_pair{Bytes(64, 1), Bytes(32, 2)};
  const zul_common::config::KeyPair new_pair{Bytes(64, 3), Bytes(32, 4)};
  write_key_pair_file(old_pair);
  // This call also fills the cache, which the set below has to empty because its pair differs.
  EXPECT_EQ(Config::get_key_pair(), old_pair);

  Config c = Config::get();
  c.key_pair = new_pair;
  test_support::LogCapture logs;
  EXPECT_TRUE(Config::set(c));
  EXPECT_TRUE(logs.contains(Level::Info, "key pair cache invalidated"));
  EXPECT_FALSE(KEY_PAIR().lock()->has_value());
  EXPECT_EQ(Config::get_key_pair(), new_pair);  // from the file again

  logs.clear();
  // Changing another field makes set write, while the pair equals the cached one, so the cache is
  // kept and nothing is logged.
  c.key_confirmed = true;
  EXPECT_TRUE(Config::set(c));  // the cache holds the same pair
  c.key_pair = old_pair;
  // With the cache emptied first, even a different pair leaves nothing to invalidate, so the log
  // stays empty.
  KEY_PAIR().lock()->reset();
  EXPECT_TRUE(Config::set(c));  // the cache is empty
  EXPECT_THAT(logs.messages(), testing::IsEmpty());
}

}  // namespace
