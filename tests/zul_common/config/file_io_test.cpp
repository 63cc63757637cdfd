// The atomic writer and the loader against real files: modes, temporary names, and every
// failure that can be provoked without special privileges.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"
#include "tests/zul_common/config/child_process.h"

namespace {

namespace fs = std::filesystem;
using zul_common::config::APP_NAME;
using zul_common::config::Config;
using zul_common::config::Config2;
using zul_common::config::write_config_file;
using zul_common::log::Level;

// Exercises the atomic config writer and the loader on real files below a temporary home. A test
// gets its target from Config::file_, shapes the directories around it, runs the store or load
// inside errors_of to collect the error lines, and then uses entries to see which names were left
// behind. Some tests change state that the whole process shares, such as the umask, resource
// limits and signal handling; a guard object or an undo function puts these back.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().native());
  // Directory iteration has no fixed order, and the callers compare against an ordered list.
  std::sort(names.begin(), names.end());
  return names;
}

// Samples differ only in the server name, which is how a test tells which store's content a file
// holds.
Config2 sample(std::string server) {
  Config2 c;
  c.rendezvous_server = std::move(server);
  c.options = {{"allow-websocket", "Y"}};
  return c;
}

class ConfigFileIoTest : public test_support::FreshProcessTest {
 protected:
  // The error lines logged while `action` runs.
  std::vector<std::string> errors_of(const std::function<void()>& action) {
    test_support::LogCapture logs;
    action();
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      // The target is checked for each record, also for those below error level that are not
      // returned.
      EXPECT_EQ(r.target, "zul_common::config");
      if (r.level == Level::Error) out.push_back(r.message);
    }
    return out;
  }
};

// Sets the process's file creation mask and puts the earlier one back at the end of the scope,
// also when an ASSERT leaves the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(umask(mask)) {}
  ~UmaskGuard() { umask(previous_); }

 private:
  mode_t previous_;
};

TEST_F(ConfigFileIoTest, StoreCreatesTheDirectoryAndLeavesOneOwnerOnlyFile) {
  // With no bits masked, the modes found are those asked for: 0600 for the file is the writer's
  // own choice. Under a mask of 022 the directories would come out as 0755, not 0777.
  UmaskGuard mask(0);
  const fs::path target = Config::file_("2");
  // The directories must be missing at first, so that the first store has to create them; the
  // second store then replaces an existing file.
  ASSERT_FALSE(fs::exists(home_.path() / "Library"));

  EXPECT_THAT(errors_of([] { write_config_file(sample("first"), "2"); }), testing::IsEmpty());
  EXPECT_THAT(errors_of([] { write_config_file(sample("second"), "2"); }), testing::IsEmpty());

  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(stat(target.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);  // directories follow the creation mask
  EXPECT_THAT(entries(target.parent_path()), testing::ElementsAre("Tavrin2.toml"));
  EXPECT_EQ(test_support::read_file(target), *zul_common::config::render_toml(sample("second")));
  EXPECT_TRUE(Config::load_<Config2>("2") == sample("second"));
}

// One way of making a store fail; `undo` puts things back before the checks.
struct StoreFailure {
  const char* label;
  const char* message;
  // When true, a valid file is planted first and must survive the failed store unchanged. It is
  // false where the case puts something else at the target or above it.
  bool has_old_file;
  // Sets up the failure and returns the function that undoes it. It runs after the old file is
  // planted, since it would hinder that write too.
  std::function<std::function<void()>(const fs::path& target)> provoke;
  // Permission bits do not stop the superuser, so such a case is skipped for root.
  bool needs_non_root = false;
  std::string org = "com.morvani";
  std::string app = "Tavrin";
};

std::function<void()> limit(int resource, rlim_t soft) {
  rlimit previous;
  getrlimit(resource, &previous);
  rlimit lowered = previous;
  // Only the soft limit is lowered. A process may raise it again up to the hard limit without
  // privileges, so the returned function can restore it.
  lowered.rlim_cur = soft;
  EXPECT_EQ(setrlimit(resource, &lowered), 0);
  return [resource, previous] { setrlimit(resource, &previous); };
}

TEST_F(ConfigFileIoTest, FailedStoresAreLoggedAndKeepTheOldFile) {
  const StoreFailure cases[] = {
      {"read-only directory", "Failed to store 2 config: Failed to open configuration file", true,
       [](const fs::path& target) -> std::function<void()> {
         fs::path dir = target.parent_path();
         // Mode 0500 still allows listing and reading but no new entries, so the temporary file
         // cannot be created.
         chmod(dir.c_str(), 0500);
         return [dir] { chmod(dir.c_str(), 0700); };
       },
       true},
      // A name that fits while the temporary sibling's longer one does not: the superuser
      // cannot open that either.
      {"temporary name too long", "Failed to store 2 config: Failed to open configuration file",
       true, [](const fs::path&) { return std::function<void()>([] {}); }, false, "",
       std::string(244, 'x')},
      {"file size limit", "Failed to store 2 config: Failed to write configuration file", true,
       [](const fs::path&) -> std::function<void()> {
         // Writing past the size limit raises SIGXFSZ, which ends the process by default. Ignored,
         // it lets the write fail with an error that the writer can report. The undo lifts the
         // limit before it restores the signal's handling.
         auto previous = signal(SIGXFSZ, SIG_IGN);
         auto restore = limit(RLIMIT_FSIZE, 1);
         return [restore, previous] {
           restore();
           signal(SIGXFSZ, previous);
         };
       }},
      {"directory in the target's place",
       "Failed to store 2 config: Failed to write configuration file", false,
       [](const fs::path& target) -> std::function<void()> {
         // A file cannot be renamed over a directory, so the store gets as far as its last step
         // before it fails.
         fs::create_directories(target / "keep");
         return [] {};
       }},
      {"file in a parent directory's place", "Failed to store 2 config: Failed to create directory",
       false,
       [](const fs::path& target) -> std::function<void()> {
         fs::path library = target.parent_path().parent_path().parent_path();
         test_support::write_file(library, "not a directory");
         return [] {};
       }},
  };
  for (const StoreFailure& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_non_root && geteuid() == 0) continue;  // the superuser writes anywhere
    std::error_code ec;
    // Cases leave conflicting shapes behind, such as a plain file where a directory was, so each
    // begins with an empty tree.
    fs::remove_all(home_.path() / "Library", ec);
    *zul_common::config::ORG().write() = c.org;
    *APP_NAME().write() = c.app;
    // With the app name of 244 characters the file name has 244 + 1 + 5 = 250 bytes, within the
    // usual limit of 255. The temporary name has process, thread and time in place of "toml" and
    // goes past it.
    const fs::path target = Config::file_("2");
    std::optional<std::string> old;
    if (c.has_old_file) {
      old = *zul_common::config::render_toml(sample("old"));
      test_support::write_file(target, *old);
    }
    std::function<void()> undo = c.provoke(target);
    auto errors = errors_of([] { write_config_file(sample("new"), "2"); });
    undo();
    EXPECT_THAT(errors, testing::ElementsAre(c.message));
    // No temporary sibling stays behind: it could hold secrets.
    if (fs::is_directory(target.parent_path())) {
      EXPECT_THAT(entries(target.parent_path()),
                  testing::Each(testing::Eq(target.filename().native())));
    }
    if (old) {
      EXPECT_EQ(test_support::read_file(target), old);
      EXPECT_TRUE(Config::load_<Config2>("2") == sample("old"));
    }
  }
}

