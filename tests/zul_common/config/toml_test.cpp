// The TOML form of the configuration records: the exact text written, the lenient reading of
// each field kind, and write-then-load round trips through real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

using zul_common::config::Bytes;
using zul_common::config::Config;
using zul_common::config::Config2;
using zul_common::config::LocalConfig;
using zul_common::config::render_toml;
using zul_common::config::Socks5Server;
using zul_common::log::Level;

// The hardware-codec file: one text holding pretty JSON.
struct HwCodecFile {
  // The expected texts below show this member as the single key of the file.
  std::string config;
  bool operator==(const HwCodecFile&) const = default;
  // Pairs the TOML key with a member pointer. This is what lets render_toml and load_ handle a
  // record type that is declared only in this test.
  static constexpr auto fields() {
    return std::make_tuple(zul_common::field("config", &HwCodecFile::config));
  }
};

// On failure the check is reported and an empty string returned, so the caller's comparison still
// runs and fails too.
template <class T>
std::string rendered(const T& record) {
  auto text = render_toml(record);
  // The streamed part is evaluated only when the check fails, so error() is not called on a result
  // that holds text.
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

TEST(TomlRenderTest, DefaultRecords) {
  // Plain keys come before the table header, since in TOML a key line after a header belongs to
  // that table. An empty map still writes its header, and an empty key pair is two empty arrays,
  // not a missing key.
  EXPECT_EQ(rendered(Config{}),
            "enc_id = ''\n"
            "password = ''\n"
            "salt = ''\n"
            "key_pair = [\n"
            "    [],\n"
            "    [],\n"
            "]\n"
            "key_confirmed = false\n"
            "\n"
            "[keys_confirmed]\n");
  // An unset proxy leaves no trace: there is no [socks] header, unlike the empty options map,
  // which keeps its own.
  EXPECT_EQ(rendered(Config2{}),
            "rendezvous_server = ''\n"
            "nat_type = 0\n"
            "serial = 0\n"
            "unlock_pin = ''\n"
            "trusted_devices = ''\n"
            "\n"
            "[options]\n");
  // The four numbers of size take one line each even when zero, while the empty list stays on one
  // line as [].
  EXPECT_EQ(rendered(LocalConfig{}),
            "remote_id = ''\n"
            "kb_layout_type = ''\n"
            "size = [\n"
            "    0,\n"
            "    0,\n"
            "    0,\n"
            "    0,\n"
            "]\n"
            "fav = []\n"
            "\n"
            "[options]\n"
            "\n"
            "[ui_flutter]\n");
}

TEST(TomlRenderTest, ConfigNeverWritesThePlainId) {
  Config c;
  c.id = "123456789";
  c.enc_id = "00c2VhbGVk";
  c.password = "01hash";
  c.salt = "s4lt";
  c.key_pair = {Bytes{1, 2, 255}, Bytes{7}};
  c.key_confirmed = true;
  // The entries are given in reverse order to show that the file lists them sorted by key: 'a b'
  // comes before 'host:21116'.
  c.keys_confirmed = {{"host:21116", true}, {"a b", false}};
  // The id set above is missing from the text; only enc_id is written. An array of several
  // elements gets a line per element with a trailing comma, and an array of one stays inline, as
  // in [7].
  EXPECT_EQ(rendered(c),
            "enc_id = '00c2VhbGVk'\n"
            "password = '01hash'\n"
            "salt = 's4lt'\n"
            "key_pair = [\n"
            "    [\n"
            "        1,\n"
            "        2,\n"
            "        255,\n"
            "    ],\n"
            "    [7],\n"
            "]\n"
            "key_confirmed = true\n"
            "\n"
            "[keys_confirmed]\n"
            "'a b' = false\n"
            "'host:21116' = true\n");
}

TEST(TomlRenderTest, Config2WithProxyAndAwkwardOptions) {
  Config2 c;
  c.rendezvous_server = "rs.example.com:21116";
  c.nat_type = 2;
  c.serial = -7;
  c.unlock_pin = "00pin";
  c.trusted_devices = "00list";
  c.socks = Socks5Server{"127.0.0.1:1080", "user", "00pw"};
  c.options = {{"allow-websocket", "Y"},
               {"a.b", "it's"},
               {"", "empty key"},
               {"with blank", "tab\there"},
               {"quote'key", "caf\xC3\xA9"},
               {"lines", "one\ntwo"},
               {"control", "bell\x07"}};
  // Tables follow the plain keys, with socks before options. In the entry for lines, the line
  // break right after the opening quotes is not part of the value, because TOML drops it; the text
  // read back starts with "one".
  EXPECT_EQ(rendered(c),
            "rendezvous_server = 'rs.example.com:21116'\n"
            "nat_type = 2\n"
            "serial = -7\n"
            "unlock_pin = '00pin'\n"
            "trusted_devices = '00list'\n"
            "\n"
            "[socks]\n"
            "proxy = '127.0.0.1:1080'\n"
            "username = 'user'\n"
            "password = '00pw'\n"
            "\n"
            "[options]\n"
            "'' = 'empty key'\n"
            "'a.b' = \"it's\"\n"
            "allow-websocket = 'Y'\n"
            "control = \"bell\\u0007\"\n"
            "lines = '''\n"
            "one\n"
            "two'''\n"
            "\"quote'key\" = 'caf\xC3\xA9'\n"
            "'with blank' = 'tab\there'\n");
}

TEST(TomlRenderTest, LocalConfigArrays) {
  LocalConfig c;
  c.remote_id = "42";
  c.kb_layout_type = "ISO";
  c.size = {10, -20, 1920, 1080};
  // A list of one is written inline; the second half of the test covers a longer one.
  c.fav = {"only"};
  c.ui_flutter = {{"wm_main", "{\"x\":1}"}};
  EXPECT_EQ(rendered(c),
            "remote_id = '42'\n"
            "kb_layout_type = 'ISO'\n"
            "size = [\n"
            "    10,\n"
            "    -20,\n"
            "    1920,\n"
            "    1080,\n"
            "]\n"
            "fav = ['only']\n"
            "\n"
            "[options]\n"
            "\n"
            "[ui_flutter]\n"
            "wm_main = '{\"x\":1}'\n");
  // The quoting is chosen per element, not per list: 'a' stays literal while "b's" needs the basic
  // form.
  c.fav = {"a", "b's"};
  EXPECT_THAT(rendered(c), testing::HasSubstr("fav = [\n    'a',\n    \"b's\",\n]\n"));
}

TEST(TomlRenderTest, HardwareCodecFile) {
  // Double quotes need no escape inside a multi-line literal, so the JSON stays readable in the
  // file.
  HwCodecFile f{"{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}"};
  EXPECT_EQ(rendered(f),
            "config = '''\n"
            "{\n"
            "  \"signature\": 0,\n"
            "  \"ram_encode\": [],\n"
            "  \"ram_decode\": []\n"
            "}'''\n");
  // Three quotes in a row or a control character other than tab and line feed need the
  // basic form.
  f.config = "{\n  \"name\": \"'''\",\n  \"x\": \"\x7F\\\"\n}";
  EXPECT_EQ(rendered(f),
            "config = \"\"\"\n"
            "{\n"
            "  \\\"name\\\": \\\"'''\\\",\n"
            "  \\\"x\\\": \\\"\\u007F\\\\\\\"\n"
            "}\"\"\"\n");
}

TEST(TomlRenderTest, TextThatIsNotUtf8CannotBeWritten) {
  Config2 c;
  // The byte 0xFF cannot occur in UTF-8, and TOML text has to be UTF-8, so rendering returns an
  // error and no partial text.
  c.options["k"] = "\xff";
  auto text = render_toml(c);
  // Stops the test if rendering succeeded, since error() below needs a failed result.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "Failed to serialize configuration data into TOML");
  // The same rule for a key: 0xC3 opens a two-byte character whose second byte is missing.
  c.options = {{"\xC3", "v"}};
  EXPECT_FALSE(render_toml(c));
}

// ---- Reading from files ----

template <class T>
struct LoadCase {
  // Shown with any failure of the row, through SCOPED_TRACE in expect_loads.
  const char* label;
  std::string content;
  T expected;
  // The tail of the expected log line. Left empty, it means that the load must log nothing, even
  // where fields were dropped.
  const char* failure = "";
};

class TomlLoadTest : public test_support::FreshProcessTest {
 protected:
  // Writes `content` as the file of `suffix`, loads T from it and checks the record and
  // the log: one load-failure line with `failure`, or no line at all.
  template <class T>
  void expect_load(std::string_view suffix, const std::string& content, const T& expected,
                   const std::string& failure = "") {
    // The path is taken from Config, so the test writes the very file that load_ opens for this
    // suffix.
    std::filesystem::path path = Config::file_(suffix);
    test_support::write_file(path, content);
    // Starts after the file is written, so the records seen come from the load alone.
    test_support::LogCapture logs;
    T loaded = Config::template load_<T>(suffix);
    // Checked in failure rows as well: a file that cannot be loaded must give the row's expected
    // record, which is the default one in the tables below.
    EXPECT_TRUE(loaded == expected);
    auto records = logs.records();
    if (failure.empty()) {
      // front() is reached only when the check fails, so it is not called on an empty list.
      EXPECT_TRUE(records.empty()) << records.front().message;
    } else {
      // Guards the indexing below. A failed ASSERT leaves just this helper, so the remaining rows
      // still run.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, Level::Error);
      EXPECT_EQ(records[0].target, "zul_common::config");
      EXPECT_EQ(records[0].message, "Failed to load config '" + path.native() + "': " + failure);
    }
  }

  // Taking the table by reference to an array lets the compiler deduce both the record type and
  // the number of rows.
  template <class T, std::size_t N>
  void expect_loads(std::string_view suffix, const LoadCase<T> (&cases)[N]) {
    for (const LoadCase<T>& c : cases) {
      SCOPED_TRACE(c.label);
      expect_load(suffix, c.content, c.expected, c.failure);
    }
  }
};

// A default record with some fields set.
template <class T>
T with(void (*edit)(T&)) {
  // Starts from the defaults, so a row names only the fields that it expects to differ.
  T record;
  edit(record);
  return record;
}

using ConfigCase = LoadCase<Config>;
using Config2Case = LoadCase<Config2>;
// The record type cannot be deduced from a lambda, as template deduction ignores the conversion to
// a function pointer. Fixing it here lets the rows pass a lambda directly, provided that it
// captures nothing.
constexpr auto config_with = with<Config>;
constexpr auto config2_with = with<Config2>;

// A value of the wrong kind costs its own field and is not logged, while damage to the document
// itself costs the whole record and is logged.
TEST_F(TomlLoadTest, ConfigFieldsAreLenient) {
  const ConfigCase cases[] = {
      {"text field holding an integer", "enc_id = 5\npassword = 'p'\nsalt = 's'\n",
       config_with([](Config& c) {
         // enc_id holds an integer and keeps its default, but the two fields after it are still
         // read. Many rows carry such a second field to show that reading goes on.
         c.password = "p";
         c.salt = "s";
       })},
      {"text fields of every other kind",
       "id = 1.5\nenc_id = true\npassword = 1979-05-27\nsalt = ['a']\n[keys_confirmed]\n",
       Config{}},
      {"text field holding a table", "enc_id = { a = 1 }\nsalt = 's'\n",
       config_with([](Config& c) { c.salt = "s"; })},
      {"plain id of older files", "id = '123'\nenc_id = 'e'\n", config_with([](Config& c) {
         // The plain id is still read from a file although the writer leaves it out.
         c.id = "123";
         c.enc_id = "e";
       })},
      {"switch holding text", "key_confirmed = 'true'\nsalt = 's'\n",
       config_with([](Config& c) { c.salt = "s"; })},
      {"switch holding an integer", "key_confirmed = 1\n", Config{}},
      {"key pair", "key_pair = [[1, 2, 255], [0]]\n", config_with([](Config& c) {
         // Exactly two arrays of values from 0 to 255 are accepted. In the rows that follow, one
         // bad element drops the whole pair: with [[1, 256], [2]] neither the 1 nor the second
         // array survives.
         c.key_pair = {Bytes{1, 2, 255}, Bytes{0}};
       })},
      {"key pair of three arrays", "key_pair = [[1], [2], [3]]\nsalt = 's'\n",
       config_with([](Config& c) { c.salt = "s"; })},
      {"key pair of a string", "key_pair = 'abc'\nsalt = 's'\n",
       config_with([](Config& c) { c.salt = "s"; })},
      {"key pair of one array", "key_pair = [[1]]\n", Config{}},
      {"key pair with a byte out of range", "key_pair = [[1, 256], [2]]\n", Config{}},
      {"key pair with a negative byte", "key_pair = [[-1], [2]]\n", Config{}},
      {"key pair with a text element", "key_pair = [[1, 'x'], [2]]\n", Config{}},
      {"key pair of two integers", "key_pair = [1, 2]\n", Config{}},
      {"keys confirmed", "[keys_confirmed]\na = true\n'b c' = false\n", config_with([](Config& c) {
         // The map is taken whole or not at all. In the next row b = 'yes' is no boolean, so the
         // good entry a = true is lost with it, while salt stays.
         c.keys_confirmed = {{"a", true}, {"b c", false}};
       })},
      {"keys confirmed with a non-boolean", "salt = 's'\n[keys_confirmed]\na = true\nb = 'yes'\n",
       config_with([](Config& c) { c.salt = "s"; })},
      {"keys confirmed as a string", "keys_confirmed = 'a'\nkey_confirmed = true\n",
       config_with([](Config& c) { c.key_confirmed = true; })},
      {"unknown keys anywhere",
       "zz = 1\nenc_id = 'e'\n[other]\nx = [1, 'a']\n[keys_confirmed]\nk = true\n[more]\ny = 2\n",
       config_with([](Config& c) {
         // Unknown keys and tables are skipped wherever they stand, and the known table between
         // two unknown ones is still read.
         c.enc_id = "e";
         c.keys_confirmed = {{"k", true}};
       })},
      {"keys match with case", "ENC_ID = 'e'\nSalt = 's'\n", Config{}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "enc_id = 'e'\n",
       config_with([](Config& c) { c.enc_id = "e"; })},
      {"key given twice", "enc_id = 'a'\nsalt = 's'\nenc_id = 'b'\n", Config{}, "Bad TOML data"},
      {"table given twice", "[keys_confirmed]\na = true\n[keys_confirmed]\nb = true\n", Config{},
       "Bad TOML data"},
      {"syntax error", "enc_id = \nsalt = 's'\n", Config{}, "Bad TOML data"},
      {"integer beyond 64 bits", "salt = 's'\nzz = 18446744073709551616\n", Config{},
       "Bad TOML data"},
      {"byte-order mark not at the start", "salt = 's'\n\xEF\xBB\xBF", Config{}, "Bad TOML data"},
      {"two byte-order marks",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "enc_id = 'e'\n",
       Config{}, "Bad TOML data"},
      {"not UTF-8", "salt = '\xff'\n", Config{}, "Failed to read configuration file"},
  };
  // The final rows fail before any field is looked at. That is why a valid salt is lost beside a
  // repeated enc_id, and why 18446744073709551616, which is 2 to the power 64, spoils the load
  // even under an unknown key. One byte-order mark at the start is accepted, a second is a syntax
  // error, and bytes that are not UTF-8 are reported as a read failure instead of a parse failure.
  expect_loads("", cases);
}

// Integers and options follow the lenient rule. The proxy does so only inside its table or array;
// a value of another kind in its place fails the whole file.
TEST_F(TomlLoadTest, Config2FieldsAreLenientButTheProxyIsNot) {
  const Config2Case cases[] = {
      {"integers", "nat_type = 1\nserial = -2147483648\n", config2_with([](Config2& c) {
         c.nat_type = 1;
         // The lowest 32-bit value still loads. The later rows go one past each end: cut to 32
         // bits, 2147483648 would turn into -2147483648, so the expected zero shows that the value
         // is dropped and not wrapped.
         c.serial = -2147483648;
       })},
      {"integer above the 32-bit range", "nat_type = 4294967296\nserial = 3\n",
       config2_with([](Config2& c) { c.serial = 3; })},
      {"integer just out of range", "serial = 2147483648\nnat_type = -2147483649\n", Config2{}},
      {"integer holding a float", "nat_type = 1.5\nserial = 3\n",
       config2_with([](Config2& c) { c.serial = 3; })},
      {"integer holding text", "nat_type = '1'\n", Config2{}},
      {"options with an integer value", "rendezvous_server = 'rs'\n[options]\na = 'Y'\nb = 1\n",
       config2_with([](Config2& c) { c.rendezvous_server = "rs"; })},
      {"options as a string", "options = 'a'\nserial = 1\n",
       config2_with([](Config2& c) { c.serial = 1; })},
      {"options with a nested table", "[options]\na = 'Y'\n[options.sub]\nb = 'c'\n", Config2{}},
      {"options with awkward keys", "[options]\n'a.b' = 'x'\n'' = 'y'\n\"c d\" = \"it's\"\n",
       config2_with([](Config2& c) {
         // A quoted 'a.b' is one key with a dot in it. The row before has a real nested table,
         // [options.sub], which is not text and so drops the whole map, including a = 'Y'.
         c.options = {{"a.b", "x"}, {"", "y"}, {"c d", "it's"}};
       })},
      {"proxy table", "[socks]\nproxy = 'p:1'\nusername = 'u'\npassword = 'pw'\n",
       config2_with([](Config2& c) {
         c.socks = Socks5Server{"p:1", "u", "pw"};
       })},
      {"proxy table with an extra key", "[socks]\nproxy = 'p:1'\nport = 1080\n",
       config2_with([](Config2& c) {
         // The unknown port is skipped, and the members that the table lacks stay empty.
         c.socks = Socks5Server{"p:1", "", ""};
       })},
      {"proxy table with lenient fields", "socks = { proxy = 5, username = 'u' }\n",
       config2_with([](Config2& c) {
         // The number costs only the proxy text; the user name survives. An empty [socks] table,
         // in the next row, still counts as a proxy that is set, with empty members.
         c.socks = Socks5Server{"", "u", ""};
       })},
      {"empty proxy table", "[socks]\n",
       config2_with([](Config2& c) { c.socks = Socks5Server{}; })},
      {"proxy array", "socks = ['p:1', 'u']\n", config2_with([](Config2& c) {
         // An array is read by position: proxy, user name, password. A short one leaves the rest
         // empty.
         c.socks = Socks5Server{"p:1", "u", ""};
       })},
      {"proxy array with lenient elements", "socks = [1, 'u', true]\n",
       config2_with([](Config2& c) {
         // A bad element keeps its place, so 'u' is still the user name and does not move up to
         // the proxy.
         c.socks = Socks5Server{"", "u", ""};
       })},
      {"proxy array of four", "socks = ['a', 'b', 'c', 'd']\nserial = 1\n", Config2{},
       "Bad TOML data"},
      {"proxy as a string", "serial = 1\nsocks = 'p:1'\n", Config2{}, "Bad TOML data"},
      {"proxy as a number", "serial = 1\nsocks = 1080\n", Config2{}, "Bad TOML data"},
      {"proxy as a float", "socks = 1.5\n", Config2{}, "Bad TOML data"},
      {"proxy as a boolean", "socks = false\n", Config2{}, "Bad TOML data"},
      {"proxy key given twice", "[socks]\nproxy = 'a'\nproxy = 'b'\n", Config2{}, "Bad TOML data"},
      {"serial given twice", "serial = 1\nserial = 2\n", Config2{}, "Bad TOML data"},
  };
  // In the failing rows serial = 1 is valid but lost, because the error discards the record. An
  // array of four fails in the same way as a proxy given as text, number or boolean.
  expect_loads("2", cases);
}

TEST_F(TomlLoadTest, LocalConfigFieldsAreLenient) {
  // The expected result of each damaged row: the options must survive whatever is wrong in the
  // other fields.
  LocalConfig options_only;
  options_only.options = {{"lang", "fr"}};
  LocalConfig full = options_only;
  // Size needs exactly four integers in the 32-bit range. The rows with three, with five, with
  // 2147483648 and with 4.0 lose the whole array, the last one although its value is integral.
  full.size = {1, -2, 3, 2147483647};
  full.fav = {"a", "b"};
  full.ui_flutter = {{"k", "v"}};
  // Most rows damage two fields at once, and either one being kept would break the comparison.
  const LoadCase<LocalConfig> cases[] = {
      {"short size, number in the list", "size = [1, 2, 3]\nfav = [7]\n[options]\nlang = 'fr'\n",
       options_only},
      {"long size, list as text", "size = [1, 2, 3, 4, 5]\nfav = 'a'\n[options]\nlang = 'fr'\n",
       options_only},
      {"size out of range, mixed list",
       "size = [1, 2, 3, 2147483648]\nfav = ['a', 1]\n[options]\nlang = 'fr'\n", options_only},
      {"size with a float, map with a boolean",
       "size = [1, 2, 3, 4.0]\n[options]\nlang = 'fr'\n[ui_flutter]\nk = 'v'\nj = true\n",
       options_only},
      {"every field",
       "size = [1, -2, 3, 2147483647]\nfav = ['a', 'b']\n[options]\nlang = 'fr'\n"
       "[ui_flutter]\nk = 'v'\n",
       full},
  };
  expect_loads("_local", cases);
}

TEST_F(TomlLoadTest, MissingFileGivesTheDefaultQuietly) {
  test_support::LogCapture logs;
  EXPECT_TRUE(Config::load_<Config>("") == Config{});
  EXPECT_TRUE(Config::load_<Config2>("2") == Config2{});
  EXPECT_TRUE(Config::load_<LocalConfig>("_local") == LocalConfig{});
  EXPECT_TRUE(logs.records().empty());
  // Loading must not create the configuration directory as a side effect.
  EXPECT_FALSE(std::filesystem::exists(Config::file_("2").parent_path()));
}

// ---- Round trips ----

class TomlRoundTripTest : public test_support::FreshProcessTest {
 protected:
  // Writes and reads under one log capture, so a problem on either side fails the check. The
  // record returned comes from the file and is left for the caller to compare.
  template <class T>
  T store_and_load(const T& record, std::string_view suffix) {
    test_support::LogCapture logs;
    zul_common::config::write_config_file(record, suffix);
    T loaded = Config::template load_<T>(suffix);
    EXPECT_TRUE(logs.records().empty()) << logs.records().front().message;
    return loaded;
  }
};

// Texts that need every string form of the writer.
const std::vector<std::string> kAwkwardTexts = {
    "",
    "plain",
    "it's",
    "''",
    "'''",
    "ends with quote'",
    "ends with two quotes''",
    "line\nfeed",
    "\nleading line feed",
    "trailing line feed\n",
    "carriage\r\nreturn",
    "quote's\nand line",
    "tab\tand \"double\" quotes \\ backslash",
    "bell\x07 del\x7F nul-free",
    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
    "\"\"\"\nthree double quotes",
};

TEST_F(TomlRoundTripTest, Config2KeepsEveryOptionKeyAndValue) {
  Config2 c;
  c.rendezvous_server = "rs.example.com";
  c.nat_type = 1;
  c.serial = 2147483647;
  c.unlock_pin = "00pin";
  c.trusted_devices = "00devices";
  c.socks = Socks5Server{"[::1]:1080", "it's me", "pass\nword"};
  // Pairs the texts from opposite ends, so each one is used once as a key and once as a value.
  // With sixteen texts, number 0 is the key for number 15.
  for (size_t i = 0; i < kAwkwardTexts.size(); ++i) {
    c.options[kAwkwardTexts[i]] = kAwkwardTexts[kAwkwardTexts.size() - 1 - i];
  }
  c.options["a.b.c"] = "dots";
  c.options["with blank"] = "blank";
  Config2 loaded = store_and_load(c, "2");
  // Compared on its own first, so that a failure can show the differing entries; the check of the
  // whole record gives just true or false.
  EXPECT_EQ(loaded.options, c.options);
  EXPECT_TRUE(loaded == c);

  // Stored over the larger file above, so anything left of the old text, such as its proxy table,
  // would show up in the result.
  Config2 empty;
  EXPECT_TRUE(store_and_load(empty, "2") == empty);
}

TEST_F(TomlRoundTripTest, ConfigKeepsEverythingButThePlainId) {
  Config c;
  c.id = "987654321";
  c.enc_id = "00enc";
  c.password = "01hash";
  c.salt = "salt";
  c.key_pair.first.resize(64);
  c.key_pair.second.resize(32);
  // Multiples of four from 0 to 252. The second key runs from 255 down to 224, so both ends of the
  // byte range are written.
  for (size_t i = 0; i < 64; ++i) c.key_pair.first[i] = static_cast<uint8_t>(i * 4);
  for (size_t i = 0; i < 32; ++i) c.key_pair.second[i] = static_cast<uint8_t>(255 - i);
  c.key_confirmed = true;
  // The flag depends on the length, which mixes both values over the keys: "plain" has five bytes
  // and gives false, "it's" has four and gives true.
  for (const std::string& t : kAwkwardTexts) c.keys_confirmed[t] = t.size() % 2 == 0;
  Config expected = c;
  // The plain id is not written, so it comes back empty while everything else must match.
  expected.id.clear();
  EXPECT_TRUE(store_and_load(c, "") == expected);
}

TEST_F(TomlRoundTripTest, LocalConfigKeepsEveryField) {
  LocalConfig c;
  c.remote_id = "123";
  c.kb_layout_type = "ANSI";
  // The lowest 32-bit value is built by subtraction, because the literal 2147483648 does not fit a
  // 32-bit int.
  c.size = {-2147483647 - 1, 0, 7, 2147483647};
  c.fav = kAwkwardTexts;
  for (const std::string& t : kAwkwardTexts) {
    c.options[t] = t;
    // The added words move the awkward part: it ends the key but starts the value. A text of three
    // single quotes thus meets the closing quotes in one and the opening quotes in the other.
    c.ui_flutter["ui " + t] = t + " ui";
  }
  EXPECT_TRUE(store_and_load(c, "_local") == c);
  // Repeats the trip with a one-element list, which the writer puts on a single line.
  c.fav = {"one"};
  EXPECT_TRUE(store_and_load(c, "_local") == c);
}

TEST_F(TomlRoundTripTest, HardwareCodecTextReadsBack) {
  for (const std::string& t : kAwkwardTexts) {
    SCOPED_TRACE(t);
    // The text is placed between line breaks, so each case takes a multi-line form. The result
    // need not be valid JSON, as the record treats it as plain text.
    HwCodecFile f{"{\n  \"text\": " + t + "\n}"};
    EXPECT_TRUE(store_and_load(f, "_hwcodec") == f);
  }
}

}  // namespace
