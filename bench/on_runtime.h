// Runs one awaitable to its end on a runtime the caller keeps, so that a benchmark can hold a
// connection open across many short runs of its round trips.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace bench {

// Returns what `task` returns, once it has; work the task left pending stays on `ctx` for the
// next run.
template <class T>
T run_to_end(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      boost::asio::detached);
  ctx.restart();
  while (!out && ctx.run_one() > 0) {
  }
  return std::move(*out);
}

}  // namespace bench
