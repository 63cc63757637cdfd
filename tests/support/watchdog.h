// Bounds for waits that have no limit of their own: joining the detached work a test started,
// draining the configuration writer at a reset.
//
// A fault in the code under test can keep such work running for ever, and a test that waits
// for it would hang until the test runner's own time-out. While a Watchdog lives, a thread of
// its own waits for it to end; if it outlives its limit, the failure is written naming what
// was waited for, and the test program ends at once: the work still running uses the test's
// state, and nothing else could stop it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "libs/zul_common/src/process_state.h"

namespace test_support {

// Well below the test runner's time-out of 300 s, well above what any wait takes here.
inline constexpr std::chrono::seconds kUnboundedWaitLimit{60};

class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::seconds limit = kUnboundedWaitLimit)
      : what_(std::move(what)), limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard guard(lock_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch() {
    std::unique_lock guard(lock_);
    if (ended_.wait_for(guard, limit_, [this] { return done_; })) return;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr,
                 "%s%s%s: Failure\nwaited %lld s for %s; it never ended\n[  FAILED  ] %s%s%s\n",
                 test ? test->test_suite_name() : "", test ? "." : "", test ? test->name() : "",
                 static_cast<long long>(limit_.count()), what_.c_str(),
                 test ? test->test_suite_name() : "", test ? "." : "", test ? test->name() : "");
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
  }

  const std::string what_;
  const std::chrono::seconds limit_;
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;  // last: starts once everything above is made
};

// Waits until the detached work of the test (probe threads, watcher threads) has ended,
// bounded as above; `what` names that work in the failure.
inline void finish_detached_work(std::string_view what) {
  const Watchdog watchdog{std::string(what)};
  zul_common::process_state::wait_for_detached_work();
}

}  // namespace test_support
