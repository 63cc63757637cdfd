// Sealing and opening of stored secrets: the text forms, the accepted box layouts, the key
// fallback and the length limits.
#include "libs/zul_common/src/password_security.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/base64.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "tests/support/log_capture.h"
#include "tests/zul_common/config/store_fixture.h"

namespace {

using config_test::bytes_of;
using config_test::seal_by_hand;
using config_test::sealed_text;
using config_test::tagged;
using zul_common::config::Config;
using zul_common::config::keep_encrypted_storage_if_plaintext_unchanged;
using zul_common::config::KEY_PAIR;
using zul_common::log::Level;
using zul_common::password_security::decrypt_str_or_original;
using zul_common::password_security::DecryptedText;
using zul_common::password_security::encrypt_str_or_original;
using zul_common::password_security::symmetric_crypt;

using config_test::Bytes;

class PasswordSecurityTest : public config_test::StoreTest {
 protected:
  // The filler bytes do not form a box that opens, so these texts test the form and the length
  // alone.
  std::string b64_of_size(size_t n) { return zul_common::base64::encode(Bytes(n, 0xA5)); }
};

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(PasswordSecurityTest, TextsThatDoNotOpenAreReturnedAsTheyAre) {
  // 20 bytes encode to 28 characters of which the last is one "=", so cutting off the final
  // character removes exactly the padding.
  const std::string box20 = zul_common::base64::encode(Bytes(20, 0x5A));  // "...=" padded
  struct Case {
    std::string name, text;
    // Expected third field of the result. It is true for text that does not have the form of a
    // sealed one: a wrong tag, invalid Base64, or a box below 16 bytes, the size of the MAC alone.
    // A well-formed box that fails to open gives false, as does the empty text, so a secret sealed
    // under another key is not taken for plain text.
    bool should_store;
  } cases[] = {
      {"empty", "", false},
      {"one character", "x", true},
      {"the tag alone", "00", true},
      {"a box of 15 bytes", "00" + b64_of_size(15), true},
      {"a box of 16 bytes that does not open", "00" + b64_of_size(16), false},
      {"a box of 60 bytes that does not open", "00" + b64_of_size(60), false},
      {"padding missing", "00" + box20.substr(0, box20.size() - 1), true},
      {"a line break inside", "00" + box20.substr(0, 8) + "\n" + box20.substr(8), true},
      {"a stray character", "00" + box20.substr(0, 8) + "*" + box20.substr(8), true},
      {"trailing blank", "00" + box20 + " ", true},
      {"URL-safe alphabet", "00" + std::string(28, '-'), true},
      {"bytes beyond ASCII", "00" + std::string(26, 'A') + "\xCF\xA4", true},
      {"another tag", "01" + b64_of_size(60), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decrypt_str_or_original(c.text), (DecryptedText{c.text, false, c.should_store}))
        << c.name;
  }
}

TEST_F(PasswordSecurityTest, EncryptedTextsOpenToTheSecret) {
  for (const std::string& secret :
       std::vector<std::string>{"1", "a PIN", "\xC3\xA9t\xC3\xA9", repeat("z", 128)}) {
    std::string sealed = encrypt_str_or_original(secret, 128);
    // Stops before the size check when the secret came back unsealed. For the secret "1" the box
    // has 42 bytes, which is 56 Base64 characters and 58 with the tag.
    ASSERT_TRUE(sealed.starts_with("00")) << secret;
    // "00" and the Base64 of a 41-byte header plus the secret.
    EXPECT_EQ(sealed.size(), 2 + 4 * ((secret.size() + 41 + 2) / 3)) << secret;
    EXPECT_EQ(decrypt_str_or_original(sealed), (DecryptedText{secret, true, false})) << secret;
  }
}

TEST_F(PasswordSecurityTest, EachEncryptionDrawsAFreshNonce) {
  std::string a = encrypt_str_or_original("same secret", 128);
  std::string b = encrypt_str_or_original("same secret", 128);
  // Equal secrets must not give equal texts. Both still open, so the nonce has to travel inside
  // the box.
  EXPECT_NE(a, b);
  EXPECT_EQ(decrypt_str_or_original(a).text, "same secret");
  EXPECT_EQ(decrypt_str_or_original(b).text, "same secret");
}

TEST_F(PasswordSecurityTest, TheLimitCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    // Whether the text is within the limit of 128 characters. The four-byte character repeated 128
    // times takes 512 bytes and is still sealed, while 129 plain letters are not.
    bool sealed;
  } cases[] = {
      {repeat("a", 128), true},         {repeat("a", 129), false},
      {repeat("\xC3\xA9", 128), true},  // 256 bytes
      {repeat("\xC3\xA9", 129), false}, {repeat("\xF0\x9F\x98\x80", 128), true},
  };
  for (const Case& c : cases) {
    std::string out = encrypt_str_or_original(c.text, 128);
    if (c.sealed) {
      EXPECT_EQ(decrypt_str_or_original(out).text, c.text) << c.text.size();
    } else {
      // A text over the limit gives an empty result, not the unsealed original.
      EXPECT_EQ(out, "") << c.text.size();
    }
  }
  EXPECT_EQ(encrypt_str_or_original("", 128), "");
}

