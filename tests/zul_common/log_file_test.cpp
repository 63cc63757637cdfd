#include "libs/zul_common/src/log_file.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace zul_common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A moment given as local wall time in a zone `offset` away from UTC.
LocalTime at_local(std::chrono::year_month_day date, std::chrono::microseconds time_of_day,
                   std::chrono::minutes offset = 0min) {
  auto local = std::chrono::sys_days(date) + time_of_day;
  return LocalTime{std::chrono::system_clock::time_point(local - offset), offset};
}

constexpr auto kDay = std::chrono::year(2031) / 3 / 14;

// A fixed zone: file times convert with the same offset as the records.
class FixedZoneClock final : public LogClock {
 public:
  explicit FixedZoneClock(std::chrono::minutes offset) : offset_(offset) {}
  LocalTime now() const override { return local(std::chrono::system_clock::now()); }
  LocalTime local(std::chrono::system_clock::time_point t) const override {
    return LocalTime{t, offset_};
  }

 private:
  std::chrono::minutes offset_;
};

class LogFileTest : public ::testing::Test {
 protected:
  RotatingLogFile make_file(uint64_t size_limit = 16'777'216) {
    return RotatingLogFile(LogFileOptions{.directory = dir_.path(),
                                          .stem = "app",
                                          .size_limit = size_limit,
                                          .clock = std::make_shared<FixedZoneClock>(120min)});
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.insert(e.path().filename());
    return out;
  }

  std::string content(const std::string& name) const {
    return read_file(dir_.path() / name).value_or("<missing>");
  }

