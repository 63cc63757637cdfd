// The custom-client file through real files in a stand-in bundle, signed with a key pair of
// the test's own: what a verified file changes, and that a file failing any check changes
// nothing but the five forced settings.
#include "src/common/custom_client.h"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/local_config.h"
#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/process_state.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace libkorvel::common {
namespace {

namespace fs = std::filesystem;
using zul_common::config::LockedSettings;
using zul_common::config::SettingsMap;
using zul_common::log::Level;
using Bytes = std::vector<unsigned char>;

// Standard alphabet with padding, so the length depends only on the byte count: a 32-byte key
// gives 44 characters.
std::string base64(const Bytes& bytes) {
  // The encoded length counts the terminating NUL that sodium_bin2base64 writes, so the string is
  // made one longer (45 for a 32-byte key) and cut back at the end. Left in, the NUL would become
  // part of the file contents and of the key text.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A new random key pair per object, so two instances never verify each other's signatures; a test
// gets "another key" simply by constructing a second one.
struct SigningKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;

  SigningKey() {
    // sodium_init returns 0 the first time, 1 when the library is already set up and a negative
    // value on failure, so later instances in the same process pass as well. It has to run before
    // the key pair is made.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
  }
  std::string public_text() const { return base64(Bytes(pk.begin(), pk.end())); }
  // The combined form: signature, then the message.
  Bytes signed_message(std::string_view message) const {
    // crypto_sign puts its 64 signature bytes in front of a copy of the message, so the buffer
    // needs room for both. The last byte of the result is therefore the last byte of the message,
    // which the tampering case relies on.
    Bytes out(message.size() + crypto_sign_BYTES);
    unsigned long long len = 0;
    crypto_sign(out.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                message.size(), sk.data());
    out.resize(len);
    return out;
  }
  std::string sign(std::string_view message) const { return base64(signed_message(message)); }
};

// The eight maps, in this order.
enum Map {
  // The values index a Maps array, kMapNames and the pointer list in current_maps, so a new map or
  // a change of order has to be made in all of them together.
  kDefault,
  kOverwrite,
  kDefaultLocal,
  kOverwriteLocal,
  kDefaultDisplay,
  kOverwriteDisplay,
  kHard,
  kBuiltin,
};
constexpr std::array<const char*, 8> kMapNames = {"DEFAULT_SETTINGS",
                                                  "OVERWRITE_SETTINGS",
                                                  "DEFAULT_LOCAL_SETTINGS",
                                                  "OVERWRITE_LOCAL_SETTINGS",
                                                  "DEFAULT_DISPLAY_SETTINGS",
                                                  "OVERWRITE_DISPLAY_SETTINGS",
                                                  "HARD_SETTINGS",
                                                  "BUILTIN_SETTINGS"};
using Maps = std::array<SettingsMap, 8>;

Maps current_maps() {
  using namespace zul_common::config;
  // Same order as the enum. A swapped pair here would compare a map against the expectation of
  // another and print the wrong name with it.
  std::array<LockedSettings*, 8> maps = {&DEFAULT_SETTINGS(),
                                         &OVERWRITE_SETTINGS(),
                                         &DEFAULT_LOCAL_SETTINGS(),
                                         &OVERWRITE_LOCAL_SETTINGS(),
                                         &DEFAULT_DISPLAY_SETTINGS(),
                                         &OVERWRITE_DISPLAY_SETTINGS(),
                                         &HARD_SETTINGS(),
                                         &BUILTIN_SETTINGS()};
  // Snapshots held by value, so a later load or reset does not alter what was collected.
  Maps out;
  for (size_t i = 0; i < maps.size(); ++i) out[i] = maps[i]->get();
  return out;
}

// The baseline after load_custom_client: four built-in settings and one local override, with the
// other six maps empty.
Maps forced_only() {
  Maps m;
  m[kBuiltin] = {{"hide-network-settings", "Y"},
                 {"hide-2fa-settings", "Y"},
                 {"disable-change-id", "Y"},
                 {"hide-insecure-tls-fallback", "Y"}};
  m[kOverwriteLocal] = {{"allow-insecure-tls-fallback", "N"}};
  return m;
}

struct Entry {
  Map map;
  std::string key;
  std::string value;
};

Maps forced_plus(const std::vector<Entry>& entries) {
  Maps m = forced_only();
  // Assigns rather than inserts, so an entry can replace a forced value: hide-network-settings
  // given as "N" takes the place of the baseline "Y" instead of being dropped.
  for (const Entry& e : entries) m[e.map].insert_or_assign(e.key, e.value);
  return m;
}

// Compares all eight maps in full, so a setting that lands in an additional map fails just as a
// missing one does. The map's name is printed because the index alone says little.
void expect_maps(const Maps& expected) {
  Maps actual = current_maps();
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << kMapNames[i];
}

// Every entry of `maps` (one of the four) at both `keys`.
std::vector<Entry> everywhere(std::array<Map, 4> maps, std::vector<std::string> keys,
                              const std::string& value) {
  // The cross product of maps and keys: four maps with two spellings give eight entries, with a
  // single spelling four.
  std::vector<Entry> out;
  for (Map m : maps)
    for (const std::string& k : keys) out.push_back({m, k, value});
  return out;
}
// The two groups share no map except the built-in one, which is why only there can a default and
// an override for the same name collide.
constexpr std::array<Map, 4> kDefaultGroup = {kDefaultDisplay, kDefaultLocal, kDefault, kBuiltin};
constexpr std::array<Map, 4> kOverrideGroup = {kOverwriteDisplay, kOverwriteLocal, kOverwrite,
                                               kBuiltin};

// The key pair and the bundle directory belong to the fixture object, so they stay the same across
// restart() within one test and are new for the next test.
class CustomClientTest : public test_support::FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    install_seams();
  }

  // A fresh process for the next case of a table, with the test's key and bundle again.
  void restart() {
    // Clears what the previous case loaded. Without it an application name or a map entry from one
    // row would still be there when the next row is compared.
    zul_common::process_state::reset_all();
    std::error_code ec;
    // Removes the whole Resources directory, since a case may have left custom.txt as a file, a
    // directory or a link. A link is removed without touching its target.
    fs::remove_all(custom_file().parent_path(), ec);
    install_seams();
  }

  void install_seams() {
    // Running this again in restart() also undoes a case that replaced the key or the executable
    // path.
    testing::set_public_key(key_.public_text());
    // The file is looked up relative to the executable: from MacOS/service up to the bundle
    // directory, then down to Resources/custom.txt. Only the directory is created; no executable
    // exists at that path.
    fs::path exe = bundle_.path() / "MacOS" / "service";
    fs::create_directories(exe.parent_path());
    testing::set_executable_path([exe] { return exe; });
  }

  fs::path custom_file() const { return bundle_.path() / "Resources" / "custom.txt"; }

  // The file must be in place before the load, because load_custom_client takes no argument and
  // finds it through the executable path set in install_seams.
  void load_with(const std::string& content) {
    test_support::write_file(custom_file(), content);
    load_custom_client();
  }
  void load_signed(std::string_view json) { load_with(key_.sign(json)); }

  SigningKey key_;
  test_support::TempDir bundle_;
};

