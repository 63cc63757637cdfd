// Runs one coroutine to its end on an io_context, for tests of asynchronous code.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace test_support {

// Runs `task` on `ctx` until the context has no more work, and returns what the task yields;
// rethrows what it throws. The context may have been run before.
template <class T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> out{};
  std::exception_ptr failure;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
        } else {
          out.emplace(co_await std::move(task));
        }
      },
      [&](std::exception_ptr e) { failure = e; });
  ctx.restart();
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Runs `ctx` until `task` has finished and returns what it yields; work still pending on the
// context (a read left in flight, a server task) stays queued for the next run. Rethrows what
// the task throws.
template <class T>
T run_task(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> out{};
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
        } else {
          out.emplace(co_await std::move(task));
        }
      },
      [&](std::exception_ptr e) {
        failure = e;
        finished = true;
      });
  ctx.restart();
  while (!finished && ctx.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  return run(ctx, std::move(task));
}

}  // namespace test_support
