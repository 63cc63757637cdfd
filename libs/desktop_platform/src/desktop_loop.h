// The desktop loop: the one thread on which taps, display notifications and deferred desktop
// work run, in the order they were queued.
//
// Work posted here must never take the privacy-mode locks, so a thread that holds them may
// wait for the loop without deadlocking. Every operation is safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "libs/desktop_platform/src/clock.h"

namespace desktop_platform {

class DesktopLoop {
 public:
  using Work = std::function<void()>;
  virtual ~DesktopLoop() = default;

  // True on the loop's own thread.
  virtual bool on_loop_thread() const = 0;
  // Runs `work` on the loop thread and returns once it has run. On the loop thread it runs at
  // once, in place.
  virtual void run_and_wait(Work work) = 0;
  // Queues `work` to run on the loop thread after the work queued before it.
  virtual void post(Work work) = 0;
  // Queues `work` to run once `delay` has passed on the loop's clock.
  virtual void post_after(std::chrono::nanoseconds delay, Work work) = 0;
};

namespace loop_detail {

// Work ordered by due time, then by the order it was queued.
class TimedQueue {
 public:
  void push(std::chrono::nanoseconds due, DesktopLoop::Work work);
  // The first item due at or before `now`, removed from the queue.
  std::optional<DesktopLoop::Work> pop_due(std::chrono::nanoseconds now);
  std::optional<std::chrono::nanoseconds> next_due() const;
  size_t size() const { return items_.size(); }
  void clear() { items_.clear(); }

 private:
  std::map<std::pair<int64_t, uint64_t>, DesktopLoop::Work> items_;
  uint64_t seq_ = 0;
};

}  // namespace loop_detail

// The production loop: a dedicated thread, started on first use, that runs the queue on the
// monotonic clock for the life of the process.
class ThreadLoop final : public DesktopLoop {
 public:
  ThreadLoop() = default;
  // Stops the thread; queued work that has not run is dropped. Only test resets end a loop.
  ~ThreadLoop() override;
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;

  bool on_loop_thread() const override;
  void run_and_wait(Work work) override;
  void post(Work work) override;
  void post_after(std::chrono::nanoseconds delay, Work work) override;

 private:
  void start_locked();
  void run();

  MonotonicClock clock_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  loop_detail::TimedQueue queue_;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id id_;
};

// A loop that tests drive: work runs only inside pump(), on the thread that pumps, at the
// time of a FakeClock. The thread that made the loop counts as the loop thread; rebind() moves
// that role to the calling thread.
class ManualLoop final : public DesktopLoop {
 public:
  explicit ManualLoop(std::shared_ptr<FakeClock> clock);

  bool on_loop_thread() const override;
  // From another thread: waits until a pump runs the work. A wait that no pump serves within
  // 10 s aborts the process, so a broken test fails instead of hanging.
  void run_and_wait(Work work) override;
  void post(Work work) override;
  void post_after(std::chrono::nanoseconds delay, Work work) override;

  // Runs every item due by the clock's now, including items queued while pumping. Returns
  // how many ran. Call on the loop thread.
  size_t pump();
  // Moves the clock by `by` and pumps.
  size_t advance_and_pump(std::chrono::nanoseconds by);
  // Pumps until `done` holds or `limit` of real time has passed; returns `done`().
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Items queued, due or not.
  size_t pending() const;
  // Delay of the earliest queued item from now, if any.
  std::optional<std::chrono::nanoseconds> next_delay() const;
  void rebind();

 private:
  std::shared_ptr<FakeClock> clock_;
  mutable std::mutex lock_;
  std::condition_variable queued_;
  loop_detail::TimedQueue queue_;
  std::thread::id id_;
};

}  // namespace desktop_platform
