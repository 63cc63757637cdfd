/*
 * Checks how the home directory, organisation and application name turn into the paths of
 * configuration files, logs and sockets. The names are shared state and the home directory comes
 * from the environment or the user database, so a test sets them first and then asks for a path.
 * Paths are compared as raw text, because separators and bytes that are not UTF-8 matter here.
 * Cases that need another user id run in a child process and hand their result back as a string.
 */
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/process_state.h"
#include "tests/support/fixture.h"
#include "tests/zul_common/config/child_process.h"

namespace {

using zul_common::config::APP_NAME;
using zul_common::config::Config;
using zul_common::config::ORG;

class ConfigPathsTest : public test_support::FreshProcessTest {
 protected:
  // Each write() result is a temporary that ends with its statement, so the two names are changed
  // one after the other and not as one step.
  void set_names(const std::string& org, const std::string& app) {
    *ORG().write() = org;
    *APP_NAME().write() = app;
  }
};

// The first four texts after the label are the input, the last two the complete expected paths.
// The log path depends on `home` and `app` alone.
struct NamesCase {
  const char* label;
  const char* home;
  const char* org;
  const char* app;
  const char* suffix;
  const char* file;
  const char* log;
};

// The folder is organisation, dot and application name with blanks turned into hyphens, while the
// file name keeps its blanks: "My App" gives com.morvani.My-App/My App.toml. "Application Support"
// is replaced by "Preferences" throughout the path, even inside the home directory, and a path
// that is not UTF-8 skips that step. With both names empty there is no folder, and the file is
// 2.toml.
TEST_F(ConfigPathsTest, FileAndLogPathsFollowTheNames) {
  const NamesCase cases[] = {
      {"initial names", "/Users/a", "com.morvani", "Tavrin", "2",
       "/Users/a/Library/Preferences/com.morvani.Tavrin/Tavrin2.toml",
       "/Users/a/Library/Logs/Tavrin"},
      {"empty suffix", "/Users/a", "com.morvani", "Tavrin", "",
       "/Users/a/Library/Preferences/com.morvani.Tavrin/Tavrin.toml",
       "/Users/a/Library/Logs/Tavrin"},
      {"local file", "/Users/a", "com.morvani", "Tavrin", "_local",
       "/Users/a/Library/Preferences/com.morvani.Tavrin/Tavrin_local.toml",
       "/Users/a/Library/Logs/Tavrin"},
      {"hwcodec file", "/Users/a", "com.morvani", "Tavrin", "_hwcodec",
       "/Users/a/Library/Preferences/com.morvani.Tavrin/Tavrin_hwcodec.toml",
       "/Users/a/Library/Logs/Tavrin"},
      {"home with a trailing slash", "/Users/a/", "com.morvani", "Tavrin", "2",
       "/Users/a/Library/Preferences/com.morvani.Tavrin/Tavrin2.toml",
       "/Users/a/Library/Logs/Tavrin"},
      {"blank only hyphenated in the folder", "/Users/a", "com.morvani", "My App", "",
       "/Users/a/Library/Preferences/com.morvani.My-App/My App.toml",
       "/Users/a/Library/Logs/My App"},
      {"blank in the organisation", "/Users/a", "com morvani", "Tavrin", "",
       "/Users/a/Library/Preferences/com-morvani.Tavrin/Tavrin.toml",
       "/Users/a/Library/Logs/Tavrin"},
      {"empty organisation", "/Users/a", "", "Tavrin", "2",
       "/Users/a/Library/Preferences/Tavrin/Tavrin2.toml", "/Users/a/Library/Logs/Tavrin"},
      {"dotted application name", "/Users/a", "com.morvani", "My.App", "2",
       "/Users/a/Library/Preferences/com.morvani.My.App/My.App2.toml",
       "/Users/a/Library/Logs/My.App"},
      {"both names empty", "/Users/a", "", "", "2", "/Users/a/Library/Preferences/2.toml",
       "/Users/a/Library/Logs/"},
      {"every occurrence replaced", "/Application Support", "com.morvani", "Tavrin", "",
       "/Preferences/Library/Preferences/com.morvani.Tavrin/Tavrin.toml",
       "/Application Support/Library/Logs/Tavrin"},
      {"not UTF-8: left unchanged", "/h\xff", "com.morvani", "Tavrin", "",
       "/h\xff/Library/Application Support/com.morvani.Tavrin/Tavrin.toml",
       "/h\xff/Library/Logs/Tavrin"},
  };
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.label);
    // HOME is replaced for each case, which works because the paths are built anew at each call.
    setenv("HOME", c.home, 1);
    set_names(c.org, c.app);
    // native() gives the exact text. Comparing path objects goes element by element and would not
    // notice a doubled separator, as a home with a trailing slash could produce.
    EXPECT_EQ(Config::file_(c.suffix).native(), c.file);
    EXPECT_EQ(Config::log_path().native(), c.log);
  }
}

