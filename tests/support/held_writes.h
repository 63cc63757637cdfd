// Holds the configuration store's next file write, for tests of what happens meanwhile.
//
// While a HeldWrites lives it is the store's clock (config::testing::set_clock), which every
// file write reads once per temporary name it draws. The first write to read it waits there,
// on whichever thread writes, until release() (or at most 5 s, so a fault fails the test
// instead of hanging it); later reads pass. Every read is counted, so writes() tells how many
// files were written meanwhile. One at a time per process.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "libs/zul_common/src/config/file_io.h"
#include "tests/support/gate.h"

namespace test_support {

class HeldWrites {
 public:
  HeldWrites() {
    state().gate.close();
    state().reads = 0;
    zul_common::config::testing::set_clock(&clock);
  }
  ~HeldWrites() {
    release();
    zul_common::config::testing::set_clock(nullptr);
  }
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

  // Lets the held write (and every later one) go on.
  void release() { state().gate.open(); }

  // True once a write waits in the clock, waiting at most `limit`.
  bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return state().gate.wait_reached(limit);
  }

  // The clock reads so far: one per file write (more only when a temporary name was taken).
  int writes() const { return state().reads.load(); }

 private:
  struct State {
    Gate gate;
    std::atomic<int> reads{0};
  };
  static State& state() {
    static State s;
    return s;
  }

  static std::chrono::nanoseconds clock() {
    ++state().reads;
    state().gate.pass();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
  }
};

}  // namespace test_support
