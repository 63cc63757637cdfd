#include "libs/zul_common/src/init_log.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// GCC 12 sees uninitialised members inside <regex> under the sanitizers where there are none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/log_filter.h"
#include "tests/support/fixture.h"
#include "tests/support/temp_home.h"

namespace probe::ipc {
inline constexpr std::string_view kLogTarget = "libkorvel::ipc";
inline void log_all_levels(const std::string& tag) {
  LOG_ERROR("{} error", tag);
  LOG_WARN("{} warn", tag);
  LOG_INFO("{} info", tag);
  LOG_DEBUG("{} debug", tag);
  LOG_TRACE("{} trace", tag);
}
namespace auth {
inline constexpr std::string_view kLogTarget = "libkorvel::ipc::ipc_auth";
}
}  // namespace probe::ipc
namespace probe::ipcx {
inline constexpr std::string_view kLogTarget = "libkorvel::ipcx";
}

namespace zul_common {
namespace {

namespace fs = std::filesystem;
inline constexpr std::string_view kLogTarget = "zul_common::config";

// Sets (or unsets) the filter variable for one test and restores it afterwards.
class ScopedFilter {
 public:
  explicit ScopedFilter(std::optional<std::string> value) {
    if (const char* old = std::getenv(kLogFilterVariable)) previous_ = old;
    set(value);
  }
  ~ScopedFilter() { set(previous_); }
  ScopedFilter(const ScopedFilter&) = delete;
  ScopedFilter& operator=(const ScopedFilter&) = delete;

 private:
  static void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(kLogFilterVariable, value->c_str(), 1);
    } else {
      unsetenv(kLogFilterVariable);
    }
  }
  std::optional<std::string> previous_;
};

fs::path log_dir(const std::string& name) {
  return config::Config::log_path() / name;
}

std::vector<std::string> log_lines(const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(
      test_support::read_file(log_dir(name) / "zul_common_tests_rCURRENT.log").value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message parts of the log lines.
std::vector<std::string> log_messages(const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& line : log_lines(name)) {
    size_t source_end = line.find("] ", line.find(" ["));
    out.push_back(source_end == std::string::npos ? line : line.substr(source_end + 2));
  }
  return out;
}

class InitLogTest : public test_support::FreshProcessTest {};

TEST_F(InitLogTest, WritesFormattedLinesToTheNamedLogDirectory) {
  ScopedFilter filter(std::nullopt);
  EXPECT_EQ(log::max_level(), log::Level::Off);
  ASSERT_TRUE(init_log(false, "service"));
  EXPECT_EQ(log::max_level(), log::Level::Debug);

  LOG_INFO("hello {}", 7);
  const int line = __LINE__ - 1;

  EXPECT_EQ(log_dir("service"), home_.path() / "Library/Logs/Tavrin/service");
  std::vector<std::string> lines = log_lines("service");
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[0], m, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] (.*))")))
      << lines[0];
  EXPECT_EQ(m[1].str(),
            "INFO [tests/zul_common/init_log_test.cpp:" + std::to_string(line) + "] hello 7");
}

TEST_F(InitLogTest, DiscardsRecordsMadeBeforeSetUp) {
  ScopedFilter filter(std::nullopt);
  LOG_ERROR("before set-up");
  probe::ipc::log_all_levels("early");
  ASSERT_TRUE(init_log(false, "service"));
  LOG_ERROR("after set-up");
  EXPECT_EQ(log_messages("service"), std::vector<std::string>{"after set-up"});
}

TEST_F(InitLogTest, RunsOnceWhateverTheArgumentsOfLaterCalls) {
  ScopedFilter filter(std::nullopt);
  std::optional<LogHandle> first = init_log(false, "service");
  ASSERT_TRUE(first);
  first.reset();  // dropping the handle keeps the logger

  EXPECT_FALSE(init_log(true, "other"));
  EXPECT_FALSE(fs::exists(log_dir("other")));
  LOG_INFO("still here");
  EXPECT_EQ(log_messages("service"), std::vector<std::string>{"still here"});
}