  // Waits (bounded) until the directory holds exactly `count` entries.
  bool wait_for_entries(size_t count) const {
    for (int i = 0; i < 1000; ++i) {
      if (names().size() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir dir_;
};

TEST(LogLineTest, FormatsLocalTimeLevelSourceAndMessage) {
  struct Case {
    LocalTime at;
    log::Record record;
    std::string line;
  };
  const Case cases[] = {
      {at_local(std::chrono::year(2024) / 3 / 5, 8h + 8min + 9s + 12345us, 60min),
       log::Record{Level::Info, "libkorvel::ipc", "src/ipc/ipc.cpp", 42, "hello"},
       "[2024-03-05 08:08:09.012345 +01:00] INFO [src/ipc/ipc.cpp:42] hello\n"},
      {at_local(std::chrono::year(2023) / 12 / 31, 21h + 30min + 1us, -330min),
       log::Record{Level::Trace, "x", "a.cpp", 7, "multi word: {}"},
       "[2023-12-31 21:30:00.000001 -05:30] TRACE [a.cpp:7] multi word: {}\n"},
      {at_local(std::chrono::year(2000) / 1 / 1, 0us), log::Record{Level::Warn, "x", "", 0, ""},
       "[2000-01-01 00:00:00.000000 +00:00] WARN [<unnamed>:0] \n"},
      {at_local(std::chrono::year(2024) / 2 / 29, 23h + 59min + 59s + 999999us, 345min),
       log::Record{Level::Error, "x", "b.cpp", 1, "e"},
       "[2024-02-29 23:59:59.999999 +05:45] ERROR [b.cpp:1] e\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_log_line(c.at, c.record), c.line);

  EXPECT_EQ(format_file_stamp(at_local(kDay, 7h + 5min + 3s + 999999us, -60min)),
            "2031-03-14_07-05-03");
}

TEST(LogLineTest, StemIsTheExecutableFileNameWithoutExtension) {
  EXPECT_EQ(executable_stem(), "zul_common_tests");
}

TEST_F(LogFileTest, OpensTheCurrentFileAtTheFirstRecord) {
  RotatingLogFile file = make_file();
  EXPECT_TRUE(names().empty());
  file.write(at_local(kDay, 10h), "one\n");
  file.write(at_local(kDay, 11h), "two\n");
  EXPECT_EQ(file.current_path(), dir_.path() / "app_rCURRENT.log");
  EXPECT_EQ(names(), std::set<std::string>{"app_rCURRENT.log"});
  EXPECT_EQ(content("app_rCURRENT.log"), "one\ntwo\n");
}

TEST_F(LogFileTest, StartsANewFileOnceMoreThanTheLimitWasWritten) {
  RotatingLogFile file = make_file(10);
  file.write(at_local(kDay, 10h + 1s), "12345\n");
  file.write(at_local(kDay, 10h + 2s), "12345\n");  // 12 bytes now: over the limit
  file.write(at_local(kDay, 10h + 3s), "abc\n");
  file.write(at_local(kDay, 10h + 4s), "def\n");
  file.write(at_local(kDay, 10h + 5s), "ghi\n");  // 8 bytes, then 12

  ASSERT_TRUE(wait_for_entries(2));
  EXPECT_EQ(names(), (std::set<std::string>{"app_r2031-03-14_10-00-01.log", "app_rCURRENT.log"}));
  EXPECT_EQ(content("app_r2031-03-14_10-00-01.log"), "12345\n12345\n");
  EXPECT_EQ(content("app_rCURRENT.log"), "abc\ndef\nghi\n");
}

TEST_F(LogFileTest, ExactlyTheLimitWrittenKeepsTheFileForOneMoreRecord) {
  RotatingLogFile file = make_file(12);
  file.write(at_local(kDay, 10h + 1s), "12345678901\n");  // exactly the limit
  file.write(at_local(kDay, 10h + 2s), "more\n");         // not more than it before this one
  EXPECT_EQ(names(), std::set<std::string>{"app_rCURRENT.log"});
  file.write(at_local(kDay, 10h + 3s), "next\n");

  ASSERT_TRUE(wait_for_entries(2));
  EXPECT_EQ(names(), (std::set<std::string>{"app_r2031-03-14_10-00-01.log", "app_rCURRENT.log"}));
  EXPECT_EQ(content("app_r2031-03-14_10-00-01.log"), "12345678901\nmore\n");
  EXPECT_EQ(content("app_rCURRENT.log"), "next\n");
}

TEST_F(LogFileTest, CurrentFileRemovedBehindTheWriterIsStartedAfreshAtTheNextRotation) {
  RotatingLogFile file = make_file(10);
  file.write(at_local(kDay, 10h + 1s), "gone\n");
  fs::remove(dir_.path() / "app_rCURRENT.log");
  file.write(at_local(kDay, 10h + 2s), "lost too\n");  // still the removed file: 14 bytes
  EXPECT_TRUE(names().empty());
  file.write(at_local(kDay, 10h + 3s), "kept\n");
  file.write(at_local(kDay, 10h + 4s), "and this\n");

  EXPECT_EQ(names(), std::set<std::string>{"app_rCURRENT.log"});
  EXPECT_EQ(content("app_rCURRENT.log"), "kept\nand this\n");
  file.write(at_local(std::chrono::year(2031) / 3 / 15, 9h), "next day\n");
  ASSERT_TRUE(wait_for_entries(2));
  EXPECT_EQ(content("app_r2031-03-14_10-00-03.log"), "kept\nand this\n");
  EXPECT_EQ(content("app_rCURRENT.log"), "next day\n");
}

TEST_F(LogFileTest, StartsANewFileOnTheFirstRecordOfALaterLocalDay) {
  RotatingLogFile file = make_file();
  // 23:30 and 01:30 in a zone two hours ahead: the UTC day changes, the local one does not.
  auto late = at_local(kDay, 1h + 30min, 120min);
  file.write(at_local(kDay, 0h + 30min, 120min), "a\n");
  file.write(late, "b\n");
  file.write(at_local(kDay, 23h + 59min + 59s + 999999us, 120min), "c\n");
  EXPECT_EQ(names(), std::set<std::string>{"app_rCURRENT.log"});

  file.write(at_local(kDay, 24h, 120min), "d\n");
  EXPECT_EQ(names(), (std::set<std::string>{"app_r2031-03-14_00-30-00.log", "app_rCURRENT.log"}));
  EXPECT_EQ(content("app_r2031-03-14_00-30-00.log"), "a\nb\nc\n");
  EXPECT_EQ(content("app_rCURRENT.log"), "d\n");

  // A clock that steps back into the earlier day does not rotate again.
  file.write(at_local(kDay, 23h, 120min), "e\n");
  EXPECT_EQ(content("app_rCURRENT.log"), "d\ne\n");
}

TEST_F(LogFileTest, MovesALeftOverCurrentFileAsideAtTheFirstRecord) {
  write_file(dir_.path() / "app_rCURRENT.log", "from an earlier run\n");
  auto started = file_start_time(dir_.path() / "app_rCURRENT.log");
  ASSERT_TRUE(started);
  std::string rotated =
      "app_r" + format_file_stamp(LocalTime{*started, std::chrono::minutes(120)}) + ".log";

  RotatingLogFile file = make_file();
  EXPECT_EQ(content("app_rCURRENT.log"), "from an earlier run\n");  // untouched until a record
  file.write(at_local(kDay, 10h), "new\n");

  EXPECT_EQ(names(), (std::set<std::string>{rotated, "app_rCURRENT.log"}));
  EXPECT_EQ(content(rotated), "from an earlier run\n");
  EXPECT_EQ(content("app_rCURRENT.log"), "new\n");
}

TEST_F(LogFileTest, FilesWithTheSameStartTimeAreAllKept) {
  RotatingLogFile file = make_file(1);
  // A finished file of that second exists already, from an earlier run.
  write_file(dir_.path() / "app_r2031-03-14_10-00-00.log", "earlier\n");
  for (const char* line : {"a\n", "b\n", "c\n", "d\n"}) file.write(at_local(kDay, 10h), line);

  ASSERT_TRUE(wait_for_entries(5));
  EXPECT_EQ(names(), (std::set<std::string>{
                         "app_r2031-03-14_10-00-00.log", "app_r2031-03-14_10-00-00.restart-1.log",
                         "app_r2031-03-14_10-00-00.restart-2.log",
                         "app_r2031-03-14_10-00-00.restart-3.log", "app_rCURRENT.log"}));
  EXPECT_EQ(content("app_r2031-03-14_10-00-00.log"), "earlier\n");
  EXPECT_EQ(content("app_r2031-03-14_10-00-00.restart-1.log"), "a\n");
  EXPECT_EQ(content("app_r2031-03-14_10-00-00.restart-3.log"), "c\n");
  EXPECT_EQ(content("app_rCURRENT.log"), "d\n");
}

TEST_F(LogFileTest, KeepsOnlyTheNewestFinishedFiles) {
  // Files that are not finished files of this stem are never touched.
  const std::set<std::string> others = {"other_r2000-01-01_00-00-00.log", "notes.txt",
                                        "app_r2000-01-01.log", "app_rCURRENT.log.bak"};
  for (const auto& name : others) write_file(dir_.path() / name, "x");
  write_file(dir_.path() / "app_r2000-01-01_00-00-00.log", "oldest");

  RotatingLogFile file = make_file(1);
  const int kRecords = 41;  // 40 rotations
  for (int i = 0; i < kRecords; ++i) {
    file.write(at_local(kDay, 10h + std::chrono::seconds(i)), std::to_string(i) + "\n");
  }

  std::set<std::string> expected = others;
  expected.insert("app_rCURRENT.log");
  for (int i = kRecords - 1 - static_cast<int>(kKeptLogFiles); i < kRecords - 1; ++i) {
    expected.insert(fmt::format("app_r2031-03-14_10-00-{:02}.log", i));
  }
  ASSERT_TRUE(wait_for_entries(expected.size()));
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(content("app_r2031-03-14_10-00-39.log"), "39\n");
}

TEST_F(LogFileTest, WriterFailuresGoToStandardErrorOnly) {
  fs::path missing = dir_.path() / "gone";
  RotatingLogFile file(LogFileOptions{.directory = missing, .stem = "app"});
  ::testing::internal::CaptureStderr();
  file.write(at_local(kDay, 10h), "lost\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("log file: cannot open " + (missing / "app_rCURRENT.log").string()),
            std::string::npos)
      << err;

  // Once the directory is there the next record is written.
  fs::create_directories(missing);
  file.write(at_local(kDay, 10h), "kept\n");
  EXPECT_EQ(read_file(missing / "app_rCURRENT.log"), "kept\n");
}

}  // namespace
}  // namespace zul_common