TEST_F(CustomClientTest, WithoutAFileOnlyTheFiveForcedSettingsAreSet) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"no file", [] {}},
      {"the test program's own directory", [] { testing::set_executable_path(nullptr); }},
      {"no executable path", [] { testing::set_executable_path([] { return std::nullopt; }); }},
      {"executable path without a parent",
       [] { testing::set_executable_path([] { return fs::path("service"); }); }},
      {"custom.txt is a directory", [this] { fs::create_directories(custom_file()); }},
  };
  for (const auto& [label, arrange] : cases) {
    SCOPED_TRACE(label);
    restart();
    // Runs after restart(), which would otherwise overwrite the executable path the case has just
    // set.
    arrange();
    test_support::LogCapture logs;
    load_custom_client();
    expect_maps(forced_only());
    EXPECT_EQ(zul_common::config::app_name(), "Tavrin");
    // Having no file to read is the normal situation, not a failure, so nothing may be logged even
    // when the path is a directory.
    EXPECT_THAT(logs.messages(), ::testing::IsEmpty());
    // Asks through the ordinary getter as well, to show that the forced entry takes effect and is
    // not merely stored in the map.
    EXPECT_EQ(zul_common::config::LocalConfig::get_option("allow-insecure-tls-fallback"), "N");
  }
}

