/*
 * Queues work by due time and runs it on one thread, either a dedicated one that sleeps between
 * items or the one a test pumps from. Both loops route post() through post_after() with a zero
 * delay, guard their queue with lock_, and release that lock before running an item, so the item
 * itself can post more. A blocking hand-off from another thread is an ordinary posted item that
 * signals its waiter when finished.
 */
#include "libs/desktop_platform/src/desktop_loop.h"

#include <cstdio>
#include <cstdlib>

namespace desktop_platform {

namespace loop_detail {

// The sequence number breaks ties: two items due at 1,000 ns with numbers 4 and 5 run in that
// order, and their keys differ, so emplace does not drop the second.
void TimedQueue::push(std::chrono::nanoseconds due, DesktopLoop::Work work) {
  items_.emplace(std::make_pair(due.count(), seq_++), std::move(work));
}

std::optional<DesktopLoop::Work> TimedQueue::pop_due(std::chrono::nanoseconds now) {
  if (items_.empty() || items_.begin()->first.first > now.count()) return std::nullopt;
  DesktopLoop::Work work = std::move(items_.begin()->second);
  items_.erase(items_.begin());
  return work;
}

std::optional<std::chrono::nanoseconds> TimedQueue::next_due() const {
  if (items_.empty()) return std::nullopt;
  return std::chrono::nanoseconds(items_.begin()->first.first);
}

}  // namespace loop_detail

namespace {

// One run_and_wait hand-off: the waiter sleeps until the loop has run the work.
struct Handoff {
  std::mutex lock;
  std::condition_variable ran;
  bool done = false;

  void finish() {
    std::lock_guard guard(lock);
    done = true;
    ran.notify_all();
  }
};

// Runs `work` in place on the loop thread, else posts it and waits until the loop has run it.
// False when `limit` passed first.
bool run_on_loop(DesktopLoop& loop, DesktopLoop::Work work,
                 std::optional<std::chrono::seconds> limit) {
  if (loop.on_loop_thread()) {
    work();
    return true;
  }
  // Shared ownership keeps the hand-off alive for the queued item when a limited wait gives up and
  // returns first.
  auto handoff = std::make_shared<Handoff>();
  loop.post([handoff, work = std::move(work)] {
    work();
    handoff->finish();
  });
  std::unique_lock guard(handoff->lock);
  // The flag, not the notification, ends the wait, so work that finished before the wait began is
  // still seen.
  auto done = [&] { return handoff->done; };
  if (!limit) {
    handoff->ran.wait(guard, done);
    return true;
  }
  return handoff->ran.wait_for(guard, *limit, done);
}

}  // namespace

ThreadLoop::~ThreadLoop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    queue_.clear();
    wake_.notify_all();
  }
  if (!thread_.joinable()) return;
  // The last reference may be dropped by work on the loop itself.
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool ThreadLoop::on_loop_thread() const {
  std::lock_guard guard(lock_);
  return thread_.joinable() && std::this_thread::get_id() == id_;
}

// Called with lock_ held; the new thread's run() blocks on that lock until id_ is set and the
// first item is queued.
void ThreadLoop::start_locked() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
  id_ = thread_.get_id();
}

void ThreadLoop::run() {
  std::unique_lock guard(lock_);
  while (!stopping_) {
    if (auto work = queue_.pop_due(clock_.now())) {
      guard.unlock();
      (*work)();
      guard.lock();
      continue;
    }
    if (auto due = queue_.next_due()) {
      // A push wakes this early, so an item due sooner than the one waited for is picked up on the
      // next pass.
      wake_.wait_for(guard, *due - clock_.now());
    } else {
      wake_.wait(guard);
    }
  }
}

void ThreadLoop::run_and_wait(Work work) {
  run_on_loop(*this, std::move(work), std::nullopt);
}

void ThreadLoop::post(Work work) {
  post_after(std::chrono::nanoseconds(0), std::move(work));
}

void ThreadLoop::post_after(std::chrono::nanoseconds delay, Work work) {
  std::lock_guard guard(lock_);
  if (stopping_) return;
  start_locked();
  queue_.push(clock_.now() + delay, std::move(work));
  wake_.notify_all();
}

ManualLoop::ManualLoop(std::shared_ptr<FakeClock> clock)
    : clock_(std::move(clock)), id_(std::this_thread::get_id()) {}

bool ManualLoop::on_loop_thread() const {
  std::lock_guard guard(lock_);
  return std::this_thread::get_id() == id_;
}

void ManualLoop::rebind() {
  std::lock_guard guard(lock_);
  id_ = std::this_thread::get_id();
}

void ManualLoop::run_and_wait(Work work) {
  if (!run_on_loop(*this, std::move(work), std::chrono::seconds(10))) {
    std::fputs("ManualLoop: run_and_wait was not served by a pump within 10 s\n", stderr);
    std::abort();
  }
}

void ManualLoop::post(Work work) {
  post_after(std::chrono::nanoseconds(0), std::move(work));
}

void ManualLoop::post_after(std::chrono::nanoseconds delay, Work work) {
  std::lock_guard guard(lock_);
  queue_.push(clock_->now() + delay, std::move(work));
  queued_.notify_all();
}

size_t ManualLoop::pump() {
  size_t ran = 0;
  for (;;) {
    std::optional<Work> work;
    {
      std::lock_guard guard(lock_);
      work = queue_.pop_due(clock_->now());
    }
    if (!work) return ran;
    (*work)();
    ++ran;
  }
}

size_t ManualLoop::advance_and_pump(std::chrono::nanoseconds by) {
  clock_->advance(by);
  return pump();
}

bool ManualLoop::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Measured in real time, since the fake clock may stand still while other threads work.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock guard(lock_);
    // The short wait lets done() be checked again even when it changes without anything being
    // queued.
    queued_.wait_for(guard, std::chrono::milliseconds(1));
  }
}

size_t ManualLoop::pending() const {
  std::lock_guard guard(lock_);
  return queue_.size();
}

std::optional<std::chrono::nanoseconds> ManualLoop::next_delay() const {
  std::lock_guard guard(lock_);
  auto due = queue_.next_due();
  if (!due) return std::nullopt;
  // Negative when the item is overdue; with the clock at 1 s and an item due at 1.5 s, it is 500
  // ms.
  return *due - clock_->now();
}

}  // namespace desktop_platform
