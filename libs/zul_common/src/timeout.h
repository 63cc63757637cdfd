// Time limits and pauses for coroutines on an Asio runtime.
//
// Both must be awaited on a runtime whose executor has a timer (any io_context); neither holds a
// lock. They are meant for the single-threaded runtimes of this system: with several threads
// running one io_context, the bounded operation must run on a strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zul_common/src/result.h"

namespace zul_common {

// The text of the error a passed time limit yields (a plain message error).
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

// What timeout() yields for an operation that yields T: a Result<U> stays Result<U>, so the
// time-out error arrives where the operation's own errors do; void becomes Result<void>; any
// other T becomes Result<T>.
template <class T>
struct TimeoutResultOf {
  using type = Result<T>;
};
template <class U>
struct TimeoutResultOf<Result<U>> {
  using type = Result<U>;
};
template <class T>
using TimeoutResult = typename TimeoutResultOf<T>::type;

// The monotonic time `ms` milliseconds after `now`; when that cannot be represented, `now` plus
// 946,080,000 seconds (30 years), which in practice is no limit.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     uint64_t ms);

namespace detail {

// Waits until `deadline`, then lets every completion already queued on the executor run first,
// so that an operation finishing in the same wake-up as the deadline is seen as finished.
boost::asio::awaitable<void> wait_deadline(std::chrono::steady_clock::time_point deadline);

// Runs `op` and folds its outcome into TimeoutResult<T>; wrapped in optional because a spawned
// coroutine's value must be default-constructible.
template <class T>
boost::asio::awaitable<std::optional<TimeoutResult<T>>> settle(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return Result<void>();
  } else {
    co_return TimeoutResult<T>(co_await std::move(op));
  }
}

template <class T>
boost::asio::awaitable<TimeoutResult<T>> run_until(std::chrono::steady_clock::time_point deadline,
                                                   boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  // Whichever finishes first cancels the other, and the group returns only once both have
  // ended, so an abandoned operation has unwound (closing what it opened) before we return.
  auto [order, op_failure, op_result, deadline_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, settle(std::move(op)), asio::deferred),
          asio::co_spawn(executor, wait_deadline(deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_failure) std::rethrow_exception(op_failure);
    co_return std::move(*op_result);
  }
  // The deadline's wait fails only when this whole operation was cancelled from outside.
  if (deadline_failure) std::rethrow_exception(deadline_failure);
  co_return Error::msg(std::string(kDeadlineElapsed));
}

}  // namespace detail

// Bounds `op`, taking it over, by a limit of `ms` milliseconds. The deadline is fixed now, when
// timeout() is called, not when its result is first awaited. Yields the operation's result
// (folded as TimeoutResult describes) if it finishes before the deadline, or in the same
// wake-up as the deadline; otherwise the error kDeadlineElapsed, after the operation has been
// cancelled and has unwound. `op` must honour Asio cancellation, as socket and timer waits do;
// timeout() cannot return before it has ended. An exception thrown by `op` before the deadline
// is rethrown; one it throws after being cancelled is dropped. Never fails itself.
template <class T>
boost::asio::awaitable<TimeoutResult<T>> timeout(uint64_t ms, boost::asio::awaitable<T> op) {
  return detail::run_until(deadline_after(std::chrono::steady_clock::now(), ms), std::move(op));
}

// Pauses the calling coroutine for at least `seconds` on the runtime's timer; other tasks of the
// runtime run meanwhile. A negative or not-a-number value waits for no time; a value above
// 946,080,000 seconds, infinity included, waits that long.
boost::asio::awaitable<void> sleep(float seconds);

}  // namespace zul_common