TEST_F(CustomClientTest, SignedFileRenamesTheApplication) {
  test_support::LogCapture logs;
  load_signed(R"({"app-name": "Acme Desk"})");
  EXPECT_THAT(logs.messages(), ::testing::IsEmpty());
  EXPECT_EQ(zul_common::config::app_name(), "Acme Desk");
  const fs::path home = home_.path();
  using zul_common::config::Config;
  // The blank in the name becomes a hyphen in the directory's identifier, while the file name
  // keeps it. The log and IPC paths below keep it too.
  EXPECT_EQ(Config::file_("2"), home / "Library/Preferences/com.morvani.Acme-Desk/Acme Desk2.toml");
  EXPECT_EQ(Config::log_path(), home / "Library/Logs/Acme Desk");
  // With the "_service" postfix the directory ends in "-service"; with an empty postfix, as in the
  // next check, it ends in the uid.
  EXPECT_EQ(zul_common::config::ipc_parent_dir_for_uid(0, "_service"), "/tmp/Acme Desk-service");
  EXPECT_EQ(zul_common::config::ipc_parent_dir_for_uid(501, ""), "/tmp/Acme Desk-501");
  // The name is consumed on its own: it must not turn up among the hard settings, where other
  // top-level strings go.
  expect_maps(forced_only());
}

