// Clocks of the desktop layer.
//
// The desktop code measures how long a key has been held and how long ago the displays
// changed. Both use a clock that never goes back and does not advance while the machine
// sleeps, so time asleep never counts toward a time-out. All clocks here are safe for
// concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace desktop_platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Time since an arbitrary fixed start.
  virtual std::chrono::nanoseconds now() const = 0;
};

// The system's monotonic clock (CLOCK_MONOTONIC, which stops while the machine sleeps).
class MonotonicClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override;
};

// A clock that moves only when the test moves it. Starts at 1 s, so a moment of 0 stays
// distinguishable from "now" at start.
class FakeClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override {
    return std::chrono::nanoseconds(ns_.load(std::memory_order_acquire));
  }
  void advance(std::chrono::nanoseconds by) {
    ns_.fetch_add(by.count(), std::memory_order_acq_rel);
  }
  void set(std::chrono::nanoseconds to) { ns_.store(to.count(), std::memory_order_release); }

 private:
  std::atomic<int64_t> ns_{1'000'000'000};
};

}  // namespace desktop_platform
