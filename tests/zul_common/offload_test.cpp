// Work handed to a pool and awaited from another runtime: the answer arrives on the caller's
// runtime, and that runtime may end as soon as the answer has run, even while the pool's thread
// is still returning from the hand-over.
#include "libs/zul_common/src/offload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libs/zul_common/src/result.h"
#include "libs/zul_common/src/timeout.h"
#include "tests/support/gate.h"
#include "tests/support/watchdog.h"

namespace {

namespace asio = boost::asio;

using Answers = std::vector<std::optional<int>>;

// Longer than any wait of these tests, so a gate that lets its thread go by itself shows up as
// a failure rather than hiding one.
constexpr std::chrono::seconds kHeld{60};

// Opens a gate when the test leaves, whatever it found, so no pool thread stays held.
struct OpenAtExit {
  test_support::Gate& gate;
  ~OpenAtExit() { gate.open(); }
};

// Awaits `work` on `pool`, noting each resumption with what it brought.
template <class F>
asio::awaitable<void> note_answer(asio::thread_pool& pool, F work, Answers& answers) {
  std::optional<int> value = co_await zul_common::offload(pool, std::move(work));
  answers.push_back(value);
}

bool deadline_elapsed(const std::optional<zul_common::Result<void>>& waited) {
  return waited && !waited->ok() && waited->error().message() == zul_common::kDeadlineElapsed;
}

asio::thread_pool* g_held_pool = nullptr;
test_support::Gate* g_hand_over_left = nullptr;

void hold_after_handover(asio::thread_pool& pool) {
  if (&pool == g_held_pool) g_hand_over_left->pass();
}

TEST(OffloadTest, TheCallersRuntimeMayEndOnceItHasTheAnswer) {
  asio::thread_pool pool(1);
  test_support::Gate left(std::chrono::seconds(30));
  left.close();
  g_held_pool = &pool;
  g_hand_over_left = &left;
  zul_common::testing::after_offload_handover = hold_after_handover;

  auto ctx = std::make_unique<asio::io_context>(1);
  std::promise<std::pair<std::optional<int>, std::thread::id>> answered;
  auto done = answered.get_future();
  asio::co_spawn(
      *ctx,
      [&]() -> asio::awaitable<void> {
        auto work = [] { return 42; };
        std::optional<int> value = co_await zul_common::offload(pool, std::move(work));
        answered.set_value({value, std::this_thread::get_id()});
      },
      asio::detached);
  std::thread runner([&] { ctx->run(); });
  const std::thread::id runner_id = runner.get_id();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "waited for the answer";
  const auto [value, on] = done.get();
  EXPECT_EQ(value, std::optional(42));
  EXPECT_EQ(on, runner_id) << "the answer ran on the caller's runtime";

  // The runtime ends while the pool's thread is held inside the hand-over; a sanitized build
  // reports anything that thread still does with the ended runtime once it goes on.
  ASSERT_TRUE(left.wait_reached()) << "waited for the pool's thread to reach the hand-over's end";
  ctx->stop();
  runner.join();
  ctx.reset();
  left.open();
  std::promise<void> drained;
  asio::post(pool, [&] { drained.set_value(); });
  EXPECT_EQ(drained.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "waited for the pool's thread to leave the hand-over";
  zul_common::testing::after_offload_handover = nullptr;
}

// Owners that build a runtime for one task drop it as soon as its run returns, which it does
// once the answer has run: the pool's thread must be done with that runtime before then. Each
// round is a fresh runtime whose answer comes at once, so the hand-over races with the drop; a
// sanitized build reports any touch of a dropped runtime.
TEST(OffloadTest, ARuntimeDroppedOnceItsAnswerRanIsNotTouchedAgain) {
  asio::thread_pool pool(1);
  for (int round = 0; round < 300; ++round) {
    std::optional<int> answer;
    {
      asio::io_context ctx(1);
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            auto work = [round] { return round; };
            answer = co_await zul_common::offload(pool, std::move(work));
          },
          asio::detached);
      ctx.run();
    }
    ASSERT_EQ(answer, std::optional(round));
  }
  const test_support::Watchdog watchdog("the pool's threads");
  pool.join();
}