TEST_F(CustomClientTest, ApplicationNameMember) {
  struct Case {
    const char* json;
    const char* name;
  };
  // Any string is taken as it stands, empty or with outer blanks; other types leave the default
  // name. Of duplicates the last one counts even when it is unusable: "First" followed by null
  // gives the default name, not "First".
  const Case cases[] = {
      {R"({"app-name": ""})", ""},
      {R"({"app-name": " Spaced "})", " Spaced "},
      {R"({"app-name": 5})", "Tavrin"},
      {R"({"app-name": "First", "app-name": null})", "Tavrin"},
      {R"({"app-name": null, "app-name": "Second"})", "Second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    restart();
    load_signed(c.json);
    EXPECT_EQ(zul_common::config::app_name(), c.name);
    expect_maps(forced_only());
  }
}

TEST_F(CustomClientTest, SettingsAreRoutedByName) {
  struct Case {
    const char* label;
    const char* json;
    // What the file adds to or replaces in the forced settings; an empty list means the file loads
    // without complaint but changes nothing.
    std::vector<Entry> added;
  };
  // Joins two entry lists, taking the first by value so that it can be extended and returned.
  auto concat = [](std::vector<Entry> a, const std::vector<Entry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Names match a table by their hyphen form and are stored as the table spells them: "view-only"
  // lands as view_only, while "view_only" is unknown and goes to all four maps in both spellings.
  // The default group is applied before the override group whatever their order in the file.
  // Within a group names go in byte order: '-' (0x2D) sorts before '_' (0x5F), so "zoom-cursor"
  // writes "A" under both spellings first and "zoom_cursor" then replaces both with "B". A
  // repeated member replaces the earlier one whole, so "salt": 2 after "salt": "1" leaves no salt.
  const Case cases[] = {
      {"display name in its hyphen form",
       R"({"override-settings": {"view-only": "Y", "show-monitors-toolbar": "N"}})",
       {{kOverwriteDisplay, "view_only", "Y"}, {kOverwriteDisplay, "show_monitors_toolbar", "N"}}},
      {"display name as spelled is not recognised", R"({"override-settings": {"view_only": "Y"}})",
       everywhere(kOverrideGroup, {"view_only", "view-only"}, "Y")},
      {"touch-mode is a display setting",
       R"({"default-settings": {"touch-mode": "Y"}, "override-settings": {"touch-mode": "N"}})",
       {{kDefaultDisplay, "touch-mode", "Y"}, {kOverwriteDisplay, "touch-mode", "N"}}},
      {"local names",
       R"({"default-settings": {"theme": "dark", "hideAbTagsPanel": "true",
                                "use-system-http-client": "Y"},
           "override-settings": {"lang": "fr"}})",
       {{kDefaultLocal, "theme", "dark"},
        {kDefaultLocal, "hideAbTagsPanel", "true"},
        {kDefaultLocal, "use-system-http-client", "Y"},
        {kOverwriteLocal, "lang", "fr"}}},
      {"settings names",
       R"({"default-settings": {"enable-audio": "N"},
           "override-settings": {"allow-insecure-tls-fallback": "Y"}})",
       {{kDefault, "enable-audio", "N"}, {kOverwrite, "allow-insecure-tls-fallback", "Y"}}},
      {"a built-in name replaces a forced value",
       R"({"default-settings": {"hide-network-settings": "N"}})",
       {{kBuiltin, "hide-network-settings", "N"}}},
      {"a built-in name in both groups ends with the override value",
       R"({"override-settings": {"hide-tray": "N"}, "default-settings": {"hide-tray": "Y"}})",
       {{kBuiltin, "hide-tray", "N"}}},
      {"unknown name: both spellings in all four maps",
       R"({"default-settings": {"my_new-opt": "v"}})",
       everywhere(kDefaultGroup, {"my_new_opt", "my-new-opt"}, "v")},
      {"unknown name without separators", R"({"override-settings": {"plain": "x"}})",
       everywhere(kOverrideGroup, {"plain"}, "x")},
      {"names in ascending byte order, a later landing replaces",
       R"({"default-settings": {"zoom_cursor": "B", "zoom-cursor": "A"}})",
       everywhere(kDefaultGroup, {"zoom_cursor", "zoom-cursor"}, "B")},
      {"values that are not strings are ignored",
       R"({"default-settings": {"enable-audio": false, "theme": 1, "view-only": null,
                                "hide-tray": ["Y"], "custom-fps": {"a": "b"}}})",
       {}},
      {"groups that are not objects are ignored",
       R"({"default-settings": "Y", "override-settings": ["theme", "dark"]})",
       {}},
      {"a group named twice: the later counts",
       R"({"default-settings": {"theme": "a"}, "default-settings": {"lang": "b"}})",
       {{kDefaultLocal, "lang", "b"}}},
      {"a name twice in a group: the later counts",
       R"({"default-settings": {"theme": "a", "theme": "b"}})",
       {{kDefaultLocal, "theme", "b"}}},
      {"other top-level strings are hard settings",
       R"({"password": "pw", "salt": "s", "Some_Key": "v", "number": 5, "flag": true,
           "list": ["a"], "none": null, "object": {"password": "x"}})",
       {{kHard, "password", "pw"}, {kHard, "salt", "s"}, {kHard, "Some_Key", "v"}}},
      {"a hard setting named twice: the later counts",
       R"({"password": "a", "salt": "1", "password": "b", "salt": 2})",
       {{kHard, "password", "b"}}},
      {"everything at once",
       R"({"app-name": "X", "default-settings": {"enable-audio": "N"},
           "override-settings": {"view-only": "Y"}, "password": "pw"})",
       concat({{kDefault, "enable-audio", "N"}, {kOverwriteDisplay, "view_only", "Y"}},
              {{kHard, "password", "pw"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    restart();
    test_support::LogCapture logs;
    load_signed(c.json);
    expect_maps(forced_plus(c.added));
    // Ignored values and unknown names are not errors, so even those rows must stay silent.
    EXPECT_THAT(logs.messages(), ::testing::IsEmpty());
  }
}

TEST_F(CustomClientTest, EveryTableNameRoutesToItsMap) {
  // One document holds the names of all four tables, so a name that strays into another table's
  // map shows up in the single comparison at the end.
  std::string json = R"({"default-settings": {)";
  std::vector<Entry> added;
  auto add_table = [&](std::span<const std::string_view> names, Map map) {
    for (std::string_view name : names) {
      // The file carries the hyphen form, but the expected key is the table's own spelling. Using
      // that spelling as the value too makes a mismatch easy to trace to its name.
      std::string hyphens(name);
      for (char& ch : hyphens)
        if (ch == '_') ch = '-';
      // The text ends in '{' only before the first member, so this puts commas between members and
      // none in front.
      if (json.back() != '{') json += ',';
      json += '"' + hyphens + "\": \"" + std::string(name) + '"';
      // "touch-mode" also stands in the local table, but the display table comes first.
      if (map != kDefaultLocal || name != "touch-mode")
        added.push_back({map, std::string(name), std::string(name)});
    }
  };
  add_table(kKeysDisplaySettings, kDefaultDisplay);
  add_table(kKeysLocalSettings, kDefaultLocal);
  add_table(kKeysSettings, kDefault);
  add_table(kKeysBuiltinSettings, kBuiltin);
  json += "}}";
  load_signed(json);
  // A forced name that also stands in the built-in table is expected with the value from the file,
  // since forced_plus assigns over the baseline.
  expect_maps(forced_plus(added));
}

TEST_F(CustomClientTest, InsecureTlsFallbackStaysOffLocally) {
  load_signed(R"({"override-settings": {"allow-insecure-tls-fallback": "Y"},
                  "default-settings": {"allow-insecure-tls-fallback": "Y"}})");
  // The file's value does arrive, but in OVERWRITE_SETTINGS. The local getter is governed by the
  // forced entry in OVERWRITE_LOCAL_SETTINGS, which a file cannot reach under this name because it
  // is routed as a settings name.
  EXPECT_EQ(zul_common::config::OVERWRITE_SETTINGS().get().at("allow-insecure-tls-fallback"), "Y");
  EXPECT_EQ(zul_common::config::LocalConfig::get_option("allow-insecure-tls-fallback"), "N");
}

