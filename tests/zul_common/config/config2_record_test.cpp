// The Config2 record against real files: the first load that seals plain secrets, the store
// that keeps unchanged ciphertexts, and the whole-record setter.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/password_security.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"
#include "tests/zul_common/config/store_fixture.h"

namespace {

using config_test::sealed_text;
using zul_common::config::Config;
using zul_common::config::Config2;
using zul_common::config::Socks5Server;
using zul_common::log::Level;
using zul_common::password_security::decrypt_str_or_original;
using zul_common::password_security::DecryptedText;

// Takes the Config2 record through load, sealing and store on real files. A test plants a file
// with write_raw or starts without one, goes through Config2::get or Config2::set, and compares
// the record in memory, the file and the number of stores. on_disk parses the file with load_
// instead of get, so its secrets are still in stored form and are opened with
// decrypt_str_or_original. restart() stands for a new process: the next get loads the file again
// and the store count begins at zero.
class Config2RecordTest : public config_test::StoreTest {
 protected:
  void write_raw(const std::string& text) { test_support::write_file(config_file("2"), text); }
  Config2 on_disk() { return Config::load_<Config2>("2"); }
};

TEST_F(Config2RecordTest, FirstStartWithoutAFileWritesNothing) {
  EXPECT_EQ(Config2::get(), Config2{});
  EXPECT_EQ(stores("2"), 0u);
  EXPECT_FALSE(std::filesystem::exists(config_file("2")));
}

// A PIN or proxy password longer than a short secret is sealed too, not stored as empty.
TEST_F(Config2RecordTest, LongSecretsAreSealedAndSurviveARestart) {
  Config2 c;
  c.unlock_pin = std::string(129, '7');
  c.socks = Socks5Server{"p:1", "u", std::string(5000, 'w')};
  EXPECT_TRUE(Config2::set(c));
  // Only the PIN is opened here; the long proxy password is covered by the whole-record comparison
  // after the restart.
  EXPECT_EQ(decrypt_str_or_original(on_disk().unlock_pin).text, c.unlock_pin);
  restart();
  EXPECT_EQ(Config2::get(), c);
}

// Each case goes through two starts. The first loads plain text, returns it as it was and stores
// once; the second loads the sealed form, returns the same record and stores nothing.
TEST_F(Config2RecordTest, PlainSecretsAreSealedAtOnce) {
  struct Case {
    std::string name, file;
    Config2 in_memory;
  } cases[] = {
      {"unlock PIN", "unlock_pin = '2468'\nserial = 3\n",
       [] {
         Config2 c;
         c.unlock_pin = "2468";
         c.serial = 3;
         return c;
       }()},
      {"proxy password", "[socks]\nproxy = 'p:1'\nusername = 'u'\npassword = 'pw'\n",
       [] {
         Config2 c;
         c.socks = Socks5Server{"p:1", "u", "pw"};
         return c;
       }()},
  };
  for (const Case& c : cases) {
    restart();
    write_raw(c.file);
    EXPECT_EQ(Config2::get(), c.in_memory) << c.name;
    EXPECT_EQ(stores("2"), 1u) << c.name;
    Config2 disk = on_disk();
    // The secrets are opened in place, so that the whole record can be compared afterwards and a
    // change to another field, such as serial = 3, would show too.
    std::string& pin = disk.unlock_pin;
    std::string* pw = disk.socks ? &disk.socks->password : nullptr;
    // A case plants only one of the two secrets, so the other is empty or absent and has no sealed
    // form to check.
    if (!pin.empty()) {
      EXPECT_TRUE(pin.starts_with("00")) << c.name;
      pin = decrypt_str_or_original(pin).text;
    }
    if (pw != nullptr) {
      EXPECT_TRUE(pw->starts_with("00")) << c.name;
      *pw = decrypt_str_or_original(*pw).text;
    }
    EXPECT_EQ(disk, c.in_memory) << c.name;

    restart();  // the next start finds nothing to seal
    EXPECT_EQ(Config2::get(), c.in_memory) << c.name;
    EXPECT_EQ(stores("2"), 0u) << c.name;
  }
}

// Text sealed under another machine id cannot be opened here, so the ciphertext itself stands in
// memory as the value.
TEST_F(Config2RecordTest, SecretsThatDoNotOpenHereAreKeptAsTheyAre) {
  const std::string pin = sealed_text("another machine", "1357");
  const std::string pw = sealed_text("another machine", "their proxy password");
  write_raw("unlock_pin = '" + pin + "'\n[socks]\nproxy = 'p:1'\npassword = '" + pw + "'\n");
  test_support::LogCapture logs;
  Config2 c = Config2::get();
  EXPECT_EQ(c.unlock_pin, pin);
  EXPECT_EQ(c.socks->password, pw);
  EXPECT_EQ(stores("2"), 0u);

  // Every store writes them back unchanged, with one complaint each.
  Config::set_option("some-option", "1");
  EXPECT_EQ(logs.count("Duplicate encryption!"), 2u);
  EXPECT_EQ(on_disk().unlock_pin, pin);
  EXPECT_EQ(on_disk().socks->password, pw);
}

TEST_F(Config2RecordTest, AnUnreadableFileGivesTheDefaultUntilTheNextStore) {
  // The first file has a string where a table belongs, the second repeats a key. Both fail as a
  // whole: the valid serial = 1 is not salvaged.
  for (std::string file : {"serial = 1\nsocks = 'p:1'\n", "serial = 1\nserial = 2\n"}) {
    restart();
    write_raw(file);
    test_support::LogCapture logs;
    EXPECT_EQ(Config2::get(), Config2{}) << file;
    EXPECT_EQ(logs.messages(Level::Error),
              std::vector<std::string>({fmt::format("Failed to load config '{}': Bad TOML data",
                                                    config_file("2").string())}))
        << file;
    EXPECT_EQ(test_support::read_file(config_file("2")), file);

    // The store writes the record held in memory, which is the default plus this option, so it
    // replaces the unreadable file.
    Config::set_option("allow-websocket", "Y");
    Config2 expected;
    expected.options = {{"allow-websocket", "Y"}};
    EXPECT_EQ(on_disk(), expected) << file;
  }
}

TEST_F(Config2RecordTest, StoringAnUnchangedRecordKeepsTheCiphertexts) {
  Config2 c;
  c.unlock_pin = "2468";
  c.socks = Socks5Server{"p:1", "u", "pw"};
  EXPECT_TRUE(Config2::set(c));
  const Config2 first = on_disk();
  EXPECT_NE(first.unlock_pin, "2468");
  // store is called directly because set would find the record equal to the one held and write
  // nothing.
  Config2::store(c);
  EXPECT_EQ(on_disk(), first);

  c.unlock_pin = "1111";
  EXPECT_TRUE(Config2::set(c));
  EXPECT_NE(on_disk().unlock_pin, first.unlock_pin);
  // Reuse is decided for each secret on its own: a new PIN must not cause the unchanged proxy
  // password to be sealed again.
  EXPECT_EQ(on_disk().socks->password, first.socks->password);
  EXPECT_EQ(decrypt_str_or_original(on_disk().unlock_pin), (DecryptedText{"1111", true, false}));
}

TEST_F(Config2RecordTest, SetWritesOnlyARealChange) {
  Config2 c;
  // Without a file the record held is the default, so setting a default record is no change.
  EXPECT_FALSE(Config2::set(c));
  EXPECT_EQ(stores("2"), 0u);

  c.socks = Socks5Server{};  // present but empty differs from absent
  EXPECT_TRUE(Config2::set(c));
  EXPECT_EQ(stores("2"), 1u);
  EXPECT_THAT(*test_support::read_file(config_file("2")),
              testing::HasSubstr("[socks]\nproxy = ''\nusername = ''\npassword = ''\n"));
  EXPECT_FALSE(Config2::set(c));
  EXPECT_EQ(stores("2"), 1u);
}

TEST_F(Config2RecordTest, AProxyTableWithAnExtraKeyIsWrittenWithoutIt) {
  write_raw("[socks]\nproxy = 'p:1'\nport = 1080\n");
  EXPECT_EQ(Config2::get().socks, (Socks5Server{"p:1", "", ""}));
  // An unrelated option is enough to rewrite the whole file from the record's fields, and a key
  // that has no field is lost.
  Config::set_option("k", "v");
  EXPECT_THAT(*test_support::read_file(config_file("2")), testing::Not(testing::HasSubstr("port")));
}

}  // namespace
