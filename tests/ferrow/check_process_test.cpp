// The codec-check process: the gate in front of it, its run-once guard and the watcher over
// a stand-in child (never this test program) on short, injected intervals.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/ferrow/src/common/hwcodec.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/process_state.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"
#include "tests/support/watchdog.h"

namespace ferrow::common::hwcodec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using zul_common::config::Config;
using zul_common::log::Level;

const fs::path kHelper = CHECK_CHILD_HELPER;
constexpr auto kLimit = 10s;  // bound of every wait here

class CheckProcessTest : public test_support::FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    ::setenv("CHECK_CHILD_RECORD", records_.path().c_str(), 1);
    child_runs("0", 0);
    use(quick_child());
  }
  void TearDown() override {
    FreshProcessTest::TearDown();  // waits for a watcher still running
    ::unsetenv("CHECK_CHILD_RECORD");
    ::unsetenv("CHECK_CHILD_RUN_MS");
    ::unsetenv("CHECK_CHILD_EXIT");
  }

  static void use(testing::CheckSettings settings) { testing::set_check_settings(settings); }
  // Polls every 20 ms for up to 5 s: a child that ends by itself, however slowly it starts
  // on a loaded machine, is seen to end rather than killed before it records its arguments.
  static testing::CheckSettings quick_child() { return {kHelper, 250, 20ms, 30ms}; }
  static void child_runs(const std::string& ms, int code) {
    ::setenv("CHECK_CHILD_RUN_MS", ms.c_str(), 1);
    ::setenv("CHECK_CHILD_EXIT", std::to_string(code).c_str(), 1);
  }

  // The argument vectors the children recorded, by pid.
  std::map<pid_t, std::vector<std::string>> children() const {
    std::map<pid_t, std::vector<std::string>> out;
    for (const auto& entry : fs::directory_iterator(records_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".tmp")) continue;
      std::vector<std::string> argv;
      const std::string text = test_support::read_file(entry.path()).value_or("");
      for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        argv.push_back(text.substr(at, end - at));
        at = end + 1;
      }
      out[std::stoi(name)] = argv;
    }
    return out;
  }

  // The report of the watcher, once it has ended.
  static std::optional<testing::WatchReport> finished_watch() {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto report = testing::last_watch()) return report;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the watcher did not end";
    return std::nullopt;
  }

  // A whole check, from the gate to the watcher's end: the report and what was logged.
  std::optional<testing::WatchReport> run_check() {
    start_check_process();
    if (!testing::check_started()) return std::nullopt;
    return finished_watch();
  }

  // The child recorded the one argument of the check.
  void expect_one_check_child() const {
    EXPECT_THAT(children(),
                ElementsAre(::testing::Pair(::testing::_,
                                            ElementsAre(kHelper.string(), kCheckHwcodecConfigArg))))
        << "one check child that recorded its arguments before the watcher ended";
  }

  test_support::TempDir records_;
  test_support::LogCapture logs_;
};

// ---- The gate ----

TEST_F(CheckProcessTest, OptionNStartsNothingUntilItChanges) {
  Config::set_option("enable-hwcodec", "N");
  logs_.clear();
  start_check_process();
  EXPECT_FALSE(testing::check_started());
  EXPECT_THAT(logs_.messages(), IsEmpty());

  Config::set_option("enable-hwcodec", "Y");
  logs_.clear();
  start_check_process();
  EXPECT_TRUE(testing::check_started());
  ASSERT_TRUE(finished_watch());
  expect_one_check_child();
}

TEST_F(CheckProcessTest, AnyOtherValueOfTheOptionLetsTheFirstRequestStartIt) {
  for (const char* value : {"n", "Y", "", "NN", " N"}) {
    SCOPED_TRACE(value);
    zul_common::process_state::reset_all();
    use(quick_child());
    fs::remove_all(records_.path());
    fs::create_directories(records_.path());
    Config::set_option("enable-hwcodec", value);
    ASSERT_EQ(Config::get_option("enable-hwcodec") == "N", false);
    auto report = run_check();
    ASSERT_TRUE(report);
    EXPECT_GT(report->pid, 0);
    expect_one_check_child();
  }
}

TEST_F(CheckProcessTest, ARecordSetBeforeTheRequestPreventsTheCheck) {
  // Text that is no record sets the default record, which prevents the check as well.
  for (const char* text : {"[1]", "not json", "", "null"}) {
    SCOPED_TRACE(text);
    zul_common::process_state::reset_all();
    use(quick_child());
    HwCodecConfig::set(text);
    logs_.clear();
    start_check_process();
    EXPECT_FALSE(testing::check_started());
    EXPECT_THAT(logs_.messages(), IsEmpty());
    EXPECT_THAT(children(), IsEmpty());
  }
}

TEST_F(CheckProcessTest, TheCheckStartsOnceAlsoUnderConcurrentRequests) {
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([] { start_check_process(); });
  for (auto& t : callers) t.join();
  ASSERT_TRUE(finished_watch());
  start_check_process();  // after the check has ended
  test_support::finish_detached_work("the codec-check watcher thread");
  expect_one_check_child();
  EXPECT_EQ(logs_.count("Check hwcodec config, exit with: exit status: 0"), 1u);
}

// ---- The watcher ----