TEST_F(CustomClientTest, SurroundingWhiteSpaceAndLinksAreAccepted) {
  // No-break space, line feed, blank before; tab, ideographic space, CR LF after.
  load_with("\xC2\xA0\n " + key_.sign(R"({"password": "pw"})") + "\t\xE3\x80\x80\r\n");
  expect_maps(forced_plus({{kHard, "password", "pw"}}));

  restart();
  const fs::path target = bundle_.path() / "elsewhere.txt";
  test_support::write_file(target, key_.sign(R"({"salt": "s"})"));
  // restart() has removed Resources, and create_symlink does not create parent directories.
  fs::create_directories(custom_file().parent_path());
  fs::create_symlink(target, custom_file());
  load_custom_client();
  expect_maps(forced_plus({{kHard, "salt", "s"}}));
}

TEST_F(CustomClientTest, AFileFailingAnyCheckAppliesNothing) {
  // Holds a name, a hard setting and a default setting, so a partial application of any of these
  // kinds would be noticed.
  const std::string good = R"({"app-name": "Acme", "password": "pw",
                               "default-settings": {"enable-audio": "N"}})";
  SigningKey other;
  Bytes tampered = key_.signed_message(good);
  // Flips one bit in the message and leaves the signature alone: the closing '}' (0x7D) becomes
  // '|' (0x7C). The text is then no longer JSON either, yet the expected error is the signature
  // one, which shows that nothing is parsed before it is verified.
  tampered.back() ^= 0x01;
  const std::string signed_good = key_.sign(good);
  // The four messages follow the order of the stages: read as UTF-8, decode Base64, check the
  // signature, parse. A file is reported by the first stage it fails.
  constexpr const char* kRead = "Failed to read custom client config";
  constexpr const char* kDecode = "Failed to decode custom client config";
  constexpr const char* kOpen = "Failed to dec custom client config";
  constexpr const char* kParse = "Failed to parse custom client config";
  struct Case {
    const char* label;
    std::string content;
    const char* error;
  };
  // "QR==" has the right length, but its two letters carry 12 bits for one byte and the 4 spare
  // bits are 0001 instead of zero. The two-byte letter replaces two characters, so the length
  // stays valid and only the alphabet is wrong. 63 bytes is one short of a signature. A blank file
  // decodes to no bytes and so fails at the signature, not at decoding. The last four are properly
  // signed and fail only because the text is not exactly one JSON object.
  const Case cases[] = {
      {"not UTF-8", "\xFF" + signed_good, kRead},
      {"not Base64", "!!!!", kDecode},
      {"split over lines", signed_good.substr(0, 40) + "\n" + signed_good.substr(40), kDecode},
      {"a blank inside", signed_good.substr(0, 40) + " " + signed_good.substr(40), kDecode},
      {"missing padding", "QQ", kDecode},
      {"non-canonical padding", "QR==", kDecode},
      {"URL-safe alphabet", "-_-_", kDecode},
      {"a letter beyond ASCII in place of two",
       signed_good.substr(0, 40) + "\xC3\xA9" + signed_good.substr(42), kDecode},
      {"signed with another key", other.sign(good), kOpen},
      {"changed after signing", base64(tampered), kOpen},
      {"shorter than a signature", base64(Bytes(63, 7)), kOpen},
      {"empty after trimming", " \n\t ", kOpen},
      {"a JSON array", key_.sign(R"([{"password": "pw"}])"), kParse},
      {"text after the object", key_.sign(good + " x"), kParse},
      {"two objects", key_.sign("{}{}"), kParse},
      {"not JSON", key_.sign("app-name=Acme"), kParse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    restart();
    test_support::LogCapture logs;
    load_with(c.content);
    expect_maps(forced_only());
    EXPECT_EQ(zul_common::config::app_name(), "Tavrin");
    // Exactly one message per file: a failing stage ends the load, so no later stage may add its
    // own.
    EXPECT_THAT(logs.messages(), ::testing::ElementsAre(c.error));
    for (const auto& r : logs.records()) {
      EXPECT_EQ(r.level, Level::Error);
      EXPECT_EQ(r.target, "libkorvel::common");
    }
  }
}

