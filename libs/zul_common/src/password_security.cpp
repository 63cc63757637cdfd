#include "libs/zul_common/src/password_security.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <utility>

#include "libs/zul_common/src/base64.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/config/permanent_password.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/machine_uid.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/sodium_init.h"
#include "libs/zul_common/src/sync.h"
#include "libs/zul_common/src/text.h"

namespace zul_common::password_security {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kBoxVersion = 0x01;
constexpr size_t kNonceAt = 1;
// The nonce fills bytes 1 to 24, so the MAC starts at 25 and the smallest versioned box, sealing
// nothing, is 25 + 16 = 41 bytes.
constexpr size_t kSealedAt = kNonceAt + crypto_secretbox_NONCEBYTES;  // 25

// Stored boxes depend on these sizes, so a library with others must stop the build rather than
// misread them.
static_assert(crypto_secretbox_KEYBYTES == 32 && crypto_secretbox_NONCEBYTES == 24 &&
              crypto_secretbox_MACBYTES == 16);

// A key made from the first 32 bytes of `source`, zero-padded; wiped when it goes.
class WorkingKey {
 public:
  // A source longer than 32 bytes is cut and a shorter one leaves the tail at the zeros key_
  // starts with; a 20-byte source gives 20 bytes and 12 zeros.
  explicit WorkingKey(std::span<const uint8_t> source) {
    std::copy_n(source.begin(), std::min(source.size(), key_.size()), key_.begin());
  }
  ~WorkingKey() { sodium_memzero(key_.data(), key_.size()); }
  // Copying is barred so that the key exists in one place, which the destructor wipes.
  WorkingKey(const WorkingKey&) = delete;
  WorkingKey& operator=(const WorkingKey&) = delete;

  const unsigned char* data() const { return key_.data(); }