TEST_F(CheckProcessTest, AChildThatEndsAtTheThirdPollIsNotKilled) {
  // One second per poll and a child of 2.5 s, at 0.4 of the time (room for a slow start).
  child_runs("1000", 0);
  use({kHelper, 30, 400ms, 30ms});
  const auto start = std::chrono::steady_clock::now();
  auto report = run_check();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(report);
  EXPECT_EQ(report->polls, 3);
  EXPECT_FALSE(report->kill_sent);
  EXPECT_GE(took, 3 * 400ms + 30ms);
  EXPECT_LT(took, 4000ms);
  EXPECT_THAT(logs_.messages(), ElementsAre("Check hwcodec config, exit with: exit status: 0"));
  for (const auto& r : logs_.records()) {
    EXPECT_EQ(r.target, kLogTarget);
    EXPECT_EQ(r.level, Level::Info);
  }
  expect_one_check_child();
}

TEST_F(CheckProcessTest, TheExitCodeIsLogged) {
  child_runs("0", 7);  // polled as quick_child() says, seen to end however slowly it starts
  auto report = run_check();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->kill_sent);
  EXPECT_THAT(logs_.messages(), ElementsAre("Check hwcodec config, exit with: exit status: 7"));
}

TEST_F(CheckProcessTest, AChildThatNeverEndsIsKilledAfterTheLastPoll) {
  child_runs("forever", 0);
  use({kHelper, 3, 50ms, 30ms});
  auto report = run_check();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->polls, 3);
  EXPECT_TRUE(report->kill_sent);
  const std::vector<std::string> info = logs_.messages(Level::Info);
  EXPECT_THAT(info,
              AnyOf(ElementsAre("Check hwcodec config, exit with: signal: 9 (SIGKILL)"),
                    ElementsAre("Check hwcodec config, status not ready yet, let's really wait",
                                "Check hwcodec config, wait result: Ok(signal: 9 (SIGKILL))")));
  EXPECT_THAT(logs_.messages(Level::Error), IsEmpty());
  // Reaped by the watcher: the pid names no process of ours any more.
  EXPECT_EQ(::waitpid(report->pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  expect_one_check_child();
}

TEST_F(CheckProcessTest, AChildThatCannotBeStartedLeavesNoLogLine) {
  test_support::TempDir elsewhere;
  const fs::path not_executable = elsewhere.path() / "plain-file";
  test_support::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  fs::permissions(not_executable, fs::perms::owner_read);
  for (const fs::path& program :
       {records_.path() / "missing", not_executable, kHelper.parent_path() / "..", fs::path("/")}) {
    SCOPED_TRACE(program);
    zul_common::process_state::reset_all();
    use({program, 3, 20ms, 30ms});
    logs_.clear();
    start_check_process();
    EXPECT_TRUE(testing::check_started());  // not tried again in this process
    auto report = finished_watch();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->pid, -1);
    EXPECT_EQ(report->polls, 0);
    EXPECT_THAT(logs_.messages(), IsEmpty());
    start_check_process();
    test_support::finish_detached_work("the codec-check watcher thread");
    EXPECT_THAT(logs_.messages(), IsEmpty());
  }
  EXPECT_THAT(children(), IsEmpty());
}

TEST_F(CheckProcessTest, AChildReapedElsewhereIsNeverSignalled) {
  child_runs("0", 3);
  use({kHelper, 2, 400ms, 30ms});
  start_check_process();
  ASSERT_TRUE(testing::check_started());
  // Reaped here, before the watcher's first poll.
  pid_t pid = -1;
  for (auto until = std::chrono::steady_clock::now() + kLimit;
       pid < 0 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
    auto seen = children();
    if (!seen.empty()) pid = seen.begin()->first;
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);

  auto report = finished_watch();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->pid, pid);
  EXPECT_EQ(report->polls, 2);
  EXPECT_FALSE(report->kill_sent);
  // The pidfd still names the reaped child, so the kill finds no process.
  const std::vector<std::string> debug = logs_.messages(Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0], StartsWith("Os { code: 3, kind: Other, message: \"No such process\" }, "
                                   "ferrow::common::hwcodec:"));
  EXPECT_THAT(logs_.messages(Level::Error),
              ElementsAre("Check hwcodec config, error attempting to wait: "
                          "No child processes (os error 10)"));
  EXPECT_THAT(logs_.messages(Level::Info), IsEmpty());
}

// Makes every new thread ask for more stack than the address space holds.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_getattr_default_np(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 47);
    applied_ = pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  bool applied() const { return applied_; }

 private:
  pthread_attr_t saved_;
  bool applied_ = false;
};

TEST_F(CheckProcessTest, AWatcherThatCannotBeCreatedIsLoggedAndLeavesTheGuardUnrun) {
  {
    NoNewThreads no_threads;
    ASSERT_TRUE(no_threads.applied());
    start_check_process();
  }
  EXPECT_FALSE(testing::check_started());
  const std::vector<std::string> errors = logs_.messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("Check hwcodec config, failed to start the watcher thread: "));
  EXPECT_THAT(children(), IsEmpty());

  logs_.clear();
  auto report = run_check();  // the next request tries again
  ASSERT_TRUE(report);
  expect_one_check_child();
}

}  // namespace
}  // namespace ferrow::common::hwcodec
