#include "libs/zul_common/src/log_filter.h"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace zul_common {
namespace {

using log::Level;

TEST(LogFilterTest, BuiltInFilterIsDebugForEveryTarget) {
  LogFilter filter = default_log_filter();
  EXPECT_TRUE(filter.enabled(Level::Debug, "libkorvel::ipc"));
  EXPECT_TRUE(filter.enabled(Level::Error, "zul_common::config"));
  EXPECT_FALSE(filter.enabled(Level::Trace, "libkorvel::ipc"));
  EXPECT_EQ(filter.max_level(), Level::Debug);
  EXPECT_TRUE(filter.matches("anything"));
}

struct EnabledCase {
  const char* filter_text;
  Level level;
  const char* target;
  bool enabled;
};

void PrintTo(const EnabledCase& c, std::ostream* os) {
  *os << '"' << c.filter_text << "\" " << log::level_name(c.level) << " " << c.target;
}

class LogFilterEnabledTest : public ::testing::TestWithParam<EnabledCase> {};

TEST_P(LogFilterEnabledTest, AdmitsByLongestTargetPrefix) {
  const EnabledCase& c = GetParam();
  auto filter = LogFilter::parse(c.filter_text);
  ASSERT_TRUE(filter) << c.filter_text;
  EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
      << c.filter_text << " " << log::level_name(c.level) << " " << c.target;
}

constexpr const char* kNested = "info,libkorvel::ipc=trace,libkorvel::ipc::ipc_auth=off";

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilterEnabledTest,
    ::testing::Values(
        // A bare level is the default of every target.
        EnabledCase{"warn", Level::Warn, "libkorvel::ipc", true},
        EnabledCase{"warn", Level::Info, "libkorvel::ipc", false},
        EnabledCase{"TRACE", Level::Trace, "zul_common::config", true},
        EnabledCase{" Debug ", Level::Debug, "x", true},
        EnabledCase{"off", Level::Error, "libkorvel::ipc", false},
        // The longest covering entry wins; entries are plain text prefixes of the target.
        EnabledCase{kNested, Level::Trace, "libkorvel::ipc", true},
        EnabledCase{kNested, Level::Trace, "libkorvel::ipc::ipc_fs", true},
        EnabledCase{kNested, Level::Error, "libkorvel::ipc::ipc_auth", false},
        EnabledCase{kNested, Level::Trace, "libkorvel::ipcx", true},
        EnabledCase{"libkorvel::ip=trace", Level::Trace, "libkorvel::ipc", true},
        EnabledCase{"libkorvel::ip=trace", Level::Error, "libkorvel::common", false},
        EnabledCase{kNested, Level::Debug, "libkorvel", false},
        EnabledCase{kNested, Level::Info, "zul_common::config", true},
        // Order of entries does not matter for prefixes; for the same target the later wins.
        EnabledCase{"libkorvel::ipc=trace,libkorvel=warn", Level::Trace, "libkorvel::ipc", true},
        EnabledCase{"libkorvel::ipc=trace,libkorvel=warn", Level::Info, "libkorvel::common", false},
        EnabledCase{"libkorvel=trace,libkorvel=warn", Level::Info, "libkorvel", false},
        // Without a bare level, targets that no entry names are off.
        EnabledCase{"libkorvel::ipc=debug", Level::Error, "zul_common::config", false},
        EnabledCase{"libkorvel::ipc=debug", Level::Debug, "libkorvel::ipc", true},
        // Blanks and empty entries are ignored; with no entry at all every target is off.
        EnabledCase{" error , libkorvel::ipc = Info ,", Level::Info, "libkorvel::ipc", true},
        EnabledCase{"", Level::Error, "libkorvel::ipc", false},
        EnabledCase{"/x", Level::Error, "libkorvel::ipc", false}));

TEST(LogFilterTest, RejectsAnyMalformedPart) {
  for (const char* filter_text : {"verbose", "debug,verbose", "libkorvel::ipc=loud", "=debug",
                                  "libkorvel::ipc=", "a=b=trace", "warning", "debug/(unclosed",
                                  // Back-references and look-arounds cannot be matched in
                                  // linear time: refused.
                                  "debug/(a)\\1", "debug/x(?=y)", "debug/(?<!x)y"}) {
    EXPECT_FALSE(LogFilter::parse(filter_text)) << filter_text;
  }
}

TEST(LogFilterTest, MaxLevelIsTheMostVerboseNamed) {
  struct Case {
    const char* filter_text;
    Level max;
  };
  for (const Case& c :
       {Case{"warn,libkorvel::ipc=trace", Level::Trace}, Case{"libkorvel=info", Level::Info},
        Case{"trace,libkorvel=off", Level::Trace}, Case{"off", Level::Off}, Case{"", Level::Off}}) {
    auto filter = LogFilter::parse(c.filter_text);
    ASSERT_TRUE(filter) << c.filter_text;
    EXPECT_EQ(filter->max_level(), c.max) << c.filter_text;
  }
}

TEST(LogFilterTest, MessagesMustContainAMatchOfTheExpression) {
  auto filter = LogFilter::parse("debug/connection.*closed");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->matches("ipc '_service' connection closed: reset by the peer"));
  EXPECT_FALSE(filter->matches("ipc '_service' connection accepted"));
  EXPECT_TRUE(filter->enabled(Level::Debug, "libkorvel::ipc"));

  // Everything after the first slash belongs to the expression, commas included.
  auto slashes = LogFilter::parse("info/a/b,c");
  ASSERT_TRUE(slashes);
  EXPECT_TRUE(slashes->matches("x a/b,c y"));
  EXPECT_FALSE(slashes->matches("a/b"));
  EXPECT_FALSE(slashes->enabled(Level::Debug, "libkorvel::ipc"));
}

TEST(LogFilterTest, ChoosesTheBuiltInFilterUnlessTheWholeValueIsValid) {
  struct Case {
    std::optional<std::string> value;
    bool trace;
    bool debug;
  };
  for (const Case& c :
       {Case{std::nullopt, false, true}, Case{"trace", true, true}, Case{"info", false, false},
        Case{"trace,libkorvel::ipc=loud", false, true}, Case{"\xfftrace", false, true},
        Case{"trace/\xff", false, true}, Case{"trace/(m)\\1", false, true},
        // Set and valid, though without an entry: used, so nothing is admitted.
        Case{"", false, false}, Case{"/m", false, false}}) {
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    LogFilter filter = choose_log_filter(value);
    EXPECT_EQ(filter.enabled(Level::Trace, "libkorvel::ipc"), c.trace) << c.value.value_or("-");
    EXPECT_EQ(filter.enabled(Level::Debug, "libkorvel::ipc"), c.debug) << c.value.value_or("-");
    EXPECT_TRUE(filter.matches("m")) << c.value.value_or("-");
  }
}

}  // namespace
}  // namespace zul_common
