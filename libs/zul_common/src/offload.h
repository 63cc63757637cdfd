// Blocking work handed to a thread pool and awaited from a coroutine on another runtime.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zul_common {

namespace testing {
// Called on the pool's thread right after an answer of `pool` is handed to the caller's runtime,
// before that thread leaves the hand-over; a test holds the thread there.
inline std::atomic<void (*)(boost::asio::thread_pool&)> after_offload_handover{nullptr};
}  // namespace testing

// Runs `work` (a callable taking nothing and returning T) on `pool` and resumes the awaiting
// coroutine on its own executor with the value. A cancelled wait (a time limit around it that
// passed) ends at once with none: the work cannot be stopped, so it finishes on the pool, its
// value is dropped there, and the awaiting runtime is not kept busy by it. Nothing is thrown on
// the pool, whatever happens to the waiter; `work` itself must not throw. Safe to call from any
// runtime; `work` runs on a pool thread and must not touch the caller's state.
template <class F, class T = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<T>> offload(boost::asio::thread_pool& pool, F work) {
  namespace asio = boost::asio;
  auto initiate = [&pool, work = std::move(work)](auto handler) mutable {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Keeps the caller's runtime running until the answer is delivered, and no longer: a
    // cancelled wait lets go of it, so the work left on the pool holds nothing of the caller.
    using WorkExecutor = decltype(asio::prefer(asio::get_associated_executor(handler),
                                               asio::execution::outstanding_work.tracked));
    WorkExecutor executor = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
    // Whichever comes first, the work's value or the cancellation, takes both.
    struct Waiter {
      std::mutex lock;
      std::optional<Handler> handler;
      std::optional<WorkExecutor> executor;
      // Held by the pool's thread while it posts the answer. A post queues the answer before it
      // wakes the caller's runtime, so the answer could run, and the runtime end, while that
      // wake still touches it: the answer takes this first, and so runs only once the post is
      // over.
      std::mutex posting;
    };
    auto waiter = std::make_shared<Waiter>();
    waiter->handler.emplace(std::move(handler));
    waiter->executor.emplace(std::move(executor));
    auto finish = [waiter, &pool](std::optional<T> value) {
      std::optional<Handler> taken;
      std::optional<WorkExecutor> on;
      {
        std::lock_guard guard(waiter->lock);
        if (!waiter->handler) return;
        taken.emplace(std::move(*waiter->handler));
        on.emplace(std::move(*waiter->executor));
        waiter->handler.reset();
        waiter->executor.reset();
      }
      // Handed over through an untracked copy, the tracked one travelling with the answer: once
      // the answer has run, the caller's runtime may end at any moment, so nothing left on this
      // thread may still count as its work.
      auto handover = asio::prefer(*on, asio::execution::outstanding_work.untracked);
      {
        std::lock_guard posting(waiter->posting);
        asio::post(handover, [waiter, taken = std::move(taken), value = std::move(value),
                              on = std::move(on)]() mutable {
          { std::lock_guard posted(waiter->posting); }
          asio::get_associated_cancellation_slot(*taken).clear();
          std::move (*taken)(std::move(value));
        });
      }
      if (auto hook = testing::after_offload_handover.load()) hook(pool);
    };
    if (slot.is_connected()) {
      slot.assign([finish](asio::cancellation_type) { finish(std::nullopt); });
    }
    asio::post(pool, [work = std::move(work), finish]() mutable { finish(work()); });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
      std::move(initiate), asio::use_awaitable);
  std::optional<T> value = co_await std::move(op);
  co_return value;
}

}  // namespace zul_common