TEST_F(CustomClientTest, AnUnreadableFileIsAReadFailure) {
  // Mode bits do not stop root from reading, so the load would succeed and the expectation below
  // would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads any file";
  test_support::write_file(custom_file(), key_.sign(R"({"password": "pw"})"));
  fs::permissions(custom_file(), fs::perms::none);
  test_support::LogCapture logs;
  // Called directly, as load_with would write the file again after its permissions were taken
  // away.
  load_custom_client();
  expect_maps(forced_only());
  EXPECT_THAT(logs.messages(), ::testing::ElementsAre("Failed to read custom client config"));
}

TEST_F(CustomClientTest, AVerificationKeyOfTheWrongSizeAppliesNothing) {
  // Signed with the matching key, so the verification key is the only thing that can stop this
  // file.
  const std::string signed_good = key_.sign(R"({"password": "pw"})");
  // 31, 32 and 33 bytes all encode to 44 characters, so the length of the text cannot tell them
  // apart; the decoded size has to be checked. The last key shows that, unlike the file's content,
  // the key text is not trimmed.
  const std::string keys[] = {
      "",
      "not a key",
      base64(Bytes(31, 1)),  // 44 characters, too few bytes
      base64(Bytes(33, 1)),  // 44 characters, too many bytes
      key_.public_text() + "\n",
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    restart();
    // Has to follow restart(), which puts the test's valid key back.
    testing::set_public_key(key);
    test_support::LogCapture logs;
    load_with(signed_good);
    expect_maps(forced_only());
    EXPECT_THAT(logs.messages(),
                ::testing::ElementsAre("Failed to parse public key of custom client"));
  }
}

TEST_F(CustomClientTest, BuiltInKeyIsAValidKey) {
  // No override, so the load falls back to the key compiled in.
  testing::set_public_key(std::nullopt);
  test_support::LogCapture logs;
  // Signed with the test's key, so the built-in one decodes and then refuses it.
  load_signed(R"({"password": "pw"})");
  EXPECT_THAT(logs.messages(), ::testing::ElementsAre("Failed to dec custom client config"));
  // 44 characters is the padded Base64 length of a 32-byte public key.
  EXPECT_EQ(std::string_view(ZUL_CUSTOM_CLIENT_PUBLIC_KEY).size(), 44u);
}

TEST_F(CustomClientTest, ReadDirectlyWithoutTheForcedSettings) {
  // Takes the file's text as an argument, so neither the bundle nor the executable path plays a
  // part.
  read_custom_client(key_.sign(R"({"default-settings": {"theme": "dark"}})"));
  // Starts from eight empty maps instead of forced_only(): the forced settings come from
  // load_custom_client, not from reading the content.
  Maps expected;
  expected[kDefaultLocal] = {{"theme", "dark"}};
  expect_maps(expected);
}

}  // namespace
}  // namespace libkorvel::common