// The work outlives its waiter's limit and returns only once the waiter has moved on, with its
// runtime still there or already gone; the answer must be dropped on the pool.
TEST(OffloadTest, AnAnswerAfterItsWaitWasGivenUpIsDroppedOnThePool) {
  for (const bool runtime_ended : {false, true}) {
    SCOPED_TRACE(runtime_ended ? "the runtime ended first" : "the runtime is kept");
    test_support::Gate release(kHeld);
    release.close();
    std::atomic<bool> returned{false};
    asio::thread_pool pool(1);
    const OpenAtExit open_at_exit{release};
    auto ctx = std::make_unique<asio::io_context>(1);
    Answers answers;
    std::optional<zul_common::Result<void>> waited;
    asio::co_spawn(
        *ctx,
        [&]() -> asio::awaitable<void> {
          auto work = [&] {
            release.pass();
            returned = true;
            return 42;
          };
          waited.emplace(co_await zul_common::timeout(100, note_answer(pool, work, answers)));
        },
        asio::detached);
    // Returns once the coroutine has ended: the work left on the pool keeps nothing of it.
    ctx->run();
    EXPECT_TRUE(release.wait_reached()) << "waited for the work to start";
    EXPECT_FALSE(returned) << "the work returned before its wait was given up";
    EXPECT_TRUE(deadline_elapsed(waited));
    EXPECT_EQ(answers, Answers{std::nullopt});

    if (runtime_ended) ctx.reset();
    release.open();
    std::promise<void> drained;
    asio::post(pool, [&] { drained.set_value(); });
    EXPECT_EQ(drained.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "waited for the pool to finish the work";
    EXPECT_TRUE(returned);
    if (ctx) {
      ctx->restart();
      ctx->poll();
    }
    EXPECT_EQ(answers, Answers{std::nullopt}) << "the late answer reached the waiter";
  }
}

// The limit is kept by the waiter's runtime alone: with no pool thread free, the wait still ends
// at it, before any of them is let go.
TEST(OffloadTest, AWaitGivenUpEndsWhileEveryPoolThreadIsBusy) {
  test_support::Gate busy[] = {test_support::Gate(kHeld), test_support::Gate(kHeld)};
  std::atomic<int> let_go{0};
  asio::io_context ctx(1);
  asio::thread_pool pool(std::size(busy));
  const OpenAtExit open_first_at_exit{busy[0]};
  const OpenAtExit open_second_at_exit{busy[1]};
  for (test_support::Gate& gate : busy) {
    gate.close();
    asio::post(pool, [&gate, &let_go] {
      gate.pass();
      ++let_go;
    });
  }
  for (test_support::Gate& gate : busy) {
    EXPECT_TRUE(gate.wait_reached()) << "waited for every pool thread to be held";
  }

  Answers answers;
  std::optional<zul_common::Result<void>> waited;
  std::promise<int> ended;  // how many pool threads had been let go by then
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto work = [] { return 7; };
        waited.emplace(co_await zul_common::timeout(150, note_answer(pool, work, answers)));
        ended.set_value(let_go.load());
      },
      asio::detached);
  std::thread runner([&] { ctx.run(); });
  auto end = ended.get_future();
  const bool ended_while_held = end.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended_while_held) << "the wait did not end while the pool was busy";
  if (ended_while_held) {
    EXPECT_EQ(end.get(), 0) << "a pool thread was let go before the end";
  }

  for (test_support::Gate& gate : busy) gate.open();
  runner.join();
  EXPECT_TRUE(deadline_elapsed(waited));
  EXPECT_EQ(answers, Answers{std::nullopt});
  const test_support::Watchdog watchdog("the pool's threads");
  pool.join();
}

}  // namespace
