/*
 * Checks that a coroutine can be bounded by a limit in milliseconds, and that sleeping for a
 * number of seconds suspends as expected. Small awaitables that finish at once, fail, wait or read
 * a socket are wrapped in timeout() and driven to the end by run(), and the Result shows whether
 * the operation or the deadline won. Where a test passes its own io_context, sockets and
 * coroutines must use that same context. Many cases rely on real elapsed time, so the gaps between
 * their durations matter.
 */
#include "libs/zul_common/src/timeout.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/support/run_coroutine.h"

namespace zul_common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain value gets wrapped in Result, while an operation that already yields a Result keeps its
// type, so callers never unwrap two layers.
static_assert(std::is_same_v<TimeoutResult<int>, Result<int>>);
static_assert(std::is_same_v<TimeoutResult<Result<int>>, Result<int>>);
static_assert(std::is_same_v<TimeoutResult<void>, Result<void>>);

using test_support::run;

asio::awaitable<int> ready(int value) {
  co_return value;
}
asio::awaitable<Result<int>> ready_error() {
  co_return Error::msg("its own error");
}
asio::awaitable<void> ready_void() {
  co_return;
}

// Takes an absolute time, so the wait counts from when the caller computed it, not from the first
// await. When cancelled, async_wait throws operation_aborted and the value is never returned.
asio::awaitable<int> after(Clock::time_point when, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

void expect_elapsed(const Error& error) {
  EXPECT_EQ(error.message(), "deadline has elapsed");
  EXPECT_EQ(error.debug(), "\"deadline has elapsed\"");
}

TEST(TimeoutTest, DeadlineAddsTheLimitOrSaturates) {
  const Clock::time_point now{Clock::duration(123'456'789)};
  // The fallback for limits the clock can't represent: 30 years of 365 days, 30 * 365 * 86,400 s =
  // 946,080,000 s.
  const auto far = now + std::chrono::seconds(946'080'000);
  struct Case {
    uint64_t ms;
    Clock::time_point deadline;
  };
  const Case cases[] = {
      {0, now},
      {1, now + 1ms},
      {1'500, now + 1500ms},
      // Beyond 30 years but representable: not shortened.
      {1'000'000'000'000, now + std::chrono::milliseconds(1'000'000'000'000)},
      // The clock ends at 9,223,372,036.854775807 s; with `now` added the second one passes it.
      {9'223'372'036'000, now + std::chrono::milliseconds(9'223'372'036'000)},
      {9'223'372'036'854, far},
      {UINT64_MAX, far},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deadline_after(now, c.ms), c.deadline) << c.ms;
  }
}

TEST(TimeoutTest, ZeroLimitYieldsAReadyResult) {
  Result<int> plain = run(timeout(0, ready(7)));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, 7);

  // The operation's own error arrives in the same single Result layer as a time-out would, so only
  // the message tells them apart.
  Result<int> own = run(timeout(0, ready_error()));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "its own error");

  EXPECT_TRUE(run(timeout(0, ready_void())));
}

TEST(TimeoutTest, ZeroLimitTimesOutAPendingOperation) {
  Result<int> r = run(timeout(0, after(Clock::now() + 1h, 7)));
  ASSERT_FALSE(r);
  expect_elapsed(r.error());
}

