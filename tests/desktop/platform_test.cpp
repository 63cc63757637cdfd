/*
 * Checks the plumbing that the desktop code stands on: the two loops, the reader of the online
 * display list, the registry of the installed platform and the monotonic clock. A fake clock
 * drives the manual loop by hand, while the thread loop gets a real worker and a bounded wait. The
 * display tests change or break the simulated list between the counting and the filling call,
 * which is where a stale count would show.
 */
#include "libs/desktop_platform/src/platform.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/desktop_platform/src/simulated/desktop.h"
#include "tests/support/fixture.h"

namespace desktop_platform {
namespace {

using namespace std::chrono_literals;
using simulated::SimulatedDesktop;
using simulated::SimulatedDisplays;

TEST(ManualLoopTest, RunsDueWorkInOrderOnlyWhenPumped) {
  auto clock = std::make_shared<FakeClock>();
  ManualLoop loop(clock);
  std::vector<int> ran;
  loop.post_after(300ms, [&] { ran.push_back(3); });
  loop.post([&] {
    ran.push_back(1);
    loop.post([&] { ran.push_back(2); });
  });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(loop.pending(), 2u);
  // The count is 2 although one of the two pending items is not due: the callback posted from
  // inside the first one runs in the same pump, while the 300 ms item waits because the fake clock
  // has not moved.
  EXPECT_EQ(loop.pump(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(loop.next_delay(), std::chrono::nanoseconds(300ms));
  EXPECT_EQ(loop.advance_and_pump(299ms), 0u);
  EXPECT_EQ(loop.advance_and_pump(1ms), 1u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(loop.pending(), 0u);
  EXPECT_EQ(loop.next_delay(), std::nullopt);
}

TEST(ManualLoopTest, RunAndWaitFromAnotherThreadIsServedByAPump) {
  auto clock = std::make_shared<FakeClock>();
  ManualLoop loop(clock);
  EXPECT_TRUE(loop.on_loop_thread());
  int in_place = 0;
  loop.run_and_wait([&] { in_place = 1; });
  EXPECT_EQ(in_place, 1);

  std::atomic<bool> served{false};
  std::atomic<bool> was_on_loop{false};
  std::thread caller([&] {
    EXPECT_FALSE(loop.on_loop_thread());
    loop.run_and_wait([&] { was_on_loop = loop.on_loop_thread(); });
    served = true;
  });
  // The caller blocks until this thread pumps its work, so pumping has to come before the join;
  // joining first would hang both threads.
  EXPECT_TRUE(loop.pump_until([&] { return served.load(); }));
  caller.join();
  EXPECT_TRUE(was_on_loop);
}

TEST(ThreadLoopTest, RunsWorkOnItsOwnThread) {
  ThreadLoop loop;
  EXPECT_FALSE(loop.on_loop_thread());
  std::thread::id worker;
  bool inside = false;
  loop.run_and_wait([&] {
    worker = std::this_thread::get_id();
    inside = loop.on_loop_thread();
    int nested = 0;
    loop.run_and_wait([&] { nested = 1; });  // in place on the loop thread
    EXPECT_EQ(nested, 1);
  });
  EXPECT_TRUE(inside);
  EXPECT_NE(worker, std::this_thread::get_id());

  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  loop.post_after(20ms, [&] {
    // The callback notifies while it holds the mutex, so the waiter cannot return and destroy
    // these locals before the callback is done with them.
    std::lock_guard g(m);
    order.push_back(2);
    cv.notify_all();
  });
  loop.post([&] {
    std::lock_guard g(m);
    order.push_back(1);
  });
  std::unique_lock g(m);
  ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// The list, which must be read without an error.
std::vector<DisplayId> listed(Displays& displays) {
  // The 99 is a leftover that must vanish, which shows that the list is replaced and not appended
  // to.
  std::vector<DisplayId> ids{99};
  EXPECT_EQ(online_displays(displays, ids), kDisplaySuccess);
  return ids;
}

TEST(OnlineDisplaysTest, UsesTheCountOfTheFillingCall) {
  SimulatedDisplays displays;
  displays.put(SimulatedDisplays::make(1, "A"));
  displays.put(SimulatedDisplays::make(2, "B"));
  displays.put(SimulatedDisplays::make(3, "C"));
  EXPECT_EQ(listed(displays), (std::vector<DisplayId>{1, 2, 3}));

  // The count was 3 but display 2 goes away before the fill, so the result shrinks to two ids with
  // no stale third entry.
  displays.on_next_count([](SimulatedDisplays& d) { d.set_online(2, false); });
  EXPECT_EQ(listed(displays), (std::vector<DisplayId>{1, 3}));

  // Here the count was 2 and the fill finds three displays online, 0, 1 and 3; the result stays at
  // two, so 3 is left out.
  displays.on_next_count([](SimulatedDisplays& d) { d.put(SimulatedDisplays::make(0, "Z")); });
  EXPECT_EQ(listed(displays), (std::vector<DisplayId>{0, 1}));

  HeadlessDisplays headless;
  EXPECT_TRUE(listed(headless).empty());
}

TEST(OnlineDisplaysTest, AFailingCallIsAnErrorNotAnEmptyList) {
  SimulatedDisplays displays;
  displays.put(SimulatedDisplays::make(1, "A"));
  for (int successes_first : {0, 1}) {  // the counting call, then the filling one
    SCOPED_TRACE(successes_first);
    displays.set_list_error(kDisplayFailure, successes_first);
    std::vector<DisplayId> ids{99};
    EXPECT_EQ(online_displays(displays, ids), kDisplayFailure);
    EXPECT_TRUE(ids.empty());
  }
  displays.set_list_error(kDisplaySuccess);
  EXPECT_EQ(listed(displays), (std::vector<DisplayId>{1}));
}

class RegistryTest : public test_support::FreshProcessTest {};

TEST_F(RegistryTest, HeadlessUntilASetIsInstalled) {
  auto first = current();
  EXPECT_NE(dynamic_cast<const HeadlessDisplays*>(first->displays.get()), nullptr);
  EXPECT_NE(dynamic_cast<const ThreadLoop*>(first->loop.get()), nullptr);
  EXPECT_EQ(first->events->double_click_interval(), 0.5);
  EXPECT_EQ(first->events->create_source(kSourceStateCombinedSession), nullptr);
  EXPECT_EQ(first->taps->create_tap(~uint64_t{0}, nullptr, nullptr), nullptr);
  EXPECT_EQ(current(), first);

  SimulatedDesktop sim;
  sim.install();
  EXPECT_EQ(current()->displays, sim.displays);
  // Resetting the process state drops the installed set, so the next current() is headless again;
  // a test that resets must install once more.
  zul_common::process_state::reset_all();
  EXPECT_NE(dynamic_cast<const HeadlessDisplays*>(current()->displays.get()), nullptr);
}

TEST(MonotonicClockTest, NeverGoesBack) {
  MonotonicClock clock;
  auto a = clock.now();
  auto b = clock.now();
  EXPECT_LE(a, b);
  EXPECT_GT(a.count(), 0);
}

}  // namespace
}  // namespace desktop_platform
