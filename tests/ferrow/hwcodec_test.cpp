// The hardware-codec record: its JSON reader and writers, the "_hwcodec" file, and what set
// and get_set_value keep in memory.
#include "libs/ferrow/src/common/hwcodec.h"

#include <toml++/toml.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace ferrow::common::hwcodec {
namespace {

namespace fs = std::filesystem;
using zul_common::config::Config;
using zul_common::log::Level;

// Checks the codec record in three stages: from_json on good and bad text, the writers against
// exact strings, and HwCodecConfig::set with what it leaves in memory, in the TOML file and in the
// log. The reader and writer tests work on local values only. The set tests change state shared by
// the whole process, so they use a fixture derived from FreshProcessTest. The same empty record
// appears as compact JSON and as the pretty JSON wrapped in the file's TOML string.
constexpr const char* kDefaultCompact = R"({"signature":0,"ram_encode":[],"ram_decode":[]})";
// The three apostrophes open a TOML literal string, where double quotes need no escape. TOML drops
// the newline right after them, and the closing ones follow the brace directly, so the value is
// exactly the output of to_json_pretty.
constexpr const char* kDefaultFile =
    "config = '''\n"
    "{\n"
    "  \"signature\": 0,\n"
    "  \"ram_encode\": [],\n"
    "  \"ram_decode\": []\n"
    "}'''\n";

// The second member, second_name, stays empty: it is not written to JSON, so a record that has
// been through text comes back without it.
CodecInfo codec(std::string name, CodecFormat format, int32_t priority, HwDeviceType device) {
  return CodecInfo{std::move(name), std::nullopt, format, priority, device};
}

// The numbers sit at the edges: 18446744073709551615 is 2^64-1, which a double or a signed 64-bit
// integer cannot hold, and 2147483647 is the largest 32-bit priority.
HwCodecConfig sample() {
  return HwCodecConfig{
      18446744073709551615u,
      {codec("h264_videotoolbox", CodecFormat::H264, -3, HwDeviceType::VideoToolbox),
       codec("hevc_videotoolbox", CodecFormat::H265, 0, HwDeviceType::VideoToolbox)},
      {codec("av1", CodecFormat::AV1, 2147483647, HwDeviceType::None)}};
}

// ---- Reading ----

TEST(HwCodecReadTest, AcceptsTheFormsOfARecord) {
  // The single entry that the different spellings below must all produce.
  const CodecInfo vp9 = codec("n", CodecFormat::VP9, -7, HwDeviceType::Cuda);
  // Absent parts of the outer record take defaults: "[5]" gives signature 5 and two empty lists.
  // The array form goes by position (signature, ram_encode, ram_decode), so an entry in the third
  // place lands in ram_decode. Unknown keys are skipped whatever they hold, nested values
  // included.
  struct Case {
    const char* text;
    HwCodecConfig expected;
  } cases[] = {
      {"{}", {}},
      {" \t\r\n{ } \n", {}},
      {"[]", {}},
      {"[5]", {5, {}, {}}},
      {R"([1,[],[["n","VP9",-7,"AV_HWDEVICE_TYPE_CUDA"]]])", {1, {}, {vp9}}},
      {R"({"signature":18446744073709551615})", {18446744073709551615u, {}, {}}},
      {R"({"signature":-0})", {}},
      {R"({"ram_decode":[],"x":{"a":[1,{"b":null}]},"signature":3,"y":"z"})", {3, {}, {}}},
      // Entries: keys in any order, extra keys of any kind skipped, the array form, and
      // enumerations named by a key holding null.
      {R"({"ram_encode":[{"priority":-7,"extra":[1,2],"hwdevice":"AV_HWDEVICE_TYPE_CUDA",)"
       R"("more":{"k":true},"format":"VP9","name":"n"}]})",
       {0, {vp9}, {}}},
      {R"({"ram_encode":[{"name":"n","format":{"VP9":null},"priority":-7,)"
       R"("hwdevice":{"AV_HWDEVICE_TYPE_CUDA":null}}]})",
       {0, {vp9}, {}}},
      {R"({"ram_encode":[["n","VP9",-7,"AV_HWDEVICE_TYPE_CUDA"]]})", {0, {vp9}, {}}},
      {R"({"ram_encode":[["a","H264",-2147483648,"AV_HWDEVICE_TYPE_NONE"],)"
       R"(["b","H265",2147483647,"AV_HWDEVICE_TYPE_VULKAN"],)"
       R"(["c","VP8",0,"AV_HWDEVICE_TYPE_MEDIACODEC"]]})",
       {0,
        {codec("a", CodecFormat::H264, -2147483648, HwDeviceType::None),
         codec("b", CodecFormat::H265, 2147483647, HwDeviceType::Vulkan),
         codec("c", CodecFormat::VP8, 0, HwDeviceType::MediaCodec)},
        {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    zul_common::Result<HwCodecConfig> read = from_json(c.text);
    // The message is evaluated only when the check fails, which is the only time there is an error
    // to ask for.
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(HwCodecReadTest, ReadsEveryEnumerationName) {
  // A name's position must equal the numeric value of its enumerator: "VP9" at index 3 is compared
  // with static_cast<CodecFormat>(3). Reordering the enum means reordering this list.
  const char* formats[] = {"H264", "H265", "VP8", "VP9", "AV1"};
  for (int i = 0; i < 5; ++i) {
    auto read = from_json(fmt::format(R"([0,[["n","{}",0,"AV_HWDEVICE_TYPE_NONE"]]])", formats[i]));
    ASSERT_TRUE(read) << formats[i];
    // at() throws on an empty list, where operator[] would be undefined behaviour.
    EXPECT_EQ(read->ram_encode.at(0).format, static_cast<CodecFormat>(i));
  }
  // The shared prefix is added by the format string below, so "QSV" at index 5 is read as
  // "AV_HWDEVICE_TYPE_QSV".
  const char* devices[] = {"NONE",         "VDPAU",   "CUDA", "VAAPI",  "DXVA2",      "QSV",
                           "VIDEOTOOLBOX", "D3D11VA", "DRM",  "OPENCL", "MEDIACODEC", "VULKAN"};
  // The bound is written by hand and has to grow with the list, or added names go untested. These
  // entries go into ram_decode, while the formats above went into ram_encode.
  for (int i = 0; i < 12; ++i) {
    auto read =
        from_json(fmt::format(R"([0,[],[["n","H264",0,"AV_HWDEVICE_TYPE_{}"]]])", devices[i]));
    ASSERT_TRUE(read) << devices[i];
    EXPECT_EQ(read->ram_decode.at(0).hwdevice, static_cast<HwDeviceType>(i));
  }
}

TEST(HwCodecReadTest, RefusesAnyFaultAnywhere) {
  // A well-formed entry, for cases that spoil one thing around it.
  const std::string ok =
      R"({"name":"n","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})";
  // The spoiled entry comes second, after a good one. The reader therefore has to look past the
  // first entry, and has to refuse the whole text instead of dropping the bad entry.
  const auto in_list = [&](const std::string& entry) {
    return R"({"ram_encode":[)" + ok + "," + entry + "]}";
  };
  // Numbers are tried one step outside their range: 2^64 for the signature, 2147483648 and
  // -2147483649 for the priority. Whole values written as 1.0 or 1e0 are refused too. Entries are
  // stricter than the outer record: each member must be present, and the array form needs exactly
  // four elements, while the outer array may be short but not longer than three.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty text", ""},
      {"blanks only", " \n"},
      {"null", "null"},
      {"a number", "1"},
      {"a string", R"("{}")"},
      {"a bool", "true"},
      {"signature -1", R"({"signature":-1})"},
      {"signature 1.0", R"({"signature":1.0})"},
      {"signature 1e0", R"({"signature":1e0})"},
      {"signature 2^64", R"({"signature":18446744073709551616})"},
      {"signature a string", R"({"signature":"1"})"},
      {"signature null", R"({"signature":null})"},
      {"signature twice", R"({"signature":1,"signature":1})"},
      {"ram_encode twice", R"({"ram_encode":[],"ram_encode":[]})"},
      {"a list that is an object", R"({"ram_encode":{}})"},
      {"a list that is null", R"({"ram_decode":null})"},
      {"a fourth element", R"([1,[],[],4])"},
      {"a fourth element null", R"([1,[],[],null])"},
      {"an entry without hwdevice", in_list(R"({"name":"n","format":"H264","priority":1})")},
      {"an entry without name",
       in_list(R"({"format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})")},
      {"an entry's key twice", in_list(R"({"name":"n","name":"m","format":"H264","priority":1,)"
                                       R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"})")},
      {"a format in lower case",
       in_list(R"({"name":"n","format":"h264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})")},
      {"a format outside the list",
       in_list(R"({"name":"n","format":"MPEG2","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})")},
      {"a device outside the list",
       in_list(
           R"({"name":"n","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_D3D12VA"})")},
      {"a device in another case",
       in_list(R"({"name":"n","format":"H264","priority":1,"hwdevice":"av_hwdevice_type_none"})")},
      {"a device by number", in_list(R"({"name":"n","format":"H264","priority":1,"hwdevice":0})")},
      {"an enumeration object with a value",
       in_list(
           R"({"name":"n","format":{"VP9":1},"priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})")},
      {"an enumeration object holding {}",
       in_list(
           R"({"name":"n","format":{"VP9":{}},"priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})")},
      {"an enumeration object with two names",
       in_list(R"({"name":"n","format":{"VP9":null,"VP8":null},"priority":1,)"
               R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"})")},
      {"an empty enumeration object",
       in_list(R"({"name":"n","format":{},"priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})")},
      {"priority 2^31",
       in_list(
           R"({"name":"n","format":"H264","priority":2147483648,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})")},
      {"priority -2^31-1", in_list(R"({"name":"n","format":"H264","priority":-2147483649,)"
                                   R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"})")},
      {"priority 1.0",
       in_list(
           R"({"name":"n","format":"H264","priority":1.0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})")},
      {"a name that is a number",
       in_list(R"({"name":1,"format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})")},
      {"an entry array of three", in_list(R"(["n","H264",1])")},
      {"an entry array of five", in_list(R"(["n","H264",1,"AV_HWDEVICE_TYPE_NONE",null])")},
      {"an entry that is a string", in_list(R"("n")")},
      {"trailing text", "{} x"},
      {"a second value", "{}{}"},
      {"a trailing comma", "{},"},
      {"a byte-order mark", "\xEF\xBB\xBF{}"},
      {"cut short", R"({"signature":1)"},
  };
  for (const auto& [label, text] : cases) {
    // EXPECT lets the remaining cases run after a failure, and the label tells which one failed.
    EXPECT_FALSE(from_json(text)) << label << ": " << text;
  }
  // The control for the cases above: if the good entry or the wrapper were malformed, every case
  // built with in_list would be refused for the wrong reason.
  EXPECT_TRUE(from_json(in_list(ok))) << "the well-formed list itself reads";
}

// ---- Writing ----

TEST(HwCodecWriteTest, CompactAndPrettyForms) {
  EXPECT_EQ(to_json(HwCodecConfig{}), kDefaultCompact);
  // Empty lists stay "[]" on one line in the pretty form as well.
  EXPECT_EQ(to_json_pretty(HwCodecConfig{}),
            "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");
  // The key order is fixed, and second_name does not appear.
  EXPECT_EQ(
      to_json(sample()),
      R"({"signature":18446744073709551615,"ram_encode":[)"
      R"({"name":"h264_videotoolbox","format":"H264","priority":-3,)"
      R"("hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"},)"
      R"({"name":"hevc_videotoolbox","format":"H265","priority":0,)"
      R"("hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}],"ram_decode":[)"
      R"({"name":"av1","format":"AV1","priority":2147483647,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})");
  // Two spaces for each level, and no newline at the end. The file stores this form, so a change
  // in layout changes the stored bytes too.
  EXPECT_EQ(to_json_pretty(sample()),
            "{\n"
            "  \"signature\": 18446744073709551615,\n"
            "  \"ram_encode\": [\n"
            "    {\n"
            "      \"name\": \"h264_videotoolbox\",\n"
            "      \"format\": \"H264\",\n"
            "      \"priority\": -3,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"hevc_videotoolbox\",\n"
            "      \"format\": \"H265\",\n"
            "      \"priority\": 0,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
            "    }\n"
            "  ],\n"
            "  \"ram_decode\": [\n"
            "    {\n"
            "      \"name\": \"av1\",\n"
            "      \"format\": \"AV1\",\n"
            "      \"priority\": 2147483647,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_NONE\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(HwCodecWriteTest, TheSecondNameAndExtraKeysAreNotWrittenAndBothFormsReadBack) {
  HwCodecConfig record = sample();
  record.ram_encode[0].second_name = "kept in memory";
  // Twelve bytes: a letter, a quote, a backslash, a newline, a tab, 0x01, 0x7F, three apostrophes
  // and the two UTF-8 bytes of é.
  record.ram_encode[1].name = std::string("q\"\\\n\t\x01\x7F'''\xC3\xA9", 12);
  EXPECT_EQ(to_json(record).find("kept in memory"), std::string::npos);
  EXPECT_NE(to_json(record).find(R"("q\"\\\n\t\u0001)"
                                 "\x7F"
                                 R"('''é")"),
            std::string::npos);

  // The second name is lost on writing, so the record read back equals the original without it.
  HwCodecConfig expected = record;
  expected.ram_encode[0].second_name.reset();
  EXPECT_EQ(from_json(to_json(record)).value(), expected);
  EXPECT_EQ(from_json(to_json_pretty(record)).value(), expected);

  // The unknown key holds a nested list and stands between known ones, so the reader must skip
  // exactly that value to find "format".
  auto extra = from_json(
      R"([0,[{"name":"n","x":[{"y":1}],"format":"VP9","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_QSV"}]])");
  ASSERT_TRUE(extra);
  EXPECT_EQ(to_json(*extra),
            R"({"signature":0,"ram_encode":[{"name":"n","format":"VP9","priority":1,)"
            R"("hwdevice":"AV_HWDEVICE_TYPE_QSV"}],"ram_decode":[]})");
  // Both spellings give the same enumerator, so the record does not remember which one it was read
  // from.
  auto by_key = from_json(
      R"([0,[{"name":"n","format":{"VP9":null},"priority":1,"hwdevice":"AV_HWDEVICE_TYPE_QSV"}]])");
  ASSERT_TRUE(by_key);
  EXPECT_EQ(to_json(*by_key), to_json(*extra));  // written back as the string "VP9"
}

TEST(HwCodecWriteTest, DebugFormShowsEveryMemberAndTheSecondNameOnOneLine) {
  // The quote and the newline in the name would break the one-line form if they were copied
  // unescaped.
  HwCodecConfig record{7, {codec("e\"n\nc", CodecFormat::VP8, -1, HwDeviceType::Drm)}, {}};
  record.ram_encode[0].second_name = "alt";
  // In this raw string \" and \n are two characters each: the name is shown escaped. Enumerators
  // appear without quotes, the device under its full JSON name.
  EXPECT_EQ(debug_form(record),
            R"(HwCodecConfig { signature: 7, ram_encode: [CodecInfo { name: "e\"n\nc", )"
            R"(second_name: Some("alt"), format: VP8, priority: -1, )"
            R"(hwdevice: AV_HWDEVICE_TYPE_DRM }], ram_decode: [] })");
}

// ---- set, get_set_value, already_set and the file ----

class HwCodecSetTest : public test_support::FreshProcessTest {
 protected:
  // Asked for anew on each call, because one test changes the application name that the path is
  // built from.
  fs::path file() const { return Config::file_(kHwcodecSuffix); }
  // An empty optional compares unequal to any text, so a missing file fails a comparison instead
  // of passing as empty.
  std::optional<std::string> file_text() const { return test_support::read_file(file()); }

