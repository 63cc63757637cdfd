/*
 * Applies forced settings and then an optional signed file to the process-wide settings maps.
 * Control runs in one direction: load_custom_client() finds and reads the file,
 * read_custom_client() decodes, verifies and parses it, and read_custom_client_advanced_settings()
 * distributes each of its two groups. Every check comes before the first write taken from the
 * file, so a rejected file leaves just the forced values. The later writes overwrite earlier ones,
 * which makes the order of the steps part of the result.
 */
#include "src/common/custom_client.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "libs/zul_common/src/base64.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/json/reader.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/sync.h"
#include "libs/zul_common/src/text.h"

namespace libkorvel::common {

namespace {

using zul_common::config::LockedSettings;
using zul_common::config::SettingsMap;
using ExecutablePathFinder = std::function<std::optional<std::filesystem::path>()>;

constexpr std::string_view kReadFailed = "Failed to read custom client config";
constexpr std::string_view kDecodeFailed = "Failed to decode custom client config";
constexpr std::string_view kPublicKeyFailed = "Failed to parse public key of custom client";
constexpr std::string_view kOpenFailed = "Failed to dec custom client config";
constexpr std::string_view kParseFailed = "Failed to parse custom client config";

constexpr std::string_view kBuiltinPublicKey = ZUL_CUSTOM_CLIENT_PUBLIC_KEY;

// Hidden or locked in every build; a signed file may still change them.
constexpr std::array<std::string_view, 4> kForcedBuiltin = {
    "hide-network-settings", "hide-2fa-settings", "disable-change-id",
    "hide-insecure-tls-fallback"};
// The local side of the insecure-TLS fallback is never the user's to choose.
constexpr std::pair<std::string_view, std::string_view> kForcedLocal = {
    "allow-insecure-tls-fallback", "N"};

// Both overrides start out empty, which selects the built-in key and the kernel's path.
zul_common::Locked<std::optional<std::string>> g_public_key_override;
zul_common::Locked<ExecutablePathFinder> g_executable_path_override;

const bool g_registered = zul_common::process_state::register_reset("custom client seams", [] {
  *g_public_key_override.lock() = std::nullopt;
  *g_executable_path_override.lock() = nullptr;
});

std::optional<std::filesystem::path> kernel_executable_path() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink does not report truncation, so a result that fills the buffer may be cut short and
    // is read again with twice the room. A path of 300 bytes fills 256, then fits in 512.
    if (static_cast<size_t>(n) < buf.size()) {
      return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n)));
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::filesystem::path> executable_path() {
  ExecutablePathFinder find = g_executable_path_override.get();
  return find ? find() : kernel_executable_path();
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                       &std::fclose);
  if (!file) return std::nullopt;
  std::string content;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) content.append(buf, n);
  // fread returns 0 both at the end and on an error; only ferror tells them apart. After an error
  // the part already read is dropped.
  if (std::ferror(file.get())) return std::nullopt;
  return content;
}