// The name may be a C string, a path or a string_view. An empty name still adds the separator, and
// an absolute one replaces the directory altogether, so a caller that passes "/abs" leaves the
// configuration directory.
TEST_F(ConfigPathsTest, PathJoinsTheConfigurationDirectory) {
  setenv("HOME", "/Users/a", 1);
  const std::string dir = "/Users/a/Library/Preferences/com.morvani.Tavrin";
  EXPECT_EQ(Config::path("x").native(), dir + "/x");
  EXPECT_EQ(Config::path(std::filesystem::path("x")).native(), dir + "/x");
  EXPECT_EQ(Config::path(std::string_view("sub/x")).native(), dir + "/sub/x");
  EXPECT_EQ(Config::path("").native(), dir + "/");
  EXPECT_EQ(Config::path("/abs").native(), "/abs");
}

TEST(ConfigJoinTest, NameReplacesOrExtendsThePath) {
  using zul_common::config::join;
  EXPECT_EQ(join("/a", "b").native(), "/a/b");
  EXPECT_EQ(join("/a/", "b").native(), "/a/b");
  EXPECT_EQ(join("", "b").native(), "b");
  EXPECT_EQ(join("/a", "/b").native(), "/b");
  EXPECT_EQ(join("/a", "").native(), "/a/");
}

// The extension is added, not exchanged: My.App becomes My.App.toml, where std::filesystem's
// replace_extension would give My.toml. A trailing "/" or "/." is dropped first. A path without a
// last name, such as "/" or "..", comes back unchanged.
TEST(ConfigWithExtensionTest, AppendsToTheLastName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/Tavrin2", "/d/Tavrin2.toml"},
      {"/d/My.App", "/d/My.App.toml"},
      {"/d/.hidden", "/d/.hidden.toml"},
      {"/d/name/", "/d/name.toml"},
      {"/d/name/.", "/d/name.toml"},
      {"name", "name.toml"},
      {"", ""},
      {"/", "/"},
      {"/d/..", "/d/.."},
      {".", "."},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Config::with_extension(in).native(), out) << in;
  }
}

// Expected value for the home lookup, read straight from the user database. No entry, a null
// directory and an empty one all count as no home.
std::optional<std::string> passwd_home(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') return std::nullopt;
  // Copied because getpwuid returns static storage that a later call may overwrite.
  return std::string(pw->pw_dir);
}

// An empty HOME counts as an absent one. The expectation is looked up for the current user, so the
// test also holds on a machine where that user has no home.
TEST_F(ConfigPathsTest, HomeComesFromTheUserDatabaseWithoutHome) {
  std::optional<std::string> expected = passwd_home(getuid());
  for (bool unset : {false, true}) {
    SCOPED_TRACE(unset ? "HOME absent" : "HOME empty");
    if (unset) {
      unsetenv("HOME");
    } else {
      setenv("HOME", "", 1);
    }
    auto home = zul_common::config::home_dir();
    // Must stop here on a mismatch, since `home` is dereferenced below.
    ASSERT_EQ(home.has_value(), expected.has_value());
    if (!expected) continue;
    EXPECT_EQ(home->native(), *expected);
    EXPECT_EQ(Config::log_path().native(), *expected + "/Library/Logs/Tavrin");
  }
}

