// A point in another thread's work where that work waits until the test lets it go, for tests
// of what happens meanwhile. The first thread to reach it while it is closed waits there, at
// most `hold` (so a fault fails the test instead of hanging it); later ones pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test_support {

class Gate {
 public:
  explicit Gate(std::chrono::milliseconds hold = std::chrono::seconds(5)) : hold_(hold) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Closes the gate again for the next thread to reach it.
  void close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    reached_ = false;
  }

  // Called by the work that is held.
  void pass() {
    std::unique_lock guard(lock_);
    if (!closed_ || reached_) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(guard, hold_, [this] { return !closed_; });
  }

  // True once a thread waits at the gate, waiting at most `limit`.
  bool wait_reached(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [this] { return reached_; });
  }

  // Lets the waiting thread (and every later one) go on.
  void open() {
    std::lock_guard guard(lock_);
    closed_ = false;
    changed_.notify_all();
  }

 private:
  const std::chrono::milliseconds hold_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool reached_ = false;
};

}  // namespace test_support