TEST_F(PasswordSecurityTest, SealingTwiceIsRefused) {
  test_support::LogCapture logs;
  // This box does not open with the key of this machine, so the refusal goes by the form of the
  // text and not by whether it can be decrypted.
  const std::string foreign = "00" + b64_of_size(40);
  const std::string ours = encrypt_str_or_original("secret", 128);
  EXPECT_EQ(encrypt_str_or_original(foreign, 128), foreign);
  EXPECT_EQ(encrypt_str_or_original(ours, 128), ours);
  // One line for each refused call. The capture was already running when the first sealing took
  // place, so the exact list also shows that a normal sealing logs no error.
  EXPECT_EQ(logs.messages(Level::Error),
            std::vector<std::string>({"Duplicate encryption!", "Duplicate encryption!"}));
  EXPECT_EQ(logs.records().at(0).target, "zul_common::password_security");
}

TEST_F(PasswordSecurityTest, TheOlderZeroNonceLayoutOpens) {
  // The last argument selects the layout without version byte and stored nonce, in which the box
  // is just the 16-byte MAC and the ciphertext.
  const std::string text = sealed_text(machine_.machine_id, "older secret", false);
  EXPECT_EQ(decrypt_str_or_original(text), (DecryptedText{"older secret", true, false}));
}

// The MAC of an older box that begins with the version byte, found by trying plain texts.
Bytes older_box_starting_with_version(std::string_view key_source, size_t plain_size) {
  // The first byte of the MAC varies with the plain text, so about one in 256 attempts matches.
  // The loop has no upper bound and ends only with a match.
  for (int i = 0;; ++i) {
    // Zero padding to a fixed width keeps the box size the same for each attempt: with plain_size
    // 24, attempt 5 is 23 zeros followed by a 5.
    std::string plain = fmt::format("{:0{}}", i, plain_size);
    Bytes box = seal_by_hand(bytes_of(key_source), bytes_of(plain), false);
    if (box[0] == 0x01) return box;
  }
}

TEST_F(PasswordSecurityTest, ShortBoxesWithTheVersionByteAreOpenedInTheOlderLayout) {
  // The size of 40 is one byte too short for a versioned box, 41 is exactly the smallest one, and
  // 56 leaves room for a secret. In the last two the first byte and the length both fit the newer
  // layout, so opening has to go on to the older one.
  for (size_t plain_size : {24u, 25u, 40u}) {  // boxes of 40, 41 and 56 bytes
    Bytes box = older_box_starting_with_version(machine_.machine_id, plain_size);
    ASSERT_EQ(box.size(), plain_size + 16);
    std::optional<Bytes> opened = symmetric_crypt(box, false);
    ASSERT_TRUE(opened.has_value()) << plain_size;
    // The helper does not hand back the plain text it found, so only the length can be compared.
    EXPECT_EQ(opened->size(), plain_size);
  }
}

TEST_F(PasswordSecurityTest, TheEmptySecretMakesTheSmallestVersionedBox) {
  std::optional<Bytes> box = symmetric_crypt({}, true);
  ASSERT_TRUE(box.has_value());
  // One version byte and the 16-byte MAC leave 24 bytes for the nonce.
  EXPECT_EQ(box->size(), 41u);
  EXPECT_EQ((*box)[0], 0x01);
  // The result holds an empty byte string, which differs from the empty optional of a box that
  // does not open.
  EXPECT_EQ(symmetric_crypt(*box, false), Bytes());
}

TEST_F(PasswordSecurityTest, TheMachineIdKeysEveryBox) {
  const std::string text = encrypt_str_or_original("bound to this machine", 128);
  // Drops the id cached by the sealing above; without this the new id would not be read and the
  // text would still open.
  restart();
  machine_.machine_id = "another machine";
  // The text comes back unchanged and is not marked for storing, so it stays intact for the
  // machine that can open it.
  EXPECT_EQ(decrypt_str_or_original(text), (DecryptedText{text, false, false}));
}