TEST_F(ConfigFileIoTest, NoHomeDirectoryIsABadConfigurationDirectory) {
  // A user with an entry in the user database still has a home directory when HOME is unset. The
  // test therefore needs root, which can switch to an id without an entry, or a user that has none
  // itself.
  if (geteuid() != 0 && getpwuid(getuid()) != nullptr) {
    GTEST_SKIP() << "needs root to become a user without a home directory";
  }
  unsetenv("HOME");
  auto out = config_test::run_in_child(config_test::unused_uid(), config_test::AsUser::Real, [] {
    test_support::LogCapture logs;
    write_config_file(sample("x"), "2");
    // A failed expectation in the forked child would not reach the parent's test result, so the
    // child returns its log lines as text and the parent compares them.
    std::string all;
    for (const auto& r : logs.records())
      all += std::string(zul_common::log::level_name(r.level)) + " " + r.message + "\n";
    return all;
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "ERROR Failed to store 2 config: Bad configuration directory: \"\" is a root or "
            "prefix\n");
}

TEST_F(ConfigFileIoTest, RootTargetIsABadConfigurationDirectory) {
  *APP_NAME().write() = "/";
  ASSERT_EQ(Config::file_("").native(), "/");
  // The config suffix is empty here, which explains the two spaces in "store  config".
  EXPECT_THAT(
      errors_of([] { write_config_file(Config{}, ""); }),
      testing::ElementsAre(
          "Failed to store  config: Bad configuration directory: \"/\" is a root or prefix"));
}

std::atomic<int64_t> g_fake_now{0};
// Each call gives the next number, so a writer that finds the name with 1000 taken gets 1001 on
// its next try.
std::chrono::nanoseconds counting_clock() {
  return std::chrono::nanoseconds(g_fake_now++);
}
// The time never moves, so new names cannot come from it; the number of the attempt takes its
// place, starting at 1.
std::chrono::nanoseconds before_epoch_clock() {
  return std::chrono::nanoseconds(-1);
}

// Predicts the name the writer tries first, for example Tavrin2.<pid>_ThreadId(<n>)_1000. It holds
// process and thread numbers, so it must be called on the thread that does the store.
fs::path temporary_name(const fs::path& target, const std::string& when) {
  fs::path p = target;
  p.replace_extension(fmt::format("{}_ThreadId({})_{}", getpid(),
                                  zul_common::config::testing::thread_number(), when));
  return p;
}

TEST_F(ConfigFileIoTest, TakenTemporaryNamesAreLeftAlone) {
  const fs::path target = Config::file_("2");
  const fs::path dir = target.parent_path();
  fs::create_directories(dir);
  const fs::path planted_target = home_.path() / "planted";

  struct Case {
    const char* label;
    std::chrono::nanoseconds (*clock)();
    std::string first_when;
    bool as_link;
  };
  const Case cases[] = {
      {"file at the first name", counting_clock, "1000", false},
      {"dangling link at the first name", counting_clock, "1000", true},
      {"clock before the epoch counts attempts", before_epoch_clock, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Building the expected name does not read the clock, so the writer's first reading is still
    // 1000 in each case.
    g_fake_now = 1000;
    zul_common::config::testing::set_clock(c.clock);
    const fs::path taken = temporary_name(target, c.first_when);
    EXPECT_EQ(taken.filename().native().rfind("Tavrin2.", 0), 0u);
    if (c.as_link) {
      // Nothing exists at the link's destination. A writer that followed the link would create a
      // file there, which the check on planted_target would reveal.
      fs::create_symlink(planted_target, taken);
    } else {
      test_support::write_file(taken, "someone else's");
    }

    EXPECT_THAT(errors_of([] { write_config_file(sample("new"), "2"); }), testing::IsEmpty());
    EXPECT_TRUE(Config::load_<Config2>("2") == sample("new"));
    // The process number starts with a digit and sorts before the "t" of "toml", so the taken name
    // comes first. The exact list also shows that the writer's own temporary file is gone.
    EXPECT_THAT(entries(dir), testing::ElementsAre(taken.filename().native(), "Tavrin2.toml"));
    if (c.as_link) {
      EXPECT_TRUE(fs::is_symlink(taken));
      EXPECT_FALSE(fs::exists(planted_target));
    } else {
      EXPECT_EQ(test_support::read_file(taken), "someone else's");
    }
    // The first two cases use the same name, so it has to be free again for the next one.
    fs::remove(taken);
  }
}

TEST_F(ConfigFileIoTest, ThreadsHaveTheirOwnNumbers) {
  uint64_t here = zul_common::config::testing::thread_number();
  EXPECT_EQ(zul_common::config::testing::thread_number(), here);
  uint64_t there = 0;
  // The join ends the thread before its number is read, so the comparison does not race with the
  // assignment.
  std::thread([&] { there = zul_common::config::testing::thread_number(); }).join();
  EXPECT_NE(there, here);
}

TEST_F(ConfigFileIoTest, FilesThatCannotBeReadGiveTheDefault) {
  // The reasons separate two stages: a path that cannot be opened fails to load, while a directory
  // or text that is not valid UTF-8 opens but fails to read.
  struct Case {
    const char* label;
    std::function<void(const fs::path& target)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"parent is a file",
       [](const fs::path& target) { test_support::write_file(target.parent_path(), "x"); },
       "Failed to load configuration file"},
      {"target is a directory", [](const fs::path& target) { fs::create_directories(target); },
       "Failed to read configuration file"},
      {"not UTF-8",
       [](const fs::path& target) { test_support::write_file(target, "a = '\xC0\xAF'\n"); },
       "Failed to read configuration file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    fs::remove_all(home_.path() / "Library", ec);
    const fs::path target = Config::file_("2");
    c.make(target);
    Config2 loaded;
    EXPECT_THAT(
        errors_of([&] { loaded = Config::load_<Config2>("2"); }),
        testing::ElementsAre("Failed to load config '" + target.native() + "': " + c.reason));
    EXPECT_TRUE(loaded == Config2{});
  }
}

TEST_F(ConfigFileIoTest, LoadFailureNamesThePathLossily) {
  *APP_NAME().write() = "Bad\xff";
  const fs::path target = Config::file_("2");
  test_support::write_file(target, "serial = 1\nserial = 2\n");
  std::string shown = target.native();
  // The app name occurs in both the directory and the file name, so the path holds two bad bytes.
  // rfind takes the last one first; the replacement, U+FFFD in UTF-8, contains no \xff, so the
  // second call finds the other.
  shown.replace(shown.rfind('\xff'), 1, "\xEF\xBF\xBD");
  shown.replace(shown.rfind('\xff'), 1, "\xEF\xBF\xBD");
  EXPECT_THAT(errors_of([] { (void)Config::load_<Config2>("2"); }),
              testing::ElementsAre("Failed to load config '" + shown + "': Bad TOML data"));
}

}  // namespace
