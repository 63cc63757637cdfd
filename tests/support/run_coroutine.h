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

namespace detail {

// Spawns `task` on `ctx` and runs the context with `drive` (given the context and a flag that
// turns true once the task has finished); returns what the task yields, rethrows what it
// throws.
template <class T, class Drive>
T run_with(boost::asio::io_context& ctx, boost::asio::awaitable<T> task, Drive drive) {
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
  drive(ctx, finished);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace detail

// Runs `task` on `ctx` until the context has no more work, and returns what the task yields;
// rethrows what it throws. The context may have been run before.
template <class T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  return detail::run_with(ctx, std::move(task),
                          [](boost::asio::io_context& c, const bool&) { c.run(); });
}

// Runs `ctx` until `task` has finished and returns what it yields; work still pending on the
// context (a read left in flight, a server task) stays queued for the next run. Rethrows what
// the task throws.
template <class T>
T run_task(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  return detail::run_with(ctx, std::move(task), [](boost::asio::io_context& c, const bool& done) {
    while (!done && c.run_one() > 0) {
    }
  });
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  return run(ctx, std::move(task));
}

}  // namespace test_support