// Without a home directory there is no base to build on, and the result is an empty text rather
// than a relative path that would land in the working directory.
TEST_F(ConfigPathsTest, NoHomeAtAllGivesEmptyPaths) {
  // A user who already has no home can run this without root, so the skip applies only when both
  // conditions fail.
  if (geteuid() != 0 && passwd_home(getuid())) {
    GTEST_SKIP() << "needs root to become a user without a home directory";
  }
  // Removed before the child starts, because the child takes over this environment and would
  // otherwise find a home there.
  unsetenv("HOME");
  auto out = config_test::run_in_child(config_test::unused_uid(), config_test::AsUser::Real, [] {
    // The parts are joined by semicolons, so an empty path still leaves its mark: "none;", four
    // for the files and one for the log. The last part has none, and path("x") must be empty too,
    // not "x".
    std::string s = zul_common::config::home_dir() ? "home;" : "none;";
    for (const char* suffix : {"", "2", "_local", "_hwcodec"})
      s += Config::file_(suffix).native() + ";";
    return s + Config::log_path().native() + ";" + Config::path("x").native();
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "none;;;;;;");
}

// The shared service directory is for exactly `_service` and for postfixes that start with
// `_uinput_`. `_uinput` lacks the last underscore and `_service2` is no exact match, so both go to
// the directory of the user id, here 501.
TEST_F(ConfigPathsTest, SocketDirectoryFollowsThePostfix) {
  using zul_common::config::ipc_parent_dir_for_uid;
  using zul_common::config::is_protected_postfix;
  const std::pair<const char*, const char*> cases[] = {
      {"_service", "/tmp/Tavrin-service"},
      {"_uinput_kbd", "/tmp/Tavrin-service"},
      {"_uinput_", "/tmp/Tavrin-service"},
      {"_uinput", "/tmp/Tavrin-501"},
      {"", "/tmp/Tavrin-501"},
      {"_service2", "/tmp/Tavrin-501"},
      {"_Service", "/tmp/Tavrin-501"},
  };
  for (const auto& [postfix, dir] : cases) {
    EXPECT_EQ(ipc_parent_dir_for_uid(501, postfix), dir) << postfix;
    // Derived from the expected directory, so the postfix check and the directory choice cannot
    // drift apart.
    EXPECT_EQ(is_protected_postfix(postfix), std::string_view(dir).ends_with("-service"))
        << postfix;
  }
  EXPECT_EQ(Config::ipc_path("_service"), "/tmp/Tavrin-service/ipc_service");
  EXPECT_EQ(Config::ipc_path("_uinput_1"), "/tmp/Tavrin-service/ipc_uinput_1");
  EXPECT_EQ(Config::ipc_path(""), "/tmp/Tavrin-" + std::to_string(geteuid()) + "/ipc");

  // The blank stays in a socket directory, unlike in the preferences folder. A name that is not
  // UTF-8 gives an empty socket path.
  set_names("com.morvani", "My App");
  EXPECT_EQ(ipc_parent_dir_for_uid(501, "_service"), "/tmp/My App-service");
  set_names("com.morvani", "Bad\xff");
  EXPECT_EQ(Config::ipc_path("_service"), "");
}

// The child changes its effective user id to 501, and the directory must follow that id. Root can
// take it, and a process already running as 501 has nothing to change.
TEST_F(ConfigPathsTest, SocketPathUsesTheEffectiveUserId) {
  if (geteuid() != 0 && geteuid() != 501) GTEST_SKIP() << "needs root to take user id 501";
  auto out = config_test::run_in_child(501, config_test::AsUser::Effective,
                                       [] { return Config::ipc_path(""); });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "/tmp/Tavrin-501/ipc");
}

// A new name shows in the very next path, so no path may be cached. The reset brings back both
// initial names but leaves HOME alone, which is why the last path still begins with /Users/a.
TEST_F(ConfigPathsTest, NamesChangeThroughTheirLocksAndResetToTheInitialValues) {
  setenv("HOME", "/Users/a", 1);
  EXPECT_EQ(zul_common::config::org(), "com.morvani");
  EXPECT_EQ(zul_common::config::app_name(), "Tavrin");
  set_names("org.example", "Other");
  EXPECT_EQ(Config::file_("2").native(),
            "/Users/a/Library/Preferences/org.example.Other/Other2.toml");
  EXPECT_EQ(Config::ipc_path("_service"), "/tmp/Other-service/ipc_service");

  zul_common::process_state::reset_all();
  EXPECT_EQ(zul_common::config::org(), "com.morvani");
  EXPECT_EQ(zul_common::config::app_name(), "Tavrin");
  EXPECT_EQ(Config::file_("2").native(),
            "/Users/a/Library/Preferences/com.morvani.Tavrin/Tavrin2.toml");
}

}  // namespace