// The White_Space characters of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// REQUIRES: `s` is valid UTF-8.
std::string_view trim_unicode_space(std::string_view s) {
  // These start values mean that no visible character has been seen. For " ab " begin becomes 1
  // and end 3, giving "ab"; text of white space alone leaves begin at the size and end at 0, so
  // the result is empty.
  size_t begin = s.size();
  size_t end = 0;
  for (size_t pos = 0; pos < s.size();) {
    size_t len = zul_common::text::utf8_sequence_length(s.substr(pos));
    if (!is_unicode_space(zul_common::text::decode_utf8(s.substr(pos, len)))) {
      if (begin == s.size()) begin = pos;
      end = pos + len;
    }
    pos += len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string public_key_text() {
  std::optional<std::string> key = g_public_key_override.get();
  return key ? *key : std::string(kBuiltinPublicKey);
}

std::string to_hyphens(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

std::string to_underscores(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

// The members of an object by name; of a name given twice, the later member counts.
std::map<std::string_view, zul_common::json::Value> members_of(zul_common::json::Value object) {
  // The keys are views of text held elsewhere, so the map must not outlive the parsed document.
  std::map<std::string_view, zul_common::json::Value> members;
  for (zul_common::json::Value member : object.children())
    members.insert_or_assign(member.key(), member);
  return members;
}

// References to the process-wide maps, not copies; holding a group takes no lock.
struct SettingsGroup {
  LockedSettings& display;
  LockedSettings& local;
  LockedSettings& settings;
};

SettingsGroup group_of(bool is_override) {
  using namespace zul_common::config;
  if (is_override) {
    return {OVERWRITE_DISPLAY_SETTINGS(), OVERWRITE_LOCAL_SETTINGS(), OVERWRITE_SETTINGS()};
  }
  return {DEFAULT_DISPLAY_SETTINGS(), DEFAULT_LOCAL_SETTINGS(), DEFAULT_SETTINGS()};
}

}  // namespace

KeyLookup make_key_lookup(std::span<const std::string_view> names) {
  KeyLookup lookup;
  // The values are views into the table behind `names`, which must outlive the lookup. "view_only"
  // is filed under "view-only"; if two names shared a hyphen form, emplace would keep the first.
  for (std::string_view name : names) lookup.emplace(to_hyphens(name), name);
  return lookup;
}

void load_custom_client() {
  {
    // Written before the file is looked for, so these values hold whichever early return follows.
    // The inner block releases the lock before the file is applied, when the same map is locked
    // again.
    auto builtin = zul_common::config::BUILTIN_SETTINGS().write();
    for (std::string_view key : kForcedBuiltin)
      builtin->insert_or_assign(std::string(key), std::string("Y"));
  }
  zul_common::config::OVERWRITE_LOCAL_SETTINGS().write()->insert_or_assign(
      std::string(kForcedLocal.first), std::string(kForcedLocal.second));

  std::optional<std::filesystem::path> exe = executable_path();
  if (!exe || !exe->has_parent_path()) return;
  const std::filesystem::path file = exe->parent_path() / "../Resources" / "custom.txt";
  // With an error code, a path that cannot be examined counts as no file instead of raising an
  // exception.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return;

  std::optional<std::string> content = read_whole_file(file);
  // The UTF-8 check must come before the trimming below, which decodes character by character.
  if (!content || !zul_common::text::is_valid_utf8(*content)) {
    LOG_ERROR("{}", kReadFailed);
    return;
  }
  read_custom_client(trim_unicode_space(*content));
}

void read_custom_client(std::string_view text) {
  std::optional<std::vector<uint8_t>> signed_message = zul_common::base64::decode(text);
  if (!signed_message) {
    LOG_ERROR("{}", kDecodeFailed);
    return;
  }
  std::optional<std::vector<uint8_t>> public_key = zul_common::base64::decode(public_key_text());
  // crypto_sign_open takes the key as a bare pointer and reads a fixed number of bytes, so a
  // shorter key must be stopped here.
  if (!public_key || public_key->size() != crypto_sign_PUBLICKEYBYTES) {
    LOG_ERROR("{}", kPublicKeyFailed);
    return;
  }
  // A repeated call returns 1, which is also success; only a negative value is a failure.
  if (sodium_init() < 0) {
    LOG_ERROR("{}", kOpenFailed);
    return;
  }
  // The opened message is shorter than the signed one by the 64 bytes of the signature, so this is
  // enough room. The extra byte keeps the buffer from being empty when the input is.
  std::vector<unsigned char> message(signed_message->size() + 1);
  unsigned long long message_len = 0;
  if (crypto_sign_open(message.data(), &message_len, signed_message->data(), signed_message->size(),
                       public_key->data()) != 0) {
    LOG_ERROR("{}", kOpenFailed);
    return;
  }

  zul_common::Result<zul_common::json::Document> document = zul_common::json::parse(
      std::string_view(reinterpret_cast<const char*>(message.data()), message_len));
  if (!document || !document->root().is_object()) {
    LOG_ERROR("{}", kParseFailed);
    return;
  }
  // The views in this map point into `document`, which therefore has to stay alive until the end
  // of the function.
  std::map<std::string_view, zul_common::json::Value> members = members_of(document->root());

  // extract takes the member out whatever its type, so an "app-name" that is not a string is
  // dropped and cannot reach the hard settings below.
  if (auto app_name = members.extract("app-name"); app_name && app_name.mapped().is_string()) {
    *zul_common::config::APP_NAME().write() = std::string(app_name.mapped().as_string());
  }

  const KeyLookup display = make_key_lookup(kKeysDisplaySettings);
  const KeyLookup local = make_key_lookup(kKeysLocalSettings);
  const KeyLookup settings = make_key_lookup(kKeysSettings);
  const KeyLookup builtin = make_key_lookup(kKeysBuiltinSettings);
  // Both groups write to BUILTIN_SETTINGS, so a built-in name given in both ends with the value
  // from "override-settings". Extracting the groups also keeps them out of the loop over the
  // remaining members.
  for (auto [name, is_override] :
       {std::pair{"default-settings", false}, std::pair{"override-settings", true}}) {
    if (auto group = members.extract(name)) {
      read_custom_client_advanced_settings(group.mapped(), display, local, settings, builtin,
                                           is_override);
    }
  }

  for (const auto& [name, value] : members) {
    if (!value.is_string()) continue;
    zul_common::config::HARD_SETTINGS().write()->insert_or_assign(std::string(name),
                                                                  std::string(value.as_string()));
  }
}

void read_custom_client_advanced_settings(zul_common::json::Value settings,
                                          const KeyLookup& display, const KeyLookup& local,
                                          const KeyLookup& settings_keys, const KeyLookup& builtin,
                                          bool is_override) {
  SettingsGroup group = group_of(is_override);
  // The four guards live until the function returns, so a reader of one of these maps sees either
  // none or all of the group's changes to it.
  auto display_map = group.display.write();
  auto local_map = group.local.write();
  auto settings_map = group.settings.write();
  auto builtin_map = zul_common::config::BUILTIN_SETTINGS().write();
  if (!settings.is_object()) return;

  // The first table that knows a name takes it. "touch-mode" is in both the display and the local
  // table, so it reaches the display map alone.
  const std::array<std::pair<const KeyLookup*, SettingsMap*>, 4> routes = {{
      {&display, &*display_map},
      {&local, &*local_map},
      {&settings_keys, &*settings_map},
      {&builtin, &*builtin_map},
  }};
  // The order decides between two spellings of one option, as "-" sorts before "_". "view-only" is
  // routed first, to the display map as "view_only"; a "view_only" member then matches no lookup,
  // goes to all four maps and replaces that value.
  for (const auto& [name, value] : members_of(settings)) {
    if (!value.is_string()) continue;
    const std::string text(value.as_string());
    bool routed = false;
    for (const auto& [lookup, target] : routes) {
      auto it = lookup->find(name);
      if (it == lookup->end()) continue;
      target->insert_or_assign(std::string(it->second), text);
      routed = true;
      break;
    }
    if (routed) continue;
    // A mixed name is made uniform both ways: "a-b_c" is stored as "a_b_c" and "a-b-c". Without
    // either sign the two forms are equal and the second write repeats the first.
    const std::string hyphens = to_hyphens(name);
    const std::string underscores = to_underscores(hyphens);
    for (const auto& route : routes) {
      route.second->insert_or_assign(underscores, text);
      route.second->insert_or_assign(hyphens, text);
    }
  }
}

namespace testing {

// The text is not checked here; a bad key shows up as a logged failure in the next
// read_custom_client().
void set_public_key(std::optional<std::string> base64) {
  *g_public_key_override.lock() = std::move(base64);
}

void set_executable_path(std::function<std::optional<std::filesystem::path>()> find) {
  *g_executable_path_override.lock() = std::move(find);
}

}  // namespace testing

}  // namespace libkorvel::common
