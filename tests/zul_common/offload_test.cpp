// Work handed to a pool and awaited from another runtime: the answer arrives on the caller's
// runtime, and that runtime may end as soon as the answer has run, even while the pool's thread
// is still returning from the hand-over.
#include "libs/zul_common/src/offload.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tests/support/gate.h"

namespace {

namespace asio = boost::asio;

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

}  // namespace