 private:
  std::array<unsigned char, crypto_secretbox_KEYBYTES> key_{};
};

std::optional<Bytes> open_sealed(std::span<const uint8_t> sealed, const unsigned char* nonce,
                                 const WorkingKey& key) {
  // Without this check the subtraction below would wrap round to a huge size for a box under 16
  // bytes.
  if (sealed.size() < crypto_secretbox_MACBYTES) return std::nullopt;
  Bytes out(sealed.size() - crypto_secretbox_MACBYTES);
  // Fails when the MAC does not match, which is how a wrong key, a wrong layout or altered bytes
  // show up.
  if (crypto_secretbox_open_easy(out.data(), sealed.data(), sealed.size(), nonce, key.data()) !=
      0) {
    return std::nullopt;
  }
  return out;
}

// The versioned layout first, then the older one.
std::optional<Bytes> open_box(std::span<const uint8_t> box, const WorkingKey& key) {
  // A leading 0x01 does not prove the versioned layout, since an older box begins with its MAC and
  // may start with that byte by chance. A failed attempt therefore falls through and the whole box
  // is tried as the older layout.
  if (box.size() >= kSealedAt + crypto_secretbox_MACBYTES && box[0] == kBoxVersion) {
    if (auto opened = open_sealed(box.subspan(kSealedAt), box.data() + kNonceAt, key))
      return opened;
  }
  static constexpr std::array<unsigned char, crypto_secretbox_NONCEBYTES> kZeroNonce{};
  return open_sealed(box, kZeroNonce.data(), key);
}

std::optional<Bytes> seal(std::span<const uint8_t> data) {
  // Must come before the random nonce and the cipher calls below.
  init_sodium();
  Bytes uuid = get_uuid();
  WorkingKey key(uuid);
  // The key holds its own copy by now, so this one can go early.
  sodium_memzero(uuid.data(), uuid.size());
  Bytes box(kSealedAt + crypto_secretbox_MACBYTES + data.size());
  box[0] = kBoxVersion;
  randombytes_buf(box.data() + kNonceAt, crypto_secretbox_NONCEBYTES);
  if (crypto_secretbox_easy(box.data() + kSealedAt, data.data(), data.size(), box.data() + kNonceAt,
                            key.data()) != 0) {
    return std::nullopt;
  }
  return box;
}

// The device public key, for opening secrets sealed while the machine id was unreadable.
// Never makes a key pair: only the cache, filled from the file when it is empty.
std::optional<Bytes> known_public_key() {
  auto cache = config::KEY_PAIR().lock();
  if (!cache->has_value()) {
    config::Config stored =
        config::Config::load_<config::Config>("", config::Config::LoadFor::kLook);
    if (!stored.key_pair.first.empty()) *cache = std::move(stored.key_pair);
  }
  if (!cache->has_value()) return std::nullopt;
  return (*cache)->second;
}

std::optional<Bytes> unseal(std::span<const uint8_t> box) {
  init_sodium();
  Bytes uuid = get_uuid();
  std::optional<Bytes> opened;
  {
    WorkingKey key(uuid);
    opened = open_box(box, key);
  }
  if (!opened) {
    std::optional<Bytes> public_key = known_public_key();
    // When get_uuid() itself fell back to the public key, the first attempt already used it and a
    // second would only repeat the failure.
    if (public_key && *public_key != uuid) {
      WorkingKey fallback(*public_key);
      opened = open_box(box, fallback);
    }
  }
  // Wiped only now because the comparison above still needs it.
  sodium_memzero(uuid.data(), uuid.size());
  return opened;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

constexpr std::u32string_view kDigits = U"0123456789";

struct PasswordLength {
  std::string_view option;
  size_t length;
};
constexpr PasswordLength kLengths[] = {{"10", 10}, {"8", 8}};
constexpr size_t kDefaultLength = 6;

// Made on first use rather than during static initialisation, because get_auto_password reads the
// configuration.
Lazy<RwLocked<std::string>> g_temporary_password([] {
  return std::make_unique<RwLocked<std::string>>(get_auto_password());
});

const bool g_registered = process_state::register_reset(
    "TEMPORARY_PASSWORD", [] { g_temporary_password.reset_for_test(); });

}  // namespace

std::optional<std::vector<uint8_t>> symmetric_crypt(std::span<const uint8_t> data, bool encrypt) {
  return encrypt ? seal(data) : unseal(data);
}

std::optional<std::vector<uint8_t>> tagged_box(std::string_view tag, std::string_view text) {
  // A bare tag is refused here instead of being decoded as an empty box, and the prefix test keeps
  // substr within the text.
  if (text.size() <= 2 || !text.starts_with(tag)) return std::nullopt;
  return base64::decode(text.substr(tag.size()));
}

std::optional<std::string> seal_text(std::string_view tag, std::string_view plaintext) {
  std::optional<Bytes> box = symmetric_crypt(bytes_of(plaintext), true);
  if (!box) return std::nullopt;
  return std::string(tag) + base64::encode(*box);
}

std::optional<std::string> open_text(std::string_view tag, std::string_view text) {
  std::optional<Bytes> box = tagged_box(tag, text);
  if (!box) return std::nullopt;
  std::optional<Bytes> opened = symmetric_crypt(*box, false);
  if (!opened) return std::nullopt;
  std::string out = text::to_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  // The text has been built from these bytes by now; wiping them earlier would lose the secret.
  sodium_memzero(opened->data(), opened->size());
  return out;
}

// Checks the form alone and tries no key, so a box sealed on another machine still counts as
// encrypted.
bool looks_encrypted(std::string_view text) {
  std::optional<Bytes> box = tagged_box(kEncryptedTag, text);
  return box && box->size() >= crypto_secretbox_MACBYTES;
}

DecryptedText decrypt_str_or_original(std::string_view text) {
  if (text.empty()) return {"", false, false};
  if (std::optional<std::string> secret = open_text(kEncryptedTag, text))
    return {std::move(*secret), true, false};
  // Reached when nothing opened the text: "hello" comes back with should_store true, while a
  // well-formed box under a foreign key comes back with it false.
  return {std::string(text), false, !looks_encrypted(text)};
}

std::string encrypt_str_or_original(std::string_view text, size_t max_chars) {
  // Tested before the length limit, so a box that is longer than max_chars is kept and not
  // replaced by the empty text.
  if (looks_encrypted(text)) {
    LOG_ERROR("Duplicate encryption!");
    return std::string(text);
  }
  if (text.empty()) return "";
  // Counts characters, not bytes; a text of exactly max_chars is still sealed.
  if (text::count_chars(text) > max_chars) return "";
  std::optional<std::string> sealed = seal_text(kEncryptedTag, text);
  return sealed ? std::move(*sealed) : std::string(text);
}

std::string get_auto_password() {
  using config::Config;
  const std::string length_option = Config::get_option("temporary-password-length");
  size_t length = kDefaultLength;
  // The match is exact, so "08" or an unset option leaves the default of 6.
  for (const PasswordLength& l : kLengths)
    if (length_option == l.option) length = l.length;
  const std::u32string_view alphabet = Config::get_option("allow-numeric-one-time-password") == "Y"
                                           ? kDigits
                                           : config::permanent_password::kSaltAlphabet;
  return Config::get_auto_password_with_chars(length, alphabet);
}

std::string temporary_password() {
  return g_temporary_password->get();
}

void update_temporary_password() {
  std::string fresh = get_auto_password();
  *g_temporary_password->write() = std::move(fresh);
}

bool hide_cm() {
  static constexpr std::pair<std::string_view, std::string_view> kRequired[] = {
      {"approve-mode", "password"},
      {"verification-method", "use-permanent-password"},
      {"allow-hide-cm", "Y"},
  };
  return std::all_of(std::begin(kRequired), std::end(kRequired), [](const auto& option) {
    return config::Config::get_option(option.first) == option.second;
  });
}

}  // namespace zul_common::password_security
