#include "libs/zul_common/src/base64.h"

#include <sodium.h>

#include "libs/zul_common/src/sodium_init.h"

namespace zul_common::base64 {

namespace {
constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  init_sodium();
  // The encoded length counts the terminating NUL that libsodium writes.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.pop_back();
  return out;
}

std::optional<std::vector<uint8_t>> decode(std::string_view text) {
  // libsodium's decoder takes every byte from 0x80 up as a digit, so text that is not Base64
  // would decode; no such byte is in the alphabet.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  init_sodium();
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        kVariant) != 0 ||
      end != text.data() + text.size() || len > out.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace zul_common::base64
