// A configuration file that could not be read is never lost: the store that replaces it keeps
// its bytes beside it first. A store's look at a file that this process could not open for
// want of descriptors says nothing about it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/log.h"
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

// Every descriptor this process may have is in use, as in a service that has opened all it
// may; the table and the limit are put back when it ends.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    // The sanitized build checks the type behind a virtual call the first time it meets it,
    // probing memory through a pipe; without descriptors that probe fails and the check reports
    // the installed logger as no logger. One call now lets the check meet it.
    zul_common::log::enabled(zul_common::log::Level::Error, "");
    getrlimit(RLIMIT_NOFILE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = std::min<rlim_t>(previous_.rlim_cur, 4096);  // so the table fills fast
    lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        exhausted_ = errno == EMFILE;
        break;
      }
      held_.push_back(fd);
    }
  }
  ~NoDescriptorsLeft() {
    for (int fd : held_) ::close(fd);
    if (lowered_) setrlimit(RLIMIT_NOFILE, &previous_);
  }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

  bool exhausted() const { return exhausted_; }

 private:
  rlimit previous_{};
  bool lowered_ = false;
  bool exhausted_ = false;
  std::vector<int> held_;
};

// Every store looks at the file again; a look that fails because this process has no
// descriptor left is that store's error and says nothing about the file: it is not copied
// later, and a file already known to be damaged still is. A first load that fails so leaves
// the defaults standing in for the file, which the next store replaces: its bytes are kept.
TEST_F(UnreadableFileTest, NoDescriptorLeftIsNoDamagedFile) {
  const std::string whole = "serial = 7\n[options]\nmy-option = 'precious'\n";
  const std::string damaged = "serial = 7\nserial = 8\n";
  struct Case {
    const char* label;
    std::string bytes;
    bool short_at_start_up;  // else around a store after a first load that had descriptors
    bool damaged;
    bool kept;
  };
  const Case cases[] = {
      {"whole file, no descriptor at start-up", whole, true, false, true},
      {"whole file, no descriptor for a store's look", whole, false, false, false},
      {"damaged file, no descriptor for a store's look", damaged, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    restart();
    fs::remove_all(config_file("").parent_path());
    fs::create_directories(config_file("").parent_path());
    const fs::path target = config_file("2");
    test_support::write_file(target, c.bytes);
    if (!c.short_at_start_up) Config2::get();

    const std::string load_failed =
        "Failed to load config '" + target.string() + "': Failed to load configuration file";
    std::vector<std::string> expected_errors = {load_failed};
    test_support::LogCapture logs;
    {
      NoDescriptorsLeft shortage;
      if (!shortage.exhausted()) GTEST_SKIP() << "could not use up this process's descriptors";
      if (c.short_at_start_up) {
        Config2::get();
      } else {
        Config::set_option("during", "1");
        expected_errors.push_back("Failed to store 2 config: Failed to open configuration file");
      }
    }
    EXPECT_EQ(logs.messages(Level::Error), expected_errors);
    EXPECT_TRUE(copies("2").empty());

    logs.clear();
    Config::set_option("after", "1");
    zul_common::config::wait_stored("2");
    // A damaged file is still there to be re-read, and refused again.
    std::vector<std::string> after_errors;
    if (c.damaged)
      after_errors = {"Failed to load config '" + target.string() + "': Bad TOML data"};
    EXPECT_EQ(logs.messages(Level::Error), after_errors);
    std::vector<fs::path> kept = copies("2");
    if (c.kept) {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(test_support::read_file(kept[0]), c.bytes);
      EXPECT_THAT(logs.messages(Level::Warn),
                  testing::ElementsAre("Kept the unreadable configuration file '" +
                                       target.string() + "' as '" + kept[0].string() + "'"));
    } else {
      EXPECT_TRUE(kept.empty());
      EXPECT_TRUE(logs.messages(Level::Warn).empty());
    }
    // What was set while the store could not write is still held, and written now.
    const Config2 stored = Config::load_<Config2>("2");
    EXPECT_EQ(stored.options.count("during"), c.short_at_start_up ? 0u : 1u);
    EXPECT_EQ(stored.options.count("after"), 1u);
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
