// A configuration file that could not be read is never lost: the store that replaces it keeps
// its bytes beside it first.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"
#include "tests/zul_common/config/store_fixture.h"

namespace {

namespace fs = std::filesystem;
using zul_common::config::Config;
using zul_common::config::Config2;
using zul_common::log::Level;

class UnreadableFileTest : public config_test::StoreTest {
 protected:
  // The kept copies of the file of `suffix`, oldest first.
  std::vector<fs::path> copies(std::string_view suffix) const {
    const fs::path target = config_file(suffix);
    const std::string prefix = target.filename().native() + ".unreadable-";
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
      if (e.path().filename().native().starts_with(prefix)) found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(UnreadableFileTest, TheBytesAreKeptBeforeTheFileIsReplaced) {
  struct Case {
    const char* label;
    std::string suffix;
    std::string bytes;
    std::function<void()> replace;  // loads the record and makes the store replace the file
  };
  const Case cases[] = {
      {"Config with a key given twice", "",
       "enc_id = 'first'\nenc_id = 'second'\nsalt = 'my salt'\n", [] { Config::get(); }},
      {"Config2 with a text for socks", "2", "socks = 'nope'\n[options]\nmy-option = 'precious'\n",
       [] { Config::set_option("other", "x"); }},
      {"Config2 not UTF-8", "2", "serial = 5\n\xff\xfe\n",
       [] { Config::set_option("other", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    restart();
    fs::remove_all(config_file("").parent_path());
    fs::create_directories(config_file("").parent_path());
    test_support::write_file(config_file(c.suffix), c.bytes);
    test_support::LogCapture logs;
    c.replace();
    zul_common::config::wait_stored(c.suffix);

    std::vector<fs::path> kept = copies(c.suffix);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test_support::read_file(kept[0]), c.bytes);
    struct stat st;
    ASSERT_EQ(stat(kept[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_THAT(kept[0].filename().native(),
                testing::MatchesRegex(".*\\.toml\\.unreadable-[0-9]{8}T[0-9]{6}\\.[0-9]{9}Z"));
    EXPECT_TRUE(logs.contains(Level::Warn, "Kept the unreadable configuration file '" +
                                               config_file(c.suffix).string() + "' as '" +
                                               kept[0].string() + "'"));
    // The file itself is replaced as before and reads again.
    EXPECT_NE(test_support::read_file(config_file(c.suffix)), c.bytes);
    logs.clear();
    restart();
    Config::get();
    Config2::get();
    EXPECT_TRUE(logs.messages(Level::Error).empty());
  }
}

TEST_F(UnreadableFileTest, AFewCopiesAreKeptPerFileTheOldestRemoved) {
  for (int i = 0; i < 5; ++i) {
    restart();
    test_support::write_file(config_file("2"), "serial = " + std::to_string(i) + "\nserial = 9\n");
    Config::set_option("round", std::to_string(i));
  }
  std::vector<fs::path> kept = copies("2");
  ASSERT_EQ(kept.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(test_support::read_file(kept[i]),
              "serial = " + std::to_string(i + 2) + "\nserial = 9\n");
  }
  EXPECT_TRUE(copies("").empty());
}

TEST_F(UnreadableFileTest, AReadableOrMissingFileKeepsNoCopy) {
  Config::set_option("first", "1");  // no file yet
  Config::set_option("second", "2");
  Config::get();
  EXPECT_TRUE(copies("2").empty());
  EXPECT_TRUE(copies("").empty());
}

}  // namespace