TEST(TimeoutTest, LargestLimitNeverFires) {
  // The 50ms wait forces a real suspension, so a deadline that had wrapped round into the past
  // would show up here as a time-out.
  Result<int> r = run(timeout(UINT64_MAX, after(Clock::now() + 50ms, 7)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST(TimeoutTest, DeadlineIsFixedWhenCalled) {
  auto bounded = timeout(100, after(Clock::now() + 1h, 7));
  std::this_thread::sleep_for(150ms);  // past the deadline before the first await
  // The bounded awaitable exists before this context does, so timeout() has to manage without an
  // executor until it is awaited.
  asio::io_context ctx;
  Result<int> r = run(ctx, std::move(bounded));
  ASSERT_FALSE(r);
  expect_elapsed(r.error());
}

TEST(TimeoutTest, OperationFinishingWithTheDeadlineWins) {
  // Both timers have expired before the runtime first looks, so they complete in the same
  // wake-up, and the deadline, being earlier, is delivered first.
  auto bounded = timeout(0, after(Clock::now() + 1ms, 7));
  std::this_thread::sleep_for(20ms);
  Result<int> r = run(std::move(bounded));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST(TimeoutTest, ExceptionOfTheOperationPassesThrough) {
  // The unreachable co_return makes this lambda a coroutine. Without it the exception would leave
  // the call itself, before timeout() had anything to bound.
  auto throwing = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  EXPECT_THROW(run(timeout(1000, throwing())), std::runtime_error);
}

// The bounded read owns one end of a socket pair. On time-out it must see the cancellation and
// close its socket, which the other end notices as end of stream.
TEST(TimeoutTest, TimedOutOperationIsCancelledAndClosesWhatItOpened) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  asio::io_context ctx;
  bool saw_cancellation = false;
  auto read_one = [&]() -> asio::awaitable<size_t> {
    // The socket takes ownership of fds[0] and closes it when the coroutine frame unwinds, which
    // is why the test closes only fds[1].
    asio::local::stream_protocol::socket socket(ctx, asio::local::stream_protocol(), fds[0]);
    std::array<char, 16> data;
    try {
      co_return co_await socket.async_read_some(asio::buffer(data), asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      saw_cancellation = e.code() == asio::error::operation_aborted;
      throw;
    }
  };
  // Nothing is ever written to fds[1], so only the 50ms limit can end the read. The rethrown abort
  // must come out as the deadline error, not as an exception.
  Result<size_t> r = run(ctx, timeout(50, read_one()));
  ASSERT_FALSE(r);
  expect_elapsed(r.error());
  EXPECT_TRUE(saw_cancellation);

  char byte;
  // End of stream gives 0. Were the other end still open, MSG_DONTWAIT would make this return -1
  // at once instead of hanging the test.
  EXPECT_EQ(recv(fds[1], &byte, 1, MSG_DONTWAIT), 0) << "errno " << errno;
  close(fds[1]);
}

// Cancelling a pending time-out from outside reaches the operation it bounds, instead of leaving
// it to run until its own, much later deadline.
TEST(TimeoutTest, CancellationFromOutsideReachesTheBoundedOperation) {
  bool inner_aborted = false;
  auto inner = [&]() -> asio::awaitable<int> {
    try {
      // Cancellation makes the co_await throw, so the dereference is reached only if the inner
      // time-out returns normally.
      co_return *co_await timeout(600'000, after(Clock::now() + 1h, 7));
    } catch (const boost::system::system_error& e) {
      inner_aborted = e.code() == asio::error::operation_aborted;
      throw;
    }
  };
  Result<int> r = run(timeout(50, inner()));
  ASSERT_FALSE(r);
  expect_elapsed(r.error());
  EXPECT_TRUE(inner_aborted);
}

TEST(TimeoutTest, ReadThatCompletesInTimeYieldsItsBytes) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  asio::io_context ctx;
  asio::local::stream_protocol::socket socket(ctx, asio::local::stream_protocol(), fds[0]);
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
  });
  std::array<char, 16> data;
  Result<size_t> r =
      run(ctx, timeout(60'000, socket.async_read_some(asio::buffer(data), asio::use_awaitable)));
  // Join before any ASSERT on the result: a fatal failure returns from the test, and destroying a
  // joinable thread would terminate the process.
  writer.join();
  close(fds[1]);
  ASSERT_TRUE(r);
  // Only the first *r bytes were filled in; the rest of the array is uninitialised.
  EXPECT_EQ(std::string(data.data(), *r), "abc");
}

TEST(SleepTest, WaitsAtLeastTheGivenTime) {
  const auto start = Clock::now();
  run(sleep(0.3f));
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(SleepTest, OtherTasksRunMeanwhile) {
  bool other_ran = false;
  auto observe = [&]() -> asio::awaitable<bool> {
    // The lambda is passed uncalled so that co_spawn keeps its own copy alive for as long as the
    // detached task runs.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          other_ran = true;
          co_return;
        },
        asio::detached);
    co_await sleep(0.05f);
    co_return other_ran;
  };
  EXPECT_TRUE(run(observe()));
}

TEST(SleepTest, OddDurationsDoNotWait) {
  // NaN compares false with everything, so a plain "not positive" check would miss it. Passing
  // means that each run() returns without throwing; no time is measured.
  for (float seconds : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    run(sleep(seconds));
  }
}

}  // namespace
}  // namespace zul_common
