// The stored forms of the permanent password: the hash, the "01" storage and the check that
// every load and store of Config runs on it.
#include "libs/zul_common/src/config/permanent_password.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "libs/zul_common/src/base64.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/password_security.h"
#include "tests/zul_common/config/store_fixture.h"

namespace {

using config_test::Bytes;
using config_test::sealed_text;
using zul_common::config::Config;
using zul_common::password_security::DecryptedText;
using zul_common::password_security::seal_text;
namespace pp = zul_common::config::permanent_password;

std::string hash_text(size_t bytes, uint8_t fill = 7) {
  return "00" + zul_common::base64::encode(Bytes(bytes, fill));
}

class PermanentPasswordTest : public config_test::StoreTest {};

TEST_F(PermanentPasswordTest, TheHashIsSha256OfPasswordThenSalt) {
  unsigned char expected[32];
  const std::string joined =
      "hunter2"
      "0123456789abcdefghijkmnpqrstuvwx";
  crypto_hash_sha256(expected, reinterpret_cast<const unsigned char*>(joined.data()),
                     joined.size());
  pp::H1 h1 = pp::compute_permanent_password_h1("hunter2", "0123456789abcdefghijkmnpqrstuvwx");
  EXPECT_TRUE(std::equal(h1.begin(), h1.end(), expected));
  EXPECT_NE(pp::compute_permanent_password_h1("hunter2", "x"), h1);
}

TEST_F(PermanentPasswordTest, TheCurrentStorageOpensToItsHash) {
  const pp::H1 h1 = pp::compute_permanent_password_h1("pw", "salt");
  const std::string text = "00" + zul_common::base64::encode(h1);
  ASSERT_EQ(text.size(), 46u);
  const std::string storage = *seal_text("01", text);
  EXPECT_EQ(storage.size(), 118u);
  EXPECT_EQ(pp::decrypt_permanent_password_str_or_original(storage),
            (DecryptedText{text, true, false}));
  EXPECT_EQ(pp::decode_permanent_password_h1_from_storage(storage), h1);
}

TEST_F(PermanentPasswordTest, OtherTextsHoldNoHash) {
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
  EXPECT_EQ(pp::decrypt_permanent_password_str_or_original("hunter2"),
            (DecryptedText{"hunter2", false, true}));
  EXPECT_EQ(pp::decrypt_permanent_password_str_or_original(""), (DecryptedText{"", false, true}));
}

TEST_F(PermanentPasswordTest, ValidationOfEveryStorageForm) {
  const std::string storage = *seal_text("01", hash_text(32));
  const std::string foreign00 = sealed_text("another machine", "x");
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
    if (c.error && !r.ok()) {
      EXPECT_EQ(r.error().message(), *c.error) << c.name;
    }
    EXPECT_EQ(record.password, c.password_after) << c.name;
    EXPECT_EQ(record.salt, c.salt) << c.name;
  }
}

}  // namespace