TEST_F(InitLogTest, ConcurrentFirstCallsSetUpOnce) {
  ScopedFilter filter(std::nullopt);
  std::vector<std::thread> callers;
  std::atomic<int> handles{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([i, &handles] {
      if (init_log(false, "caller" + std::to_string(i))) ++handles;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(handles.load(), 1);
  int dirs = 0;
  for (const auto& entry : fs::directory_iterator(config::Config::log_path())) {
    ++dirs;
    (void)entry;
  }
  EXPECT_EQ(dirs, 1);
}

TEST_F(InitLogTest, WritesStraightIntoTheLogPathWithoutAName) {
  ScopedFilter filter(std::nullopt);
  ASSERT_TRUE(init_log(false, ""));
  LOG_WARN("unnamed set-up");
  EXPECT_EQ(log_messages(""), std::vector<std::string>{"unnamed set-up"});
}

TEST_F(InitLogTest, FailsSilentlyWhenTheDirectoryCannotBeMade) {
  ScopedFilter filter(std::nullopt);
  test_support::write_file(config::Config::log_path(), "a file where a directory belongs");
  EXPECT_FALSE(init_log(false, "service"));
  EXPECT_EQ(log::max_level(), log::Level::Off);
  LOG_ERROR("nowhere to go");
  EXPECT_FALSE(init_log(false, "service"));  // and no second attempt
}

struct FilterCase {
  const char* name;
  std::optional<std::string> value;
  std::vector<std::string> written;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  if (!c.value) {
    *os << "(unset)";
    return;
  }
  for (unsigned char ch : *c.value) {
    *os << (ch >= 0x20 && ch < 0x7f ? std::string(1, static_cast<char>(ch))
                                    : fmt::format("\\x{:02x}", ch));
  }
}

class InitLogFilterTest : public test_support::FreshProcessTest,
                          public ::testing::WithParamInterface<FilterCase> {};

TEST_P(InitLogFilterTest, TakesTheFilterFromTheEnvironment) {
  ScopedFilter filter(GetParam().value);
  ASSERT_TRUE(init_log(false, "service"));
  probe::ipc::log_all_levels("ipc");
  {
    using probe::ipc::auth::kLogTarget;
    LOG_TRACE("auth trace");
    LOG_WARN("auth warn");
  }
  {
    using probe::ipcx::kLogTarget;
    LOG_INFO("ipcx info");
  }
  LOG_DEBUG("config debug");
  LOG_WARN("config warn keep");
  EXPECT_EQ(log_messages("service"), GetParam().written);
}

const std::vector<std::string> kBuiltIn = {"ipc error",    "ipc warn",        "ipc info",
                                           "ipc debug",    "auth warn",       "ipcx info",
                                           "config debug", "config warn keep"};

INSTANTIATE_TEST_SUITE_P(
    Cases, InitLogFilterTest,
    ::testing::Values(FilterCase{"Unset", std::nullopt, kBuiltIn},
                      FilterCase{"Trace",
                                 "trace",
                                 {"ipc error", "ipc warn", "ipc info", "ipc debug", "ipc trace",
                                  "auth trace", "auth warn", "ipcx info", "config debug",
                                  "config warn keep"}},
                      FilterCase{"Malformed", "trace,libkorvel::ipc=loud", kBuiltIn},
                      FilterCase{"NotUtf8", "\xfftrace", kBuiltIn},
                      FilterCase{"TargetPrefixes",
                                 "warn,libkorvel::ipc=trace,libkorvel::ipc::ipc_auth=error",
                                 {"ipc error", "ipc warn", "ipc info", "ipc debug", "ipc trace",
                                  "ipcx info", "config warn keep"}},
                      FilterCase{"MessageExpression",
                                 "debug/(warn|debug)$",
                                 {"ipc warn", "ipc debug", "auth warn", "config debug"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The message expression is matched in time and stack space independent of the message's
// length: a 1 MB message neither overflows the stack nor is lost.
TEST_F(InitLogTest, MessageExpressionCopesWithAMegabyteMessage) {
  ScopedFilter filter("debug/.*foo");
  ASSERT_TRUE(init_log(false, "service"));
  const std::string body(size_t{1} << 20, 'x');
  LOG_DEBUG("{}", body);
  LOG_DEBUG("{}foo", body);
  LOG_DEBUG("short foo");
  const std::vector<std::string> messages = log_messages("service");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], body + "foo");
  EXPECT_EQ(messages[1], "short foo");
}

TEST_F(InitLogTest, AsynchronousWritingHasEverythingAfterAFlush) {
  ScopedFilter filter(std::nullopt);
  std::optional<LogHandle> handle = init_log(true, "async");
  ASSERT_TRUE(handle);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 500; ++i) LOG_INFO("writer {} record {}", t, i);
    });
  }
  for (auto& w : writers) w.join();
  handle->flush();

  std::vector<std::string> messages = log_messages("async");
  ASSERT_EQ(messages.size(), 2000u);
  std::set<std::string> distinct(messages.begin(), messages.end());
  EXPECT_EQ(distinct.size(), 2000u);
  EXPECT_TRUE(distinct.count("writer 3 record 499"));
}

TEST_F(InitLogTest, AsynchronousWritingHasEverythingAtExit) {
  ScopedFilter filter(std::nullopt);
  EXPECT_EXIT(
      {
        init_log(true, "exit");
        for (int i = 0; i < 2000; ++i) LOG_INFO("record {}", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> messages = log_messages("exit");
  ASSERT_EQ(messages.size(), 2000u);
  EXPECT_EQ(messages.back(), "record 1999");
}

}  // namespace
}  // namespace zul_common
