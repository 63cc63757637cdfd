// The custom-client reader: a message signed with the fuzzer's own key is applied exactly as a
// reference routing of its members says, through the same entry points the service uses (the
// file beside the executable, or the trimmed text); anything unsigned changes nothing but the
// settings forced at start-up.
//
// Input: a flags byte (bit 0: through the file; bit 1: signed; bits 2-3 and 4-5: white space
// before and after the text in the file), then the message, or the raw text when unsigned.
#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/json/reader.h"
#include "libs/zul_common/src/process_state.h"
#include "src/common/custom_client.h"

namespace {

namespace config = zul_common::config;
namespace cc = libkorvel::common;
using config::SettingsMap;

std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> g_pk;
std::array<unsigned char, crypto_sign_SECRETKEYBYTES> g_sk;
std::filesystem::path g_dir;

std::string base64(const std::vector<unsigned char>& bin) {
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bin.data(), bin.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct Settings {
  SettingsMap default_display, default_local, default_settings;
  SettingsMap overwrite_display, overwrite_local, overwrite_settings;
  SettingsMap builtin, hard;
  std::string app_name;
  bool operator==(const Settings&) const = default;
};

Settings current() {
  return {config::DEFAULT_DISPLAY_SETTINGS().get(),
          config::DEFAULT_LOCAL_SETTINGS().get(),
          config::DEFAULT_SETTINGS().get(),
          config::OVERWRITE_DISPLAY_SETTINGS().get(),
          config::OVERWRITE_LOCAL_SETTINGS().get(),
          config::OVERWRITE_SETTINGS().get(),
          config::BUILTIN_SETTINGS().get(),
          config::HARD_SETTINGS().get(),
          config::app_name()};
}

std::string replaced(std::string s, char from, char to) {
  for (char& c : s)
    if (c == from) c = to;
  return s;
}

// The table entry whose hyphen form is `name` as given, if any: "view-only" finds "view_only",
// "view_only" finds nothing.
template <size_t N>
const std::string_view* entry(const std::array<std::string_view, N>& table,
                              const std::string& name) {
  for (const std::string_view& e : table)
    if (replaced(std::string(e), '_', '-') == name) return &e;
  return nullptr;
}

// An object's members by name, the later of a repeated name winning; the reader itself is
// checked against a reference by the JSON target.
std::map<std::string, zul_common::json::Value> members(zul_common::json::Value object) {
  std::map<std::string, zul_common::json::Value> out;
  for (zul_common::json::Value m : object.children()) out.insert_or_assign(std::string(m.key()), m);
  return out;
}

void route(zul_common::json::Value group, bool is_override, Settings& s) {
  if (!group.is_object()) return;
  SettingsMap& display = is_override ? s.overwrite_display : s.default_display;
  SettingsMap& local = is_override ? s.overwrite_local : s.default_local;
  SettingsMap& settings = is_override ? s.overwrite_settings : s.default_settings;
  for (const auto& [name, value] : members(group)) {
    if (!value.is_string()) continue;
    const std::string text(value.as_string());
    if (auto* e = entry(cc::kKeysDisplaySettings, name)) {
      display[std::string(*e)] = text;
    } else if (auto* e = entry(cc::kKeysLocalSettings, name)) {
      local[std::string(*e)] = text;
    } else if (auto* e = entry(cc::kKeysSettings, name)) {
      settings[std::string(*e)] = text;
    } else if (auto* e = entry(cc::kKeysBuiltinSettings, name)) {
      s.builtin[std::string(*e)] = text;
    } else {
      const std::string hyphens = replaced(name, '_', '-');
      for (SettingsMap* m : {&display, &local, &settings, &s.builtin}) {
        (*m)[replaced(hyphens, '-', '_')] = text;
        (*m)[hyphens] = text;
      }
    }
  }
}

// What a verified message does to the settings.
void apply(std::string_view message, Settings& s) {
  zul_common::Result<zul_common::json::Document> doc = zul_common::json::parse(message);
  if (!doc || !doc->root().is_object()) return;
  const auto all = members(doc->root());
  if (auto it = all.find("app-name"); it != all.end() && it->second.is_string()) {
    s.app_name = std::string(it->second.as_string());
  }
  if (auto it = all.find("default-settings"); it != all.end()) route(it->second, false, s);
  if (auto it = all.find("override-settings"); it != all.end()) route(it->second, true, s);
  for (const auto& [name, value] : all) {
    if (name == "app-name" || name == "default-settings" || name == "override-settings") continue;
    if (value.is_string()) s.hard[name] = std::string(value.as_string());
  }
}

constexpr std::array<std::string_view, 4> kSpace = {"", " \n", "\t\r\n", "\xE3\x80\x80\xC2\xA0"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(sodium_init() >= 0);
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  seed.fill(7);
  crypto_sign_seed_keypair(g_pk.data(), g_sk.data(), seed.data());
  g_dir =
      std::filesystem::temp_directory_path() / ("custom_client_fuzz." + std::to_string(::getpid()));
  std::filesystem::create_directories(g_dir / "MacOS");
  std::filesystem::create_directories(g_dir / "Resources");
  std::atexit([] { std::filesystem::remove_all(g_dir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t flags = input.byte();
  const bool through_file = flags & 1;
  const bool signed_message = flags & 2;
  const std::string_view body = fuzz::text_of(input.rest());

  zul_common::process_state::reset_all();
  cc::testing::set_public_key(base64({g_pk.begin(), g_pk.end()}));
  cc::testing::set_executable_path([] { return g_dir / "MacOS" / "service"; });
  Settings want = current();
  if (through_file) {
    // The start-up settings come first; a signed file may still change them.
    for (const char* key : {"hide-network-settings", "hide-2fa-settings", "disable-change-id",
                            "hide-insecure-tls-fallback"})
      want.builtin[key] = "Y";
    want.overwrite_local["allow-insecure-tls-fallback"] = "N";
  }

  std::string text(body);
  if (signed_message) {
    std::vector<unsigned char> sm(body.size() + crypto_sign_BYTES);
    unsigned long long len = 0;
    crypto_sign(sm.data(), &len, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                g_sk.data());
    sm.resize(len);
    text = base64(sm);
    apply(body, want);
  }

  if (through_file) {
    if (signed_message) {
      text = std::string(kSpace[(flags >> 2) & 3]) + text + std::string(kSpace[(flags >> 4) & 3]);
    }
    std::ofstream(g_dir / "Resources" / "custom.txt", std::ios::binary | std::ios::trunc) << text;
    cc::load_custom_client();
  } else {
    cc::read_custom_client(text);
  }
  FUZZ_CHECK(current() == want);
  return 0;
}