class PublicKeyFallbackTest : public PasswordSecurityTest {
 protected:
  // The fallback key is the second half of the pair, the public key; the first half plays no part
  // in sealing.
  zul_common::config::KeyPair pair_ = {Bytes(64, 0x11), Bytes(32, 0x22)};
  std::string sealed_ =
      tagged("00", seal_by_hand(pair_.second, bytes_of("sealed without a machine id"), true));
};

TEST_F(PublicKeyFallbackTest, OpensWithTheCachedKeyPair) {
  *KEY_PAIR().lock() = pair_;
  // The machine id is readable here but does not fit the box, so the public key is tried after it.
  EXPECT_EQ(decrypt_str_or_original(sealed_).text, "sealed without a machine id");
}

TEST_F(PublicKeyFallbackTest, OpensWithTheKeyPairOfTheFileAndCachesIt) {
  Config stored;
  stored.key_pair = pair_;
  zul_common::config::write_config_file(stored, "");
  EXPECT_EQ(decrypt_str_or_original(sealed_).text, "sealed without a machine id");
  // Opening through the file also fills the in-memory pair.
  EXPECT_EQ(*KEY_PAIR().lock(), pair_);
}

TEST_F(PublicKeyFallbackTest, WithoutAKeyPairNothingOpensAndNoneIsMade) {
  test_support::LogCapture logs;
  // An attempt to open must leave nothing behind: no pair in memory, no config file and no log
  // line, as the checks below confirm one by one.
  EXPECT_EQ(decrypt_str_or_original(sealed_), (DecryptedText{sealed_, false, false}));
  EXPECT_FALSE(KEY_PAIR().lock()->has_value());
  EXPECT_FALSE(std::filesystem::exists(config_file("")));
  EXPECT_THAT(logs.messages(), testing::IsEmpty());
}

TEST_F(PublicKeyFallbackTest, SealsWithThePublicKeyWhileTheMachineIdIsUnreadable) {
  machine_.always_fail();
  *KEY_PAIR().lock() = pair_;
  const std::string text = encrypt_str_or_original("made in the dark", 128);
  restart();  // the machine id can be read again; the key pair is in the file
  // Undoes always_fail, so opening first meets a readable id that is the wrong key for this text.
  machine_.failing_reads = 0;
  Config stored;
  stored.key_pair = pair_;
  zul_common::config::write_config_file(stored, "");
  EXPECT_EQ(decrypt_str_or_original(text).text, "made in the dark");
}

TEST_F(PasswordSecurityTest, OpenedBytesThatAreNotUtf8AreReplaced) {
  // The literal is split because a "b" directly after \xFF would be read as a further hex digit.
  // The invalid byte comes back as U+FFFD, three bytes in UTF-8.
  const std::string text = sealed_text(machine_.machine_id,
                                       "a\xFF"
                                       "b");
  EXPECT_EQ(decrypt_str_or_original(text).text,
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(PasswordSecurityTest, AnUnchangedSecretKeepsItsCiphertext) {
  const std::string stored = encrypt_str_or_original("pin 1234", 128);
  // Compares the ciphertext itself: sealing again would draw a new nonce and give a different
  // text.
  EXPECT_EQ(keep_encrypted_storage_if_plaintext_unchanged("pin 1234", stored), stored);

  std::string changed = keep_encrypted_storage_if_plaintext_unchanged("pin 9999", stored);
  EXPECT_NE(changed, stored);
  EXPECT_EQ(decrypt_str_or_original(changed).text, "pin 9999");

  // The stored value equals the secret but is plain text, so it is sealed and not kept.
  std::string from_plain = keep_encrypted_storage_if_plaintext_unchanged("pin 1234", "pin 1234");
  EXPECT_EQ(decrypt_str_or_original(from_plain), (DecryptedText{"pin 1234", true, false}));
  // An empty secret clears the stored one.
  EXPECT_EQ(keep_encrypted_storage_if_plaintext_unchanged("", stored), "");
  // Stored secrets are sealed at any length, never stored as empty.
  EXPECT_EQ(decrypt_str_or_original(
                keep_encrypted_storage_if_plaintext_unchanged(repeat("p", 10'000), ""))
                .text,
            repeat("p", 10'000));
}

}  // namespace