  // Collects over the whole test; tests that expect an exact list after several sets clear it in
  // between.
  test_support::LogCapture logs_;
};

TEST_F(HwCodecSetTest, DefaultRecordFileHasTheseExactBytes) {
  EXPECT_EQ(file().filename(), "Tavrin_hwcodec.toml");
  // "{}" is a valid record with every member at its default, so this takes the normal path and not
  // the one for unreadable text.
  HwCodecConfig::set("{}");
  EXPECT_EQ(file_text(), kDefaultFile);
  ASSERT_TRUE(HwCodecConfig::get_set_value());
  EXPECT_EQ(to_json(*HwCodecConfig::get_set_value()), kDefaultCompact);
  EXPECT_TRUE(HwCodecConfig::already_set());
  // Exactly read and write for the owner: one more permission bit for group or others fails the
  // comparison.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(logs_.messages(Level::Info), ::testing::ElementsAre("set hwcodec config"));
  // The record's content is logged at debug level only; the info line merely says that a set took
  // place.
  EXPECT_THAT(
      logs_.messages(Level::Debug),
      ::testing::ElementsAre("HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }"));
  for (const auto& r : logs_.records()) EXPECT_EQ(r.target, "ferrow::common::hwcodec");
}

TEST_F(HwCodecSetTest, NothingIsSetBeforeSetEvenWithAFileFromAnEarlierRun) {
  // "[7]" is a valid record, so if the file were consulted the value below would have signature 7
  // and not be empty.
  test_support::write_file(file(), "config = '''\n[7]'''\n");
  EXPECT_EQ(HwCodecConfig::get_set_value(), std::nullopt);
  EXPECT_FALSE(HwCodecConfig::already_set());
  // Asking for the value must not rewrite the file either.
  EXPECT_EQ(file_text(), "config = '''\n[7]'''\n");
}

TEST_F(HwCodecSetTest, ASecondSetReplacesTheFirstWhole) {
  HwCodecConfig::set(to_json(sample()));
  EXPECT_EQ(HwCodecConfig::get_set_value(), sample());
  // No ram_encode here: the list must come out empty and not keep the two entries of the sample.
  // The keys are out of order and the entry is in array form, so the text differs from what is
  // written back.
  HwCodecConfig::set(R"({"ram_decode":[["x","VP8",1,"AV_HWDEVICE_TYPE_OPENCL"]],"signature":9})");
  const HwCodecConfig second{9, {}, {codec("x", CodecFormat::VP8, 1, HwDeviceType::OpenCl)}};
  EXPECT_EQ(HwCodecConfig::get_set_value(), second);
  // The file gets the record as the writer formats it, not the text that was passed in.
  EXPECT_EQ(file_text(), "config = '''\n" + to_json_pretty(second) + "'''\n");
  EXPECT_EQ(logs_.count("set hwcodec config"), 2u);
}

// Checks that the default record is set, in memory and in the file, and logged as any set.
void expect_default_record_set(const test_support::LogCapture& logs, const fs::path& file) {
  // The log must hold the lines of a single set, so callers clear it first if they have set
  // anything before.
  EXPECT_TRUE(HwCodecConfig::already_set());
  EXPECT_EQ(HwCodecConfig::get_set_value(), HwCodecConfig{});
  EXPECT_EQ(test_support::read_file(file), kDefaultFile);
  EXPECT_THAT(logs.messages(Level::Info), ::testing::ElementsAre("set hwcodec config"));
  // Falling back to the default is silent: neither a warning nor an error tells it from setting
  // "{}".
  EXPECT_THAT(logs.messages(Level::Warn), ::testing::IsEmpty());
  EXPECT_THAT(logs.messages(Level::Error), ::testing::IsEmpty());
}

TEST_F(HwCodecSetTest, TextThatIsNoRecordSetsTheDefaultRecord) {
  // Before any record.
  HwCodecConfig::set("not json");
  expect_default_record_set(logs_, file());

  // After one: it is replaced, not kept.
  const std::vector<std::string> texts = {
      "",
      "null",
      "not json",
      "[1,[],[],4]",
      R"({"signature":-1})",
      R"({"ram_encode":[{"name":"n","format":"h264","priority":1,)"
      R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Each pass starts from a record other than the default. Without this, a set that did nothing
    // would pass on the default left by the pass before.
    HwCodecConfig::set(to_json(sample()));
    ASSERT_EQ(HwCodecConfig::get_set_value(), sample());
    // The sample's own set has logged its info line, and the check expects exactly one.
    logs_.clear();
    HwCodecConfig::set(text);
    expect_default_record_set(logs_, file());
  }
}

TEST_F(HwCodecSetTest, ThreeApostrophesInANameTakeTheBasicMultiLineForm) {
  // Three apostrophes inside the value would end a literal string early, so the writer has to
  // choose the quoted form with escapes.
  HwCodecConfig record{1, {codec("a'''b\x7F", CodecFormat::H264, 0, HwDeviceType::None)}, {}};
  HwCodecConfig::set(to_json(record));
  const std::string text = file_text().value();
  // As with the literal form, the newline after the opening quotes is not part of the value. Every
  // quote of the JSON now carries a backslash.
  EXPECT_TRUE(text.starts_with("config = \"\"\"\n{\n  \\\"signature\\\": 1,")) << text;
  EXPECT_TRUE(text.ends_with("\n}\"\"\"\n")) << text;
  // The JSON holds 0x7F as a raw byte, but TOML does not allow it in a string, so it is escaped at
  // this level. The apostrophes need no escape here.
  EXPECT_NE(text.find(R"(\"name\": \"a'''b\u007F\")"), std::string::npos) << text;
  toml::table table = toml::parse(text);
  const std::optional<std::string> config = table["config"].value<std::string>();
  ASSERT_TRUE(config);
  // Parsing the TOML removes only its own escapes and gives back the JSON unchanged, which
  // from_json then reads on its own.
  EXPECT_EQ(*config, to_json_pretty(record));
  EXPECT_EQ(from_json(*config).value(), record);
}

TEST_F(HwCodecSetTest, AFolderThatCannotBeWrittenStillServesTheRecord) {
  // A name that fits while the writer's temporary sibling's longer one does not: the
  // superuser cannot open that either.
  *zul_common::config::APP_NAME().write() = std::string(240, 'x');
  // The file name is 240 characters plus the 13 of "_hwcodec.toml", 253 in all, which is within
  // the usual limit of 255; a temporary name more than two characters longer is not.
  HwCodecConfig::set("[3]");
  EXPECT_TRUE(HwCodecConfig::already_set());
  // The record in memory does not depend on the write: a failed store is logged and the value is
  // served all the same.
  EXPECT_EQ(HwCodecConfig::get_set_value(), (HwCodecConfig{3, {}, {}}));
  // The failure comes before the final name is touched, so no partial file is left under it.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_THAT(
      logs_.messages(Level::Error),
      ::testing::ElementsAre("Failed to store _hwcodec config: Failed to open configuration file"));
}

}  // namespace
}  // namespace ferrow::common::hwcodec
