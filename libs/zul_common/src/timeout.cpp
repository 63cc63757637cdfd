#include "libs/zul_common/src/timeout.h"

#include <cmath>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zul_common {

namespace {

// 30 years of 365 days: the stand-in for a limit too far away to represent.
constexpr std::chrono::seconds kFarFuture{946'080'000};

}  // namespace

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     uint64_t ms) {
  using std::chrono::steady_clock;
  using Rep = steady_clock::duration::rep;
  constexpr Rep kTicksPerSecond = steady_clock::period::den / steady_clock::period::num;
  constexpr Rep kTicksPerMs = kTicksPerSecond / 1000;
  static_assert(kTicksPerMs > 0, "the monotonic clock must resolve milliseconds");

  const uint64_t seconds = ms / 1000;
  const Rep sub_second = static_cast<Rep>(ms % 1000) * kTicksPerMs;
  const Rep limit = std::numeric_limits<Rep>::max();
  const Rep since_epoch = now.time_since_epoch().count();
  // Adding seconds * ticks, the remainder and `now` must all stay within the clock's range.
  if (seconds <= static_cast<uint64_t>(limit / kTicksPerSecond)) {
    const Rep whole = static_cast<Rep>(seconds) * kTicksPerSecond;
    if (whole <= limit - sub_second) {
      const Rep offset = whole + sub_second;
      if (since_epoch <= 0 || offset <= limit - since_epoch) {
        return now + steady_clock::duration(offset);
      }
    }
  }
  return now + kFarFuture;
}

namespace detail {

boost::asio::awaitable<void> wait_deadline(std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace detail

boost::asio::awaitable<void> sleep(float seconds) {
  using Nanos = std::chrono::nanoseconds;
  Nanos wait{0};
  if (seconds > 0) {  // false for not-a-number
    const double capped =
        std::fmin(static_cast<double>(seconds), static_cast<double>(kFarFuture.count()));
    // Rounded up, so the pause is never shorter than asked.
    wait = Nanos(static_cast<Nanos::rep>(std::ceil(capped * 1e9)));
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace zul_common
