/*
 * Switches macOS privacy mode on and off against a simulated desktop and checks what reaches the
 * displays, the event tap, the message loop and the diagnostics. A typical test puts displays into
 * the simulation, turns the mode on, then fires display notices, feeds events to the tap or
 * advances the loop, and compares gamma tables and diagnostic lines. The mode itself is
 * process-wide state, while displays, tap and loop belong to the installed simulation, so a
 * simulation has to be installed before the calls it is meant to observe. Shutdowns and monitor
 * ticks are queued, and take effect only once the test pumps the loop.
 */
#include "src/privacy_mode/macos.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/desktop_platform/src/simulated/desktop.h"
#include "src/server/input_service/input_service.h"
#include "tests/support/fixture.h"

namespace {

namespace dp = desktop_platform;
using dp::simulated::GammaTable;
using dp::simulated::SimDisplay;
using dp::simulated::SimulatedDisplays;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Samples per colour channel in a simulated gamma table, unless a test overrides it; blackout
// tables are expected to have this size too.
constexpr uint32_t kCapacity = 16;

// Gives each test a simulated desktop of its own and helpers that read its state back.
class NativePrivacyTest : public test_support::FreshProcessTest {
 protected:
  // The base set-up runs first, then the simulation is installed, so that the privacy calls in the
  // test body act on sim_.
  void SetUp() override {
    FreshProcessTest::SetUp();
    sim_.install();
  }

  // A display whose table in effect differs from its colour profile, so a reload of the saved
  // table can be told from a profile restore.
  SimDisplay add_display(dp::DisplayId id, std::string uuid, uint32_t capacity = kCapacity) {
    // The factor depends on the id: display 1 gets 0.6, display 2 gets 0.7 and display 3 gets 0.8.
    // Saved tables therefore differ between displays, and a table loaded back into the wrong one
    // would show up.
    SimDisplay d = SimulatedDisplays::make(id, std::move(uuid), capacity);
    d.table = GammaTable::ramp(capacity, 0.5f + 0.1f * static_cast<float>(id));
    sim_.displays->put(d);
    // The returned copy keeps the table and profile from before the blackout, so tests can compare
    // against them after the simulated display has changed.
    return d;
  }

  GammaTable table(dp::DisplayId id) const { return sim_.displays->get(id).table; }

  std::vector<std::string> lines() const { return sim_.diagnostics->lines(); }

  // The last table loaded into a display.
  std::optional<GammaTable> last_loaded(dp::DisplayId id) const {
    // Walks the load history in order and keeps the latest match, or nothing if the display was
    // never loaded. The history is needed because a turn-off ends with the colour profile, which
    // hides the reloaded table from table().
    std::optional<GammaTable> last;
    for (auto& [display, t] : sim_.displays->loaded()) {
      if (display == id) last = t;
    }
    return last;
  }

  // Being off means more than the flag: the tap must be gone and no display callback may stay
  // registered. Tests use it after failed turn-ons as well as after turn-offs.
  void expect_off_state() {
    EXPECT_FALSE(MacIsPrivacyModeActive());
    EXPECT_FALSE(sim_.taps->state().exists);
    EXPECT_EQ(sim_.displays->callbacks(), 0u);
  }

  // Builds an event from the two fields that decide whether the tap lets it through, the source
  // state and the user data. The type can be overridden, so pointer and scroll events are made
  // here too.
  static dp::Event key_event(int32_t source_state, int64_t user_data,
                             uint32_t type = dp::kEventKeyDown) {
    dp::Event e;
    e.type = type;
    e.key_code = 0;
    e.source_state_id = source_state;
    e.user_data = user_data;
    return e;
  }

  dp::simulated::SimulatedDesktop sim_;
};

TEST_F(NativePrivacyTest, OnBlacksOutAndBlocksOffRestores) {
  SimDisplay a = add_display(1, "UUID-A");
  SimDisplay b = add_display(2, "UUID-B");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(MacIsPrivacyModeActive());
  EXPECT_TRUE(table(1).black());
  EXPECT_TRUE(table(2).black());
  // A blackout table keeps the display's own capacity instead of a fixed size.
  EXPECT_EQ(table(1).red.size(), kCapacity);
  auto tap = sim_.taps->state();
  EXPECT_TRUE(tap.exists && tap.enabled && tap.attached);
  // Bits 1 to 7, 10, 11, 22 and 25 to 27 are set, one bit per Core Graphics event type. Bit 12,
  // the modifier change, is clear, which is why such an event passes in the tap test below.
  EXPECT_EQ(tap.mask, 0x0E400CFEu);
  EXPECT_EQ(sim_.displays->callbacks(), 1u);
  EXPECT_THAT(lines(), IsEmpty());

  ASSERT_TRUE(MacSetPrivacyMode(false));
  expect_off_state();
  EXPECT_EQ(last_loaded(1), a.table);  // the saved table went back first
  EXPECT_EQ(last_loaded(2), b.table);
  EXPECT_EQ(sim_.displays->color_sync_restores(), 1);
  EXPECT_EQ(table(1), a.profile);  // then the colour profile, always
  // Two blackouts plus two reloads. The colour profile restore is counted separately and does not
  // add to this number.
  EXPECT_EQ(sim_.displays->set_calls(), 4);
}

// Repeated calls succeed without repeating the work. A second blackout would also risk saving the
// black table as the one to restore, so the set count must stay at 1 until the turn-off adds its
// single reload.
TEST_F(NativePrivacyTest, TwiceOnTwiceOff) {
  add_display(1, "UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_EQ(sim_.displays->set_calls(), 1);
  EXPECT_EQ(sim_.taps->created(), 1);
  ASSERT_TRUE(MacSetPrivacyMode(false));
  ASSERT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(sim_.displays->color_sync_restores(), 1);
  EXPECT_EQ(sim_.displays->set_calls(), 2);
}

// An empty display list is a success, not a failure to black out: input is still blocked, and the
// turn-off has nothing to reload.
TEST_F(NativePrivacyTest, NoDisplayStillInstallsTheTap) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(sim_.taps->state().enabled);
  EXPECT_EQ(sim_.displays->set_calls(), 0);
  ASSERT_TRUE(MacSetPrivacyMode(false));
  expect_off_state();
}

TEST_F(NativePrivacyTest, NoTapNoChange) {
  add_display(1, "UUID-A");
  sim_.taps->set_fail_create(true);
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_THAT(lines(),
              ElementsAre("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not "
                          "enabled."));
  // No gamma table was set, so a failed tap leaves the screens as they were and there is nothing
  // to roll back.
  EXPECT_EQ(sim_.displays->set_calls(), 0);
  expect_off_state();
}

// One way for display 2 to be broken at turn-on, with the exact diagnostics expected from it.
struct OnFailure {
  const char* what;
  // Applied to display 2 before it is put into the simulation, so the fault is already there when
  // the turn-on starts.
  std::function<void(SimDisplay&)> second;
  std::vector<std::string> lines;
  bool profile_restored = false;  // the roll back fell back to the colour profiles
};

// Display 1 is fine; display 2 is broken in one way. Turning on fails, display 1 gets its own
// table back (no colour-profile restore needed) and the tap and callback are gone.
TEST_F(NativePrivacyTest, ADisplayThatCannotBeBlackedOutFailsTheTurnOn) {
  // The first four faults show up before display 2 is set, and display 1 can simply get its table
  // back. In the last one the set call itself fails, after display 1 went black, which gives the
  // count 1/2. The same error then blocks the reload of display 2, so the roll back ends in a
  // profile restore that also covers display 1.
  const std::vector<OnFailure> cases = {
      {"no UUID",
       [](SimDisplay& d) { d.uuid.reset(); },
       {"MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all "
        "displays"}},
      {"UUID too long for its buffer",
       [](SimDisplay& d) { d.uuid = std::string(128, 'u'); },
       {"MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all "
        "displays"}},
      {"zero capacity",
       [](SimDisplay& d) { d.capacity = 0; },
       {"MacSetPrivacyMode: Display 2 (UUID: UUID-B) has zero gamma table capacity, not "
        "supported"}},
      {"unreadable table",
       [](SimDisplay& d) { d.read_error = dp::kDisplayFailure; },
       {"MacSetPrivacyMode: Failed to get gamma table for display 2 (UUID: UUID-B)"}},
      {"set fails",
       [](SimDisplay& d) { d.set_error = dp::kDisplayFailure; },
       {"MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: UUID-B, error: 1000)",
        "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)",
        // Display 2's saved table cannot be loaded back either.
        "Failed to restore gamma for display (ID: 2, UUID: UUID-B, error: 1000)",
        "Some displays failed to restore gamma during cleanup, using "
        "CGDisplayRestoreColorSyncSettings as fallback"},
       true},
  };
  for (const auto& c : cases) {
    // A new simulation per case starts with empty counters and diagnostics. The process state is
    // not reset here, so each case also relies on the failed turn-on before it having left the
    // mode off.
    dp::simulated::SimulatedDesktop sim;
    sim.install();
    SimDisplay a = SimulatedDisplays::make(1, "UUID-A", kCapacity);
    a.table = GammaTable::ramp(kCapacity, 0.7f);
    sim.displays->put(a);
    SimDisplay b = SimulatedDisplays::make(2, "UUID-B", kCapacity);
    c.second(b);
    sim.displays->put(b);
    EXPECT_FALSE(MacSetPrivacyMode(true)) << c.what;
    EXPECT_EQ(sim.diagnostics->lines(), c.lines) << c.what;
    // Display 1 was given a ramp of 0.7, so its own table coming back can be told from the profile
    // that the fallback loads.
    EXPECT_EQ(sim.displays->get(1).table, c.profile_restored ? a.profile : a.table) << c.what;
    EXPECT_EQ(sim.displays->color_sync_restores(), c.profile_restored ? 1 : 0) << c.what;
    EXPECT_FALSE(MacIsPrivacyModeActive()) << c.what;
    EXPECT_FALSE(sim.taps->state().exists) << c.what;
    EXPECT_EQ(sim.displays->callbacks(), 0u) << c.what;
  }
}

TEST_F(NativePrivacyTest, EveryDisplayWithZeroCapacityFails) {
  add_display(1, "UUID-A", 0);
  add_display(2, "UUID-B", 0);
  EXPECT_FALSE(MacSetPrivacyMode(true));
  // Both displays are unusable but only the first is reported: the turn-on stops at the first
  // display it cannot support.
  EXPECT_THAT(lines(), ElementsAre("MacSetPrivacyMode: Display 1 (UUID: UUID-A) has zero gamma "
                                   "table capacity, not supported"));
  expect_off_state();
}

TEST_F(NativePrivacyTest, AFailedReloadFailsTheTurnOffButEndsIt) {
  add_display(1, "UUID-A");
  add_display(2, "UUID-B");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // The fault is added only after the turn-on, because the blackout needs a working set call on
  // the same display.
  sim_.displays->change(1, [](SimDisplay& d) { d.set_error = dp::kDisplayFailure; });
  // The result reports the failed reload, but the mode still ends: the tap and callback are
  // removed and the profiles restored. Staying on would leave the user with blocked input.
  EXPECT_FALSE(MacSetPrivacyMode(false));
  EXPECT_THAT(
      lines(),
      ElementsAre("Failed to restore gamma for display (ID: 1, UUID: UUID-A, error: 1000)"));
  expect_off_state();
  EXPECT_EQ(sim_.displays->color_sync_restores(), 1);
  EXPECT_FALSE(table(2).black());
  // The failed turn-off left no pending work behind, so a second one finds the mode off and
  // succeeds.
  EXPECT_TRUE(MacSetPrivacyMode(false));
}

TEST_F(NativePrivacyTest, AnOnlineListThatErrorsFailsTheTurnOn) {
  // The number is how many list calls are answered before the error starts. With 0 the counting
  // call fails; with 1 the count succeeds and the filling call fails. Both must give the same line
  // and leave the display untouched.
  for (int successes_first : {0, 1}) {  // the counting call fails, then the filling one
    SCOPED_TRACE(successes_first);
    // Each pass has to start like a new process, since the previous one turned the mode on and off
    // again.
    zul_common::process_state::reset_all();
    dp::simulated::SimulatedDesktop sim;
    sim.install();
    SimDisplay a = SimulatedDisplays::make(1, "UUID-A", kCapacity);
    a.table = GammaTable::ramp(kCapacity, 0.7f);
    sim.displays->put(a);
    sim.displays->set_list_error(dp::kDisplayFailure, successes_first);
    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_THAT(sim.diagnostics->lines(),
                ElementsAre("MacSetPrivacyMode: Failed to get online display list (error: 1000)"));
    EXPECT_EQ(sim.displays->set_calls(), 0);
    EXPECT_EQ(sim.displays->get(1).table, a.table);
    EXPECT_FALSE(MacIsPrivacyModeActive());
    EXPECT_FALSE(sim.taps->state().exists);
    EXPECT_EQ(sim.displays->callbacks(), 0u);

    // With the error cleared the same process can turn on, which shows that the failed attempt
    // left no half-set state.
    sim.displays->set_list_error(dp::kDisplaySuccess);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_TRUE(sim.displays->get(1).table.black());
    EXPECT_TRUE(MacSetPrivacyMode(false));
  }
}

TEST_F(NativePrivacyTest, AnOnlineListThatErrorsAtTurnOffRestoresTheProfilesAndFails) {
  SimDisplay a = add_display(1, "UUID-A");
  SimDisplay b = add_display(2, "UUID-B");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // Saved tables are kept by UUID and need the online list to find their display again. Without
  // the list nothing can be reloaded, so one line is written per saved display and the colour
  // profiles are the only way back.
  sim_.displays->set_list_error(dp::kDisplayFailure);
  EXPECT_FALSE(MacSetPrivacyMode(false));
  EXPECT_THAT(lines(), ElementsAre("Failed to get online display list, cannot restore gamma for "
                                   "display (UUID: UUID-A, error: 1000)",
                                   "Failed to get online display list, cannot restore gamma for "
                                   "display (UUID: UUID-B, error: 1000)"));
  expect_off_state();
  EXPECT_EQ(sim_.displays->color_sync_restores(), 1);
  EXPECT_EQ(table(1), a.profile);
  EXPECT_EQ(table(2), b.profile);
  EXPECT_EQ(sim_.displays->set_calls(), 2);  // the two blackouts, no reload
  EXPECT_TRUE(MacSetPrivacyMode(false));     // already off
}

TEST_F(NativePrivacyTest, ADisplayGoneAtTurnOffIsSkipped) {
  add_display(1, "UUID-A");
  add_display(2, "UUID-B");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // A display that was unplugged has no screen left to restore, so it is reported and skipped and
  // the turn-off still counts as a success.
  sim_.displays->set_online(2, false);
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_THAT(lines(), ElementsAre("Display with UUID UUID-B no longer online, skipping gamma "
                                   "restore"));
}

TEST_F(NativePrivacyTest, TheListIsReadWithTheCountOfTheSecondCall) {
  add_display(1, "UUID-A");
  add_display(2, "UUID-B");
  // Display 2 goes offline around the counting call, so the filling call may return fewer displays
  // than were counted. Only the entries it reports may be used; a leftover slot treated as a
  // display could fail the whole turn-on.
  sim_.displays->on_next_count([](SimulatedDisplays& d) { d.set_online(2, false); });
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(table(1).black());
  EXPECT_FALSE(table(2).black());
}

// An event is dropped when its type is in the mask, it comes from the HID state and its user data
// is not the marker 100. The neighbouring value 99 shows that the match is exact and that other
// non-zero data is not enough.
TEST_F(NativePrivacyTest, TheTapPassesMarkedEventsAndDropsDeviceInput) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  struct Case {
    const char* what;
    dp::Event event;
    bool passes;
  };
  dp::Event moved = key_event(dp::kSourceStateHidSystem, 0, dp::kEventMouseMoved);
  dp::Event modifiers = key_event(dp::kSourceStateHidSystem, 0, dp::kEventFlagsChanged);
  dp::Event scroll = key_event(dp::kSourceStateHidSystem, 0, dp::kEventScrollWheel);
  const std::vector<Case> cases = {
      {"marked from the HID state", key_event(dp::kSourceStateHidSystem, 100), true},
      {"unmarked from the HID state", key_event(dp::kSourceStateHidSystem, 0), false},
      {"other user data from the HID state", key_event(dp::kSourceStateHidSystem, 99), false},
      {"unmarked from another source state", key_event(dp::kSourceStateCombinedSession, 0), true},
      {"key up from the HID state", key_event(1, 0, dp::kEventKeyUp), false},
      {"pointer move", moved, false},
      {"scroll", scroll, false},
      {"modifier change (not in the mask)", modifiers, true},
  };
  for (const auto& c : cases) {
    // feed() returns the event if it got through and an empty optional if the tap swallowed it.
    EXPECT_EQ(sim_.taps->feed(c.event).has_value(), c.passes) << c.what;
  }
  ASSERT_TRUE(MacSetPrivacyMode(false));
  // The same unmarked device event that was dropped above now arrives, because the turn-off
  // removed the tap.
  EXPECT_TRUE(sim_.taps->feed(key_event(dp::kSourceStateHidSystem, 0)).has_value());
}

// The system can disable a tap that is too slow or on user input, and blocking would then end
// silently while the mode is still on. The tap must switch itself on again for both notices, and
// the last check shows that it still drops input afterwards.
TEST_F(NativePrivacyTest, ADisabledTapIsEnabledAgain) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  sim_.taps->disable_by_timeout();
  EXPECT_TRUE(sim_.taps->state().enabled);
  sim_.taps->disable_by_user_input();
  EXPECT_TRUE(sim_.taps->state().enabled);
  EXPECT_THAT(lines(), ElementsAre("EventTap was disabled by timeout, re-enabling",
                                   "EventTap was disabled by user input, re-enabling"));
  EXPECT_FALSE(sim_.taps->feed(key_event(dp::kSourceStateHidSystem, 0)).has_value());
}

// Joins the input service to the tap: a key recorded as pressed is released by a posted event, and
// that release must not be caught by the blocking.
TEST_F(NativePrivacyTest, AMarkedKeyUpOfTheKeyReleasePassesTheTap) {
  using namespace libkorvel::server::input_service;
  ASSERT_TRUE(MacSetPrivacyMode(true));
  record_pressed_key(PressedKey::code(27), true);
  fix_key_down_timeout(true);
  sim_.loop->pump();
  auto posted = sim_.events->posted();
  ASSERT_EQ(posted.size(), 1u);
  dp::Event at_device_level = posted[0].event;
  // An event from another source state would pass anyway. Moving it to the HID state leaves the
  // user data as the only reason to let it through, and clearing that to 0 makes the tap drop it.
  at_device_level.source_state_id = dp::kSourceStateHidSystem;
  EXPECT_TRUE(sim_.taps->feed(at_device_level).has_value());
  at_device_level.user_data = 0;
  EXPECT_FALSE(sim_.taps->feed(at_device_level).has_value());
}

TEST_F(NativePrivacyTest, AnAddedDisplayIsBlackedOutAndRestoredAtTurnOff) {
  add_display(1, "UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  SimDisplay c = add_display(3, "UUID-C");
  // The system announces a change twice, first with the begin flag and then when it is done. Work
  // on the display has to wait for the second notice, since the first comes before the new
  // configuration is in place.
  sim_.displays->fire(3, dp::kDisplayBeginConfigurationFlag | dp::kDisplayAddFlag);
  EXPECT_FALSE(table(3).black());  // the begin notice is ignored
  sim_.displays->fire(3, dp::kDisplayAddFlag);
  EXPECT_TRUE(table(3).black());
  EXPECT_THAT(lines(), ElementsAre("Display 3 added during privacy mode, applying blackout",
                                   "Starting blackout monitor: after new display added"));
  ASSERT_TRUE(MacSetPrivacyMode(false));
  // The table saved for the new display is the one in effect when it was added, the 0.8 ramp.
  EXPECT_EQ(last_loaded(3), c.table);
}

// The display leaves with a saved ramp of 0.6 and returns with one of 0.2. It is blacked out
// again, but the saved entry is not overwritten, so the turn-off loads 0.6.
TEST_F(NativePrivacyTest, ADisplayThatComesBackKeepsItsFirstTable) {
  SimDisplay a = add_display(1, "UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  sim_.displays->set_online(1, false);
  sim_.displays->fire(1, dp::kDisplayRemoveFlag);
  sim_.displays->change(1, [](SimDisplay& d) {
    d.online = true;
    d.table = GammaTable::ramp(kCapacity, 0.2f);
  });
  sim_.displays->fire(1, dp::kDisplayAddFlag);
  EXPECT_TRUE(table(1).black());
  ASSERT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(last_loaded(1), a.table);
  EXPECT_THAT(lines(), ElementsAre("Display 1 removed during privacy mode",
                                   "Starting blackout monitor: after display removal",
                                   "Display 1 added during privacy mode, applying blackout",
                                   "Starting blackout monitor: after new display added"));
}

TEST_F(NativePrivacyTest, ChangesWhileOffAreIgnored) {
  add_display(1, "UUID-A");
  sim_.displays->register_reconfiguration_callback([](dp::DisplayId, uint32_t, void*) {},
                                                   nullptr);  // keeps fire() meaningful
  sim_.displays->fire(1, dp::kDisplayAddFlag);
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_EQ(sim_.loop->pending(), 0u);
}

// A fault in a display that is added while the mode is on. The line names the fault, and the
// reason is the text that follows the shutdown request.
struct AddFailure {
  const char* what;
  std::function<void(SimDisplay&)> breakage;
  std::string line, reason;
};

TEST_F(NativePrivacyTest, AnAddedDisplayThatCannotBeBlackedOutEndsPrivacyModeLater) {
  const std::vector<AddFailure> cases = {
      {"no UUID", [](SimDisplay& d) { d.uuid.reset(); },
       "Failed to get UUID for newly added display 3, exiting privacy mode",
       "Failed to get UUID for newly added display"},
      {"zero capacity", [](SimDisplay& d) { d.capacity = 0; },
       "DisplayReconfigurationCallback: Display 3 (UUID: UUID-C) has zero gamma table capacity, "
       "exiting privacy mode",
       "Newly added display has zero gamma table capacity"},
      {"unreadable", [](SimDisplay& d) { d.read_error = dp::kDisplayFailure; },
       "DisplayReconfigurationCallback: Failed to get gamma table for display 3 (UUID: UUID-C), "
       "exiting privacy mode",
       "Failed to get gamma table for newly added display"},
      {"set fails", [](SimDisplay& d) { d.set_error = dp::kDisplayFailure; },
       "DisplayReconfigurationCallback: Failed to blackout display 3 (UUID: UUID-C), exiting "
       "privacy mode",
       "Failed to blackout newly added display"},
  };
  // The process state carries over between cases, so the next turn-on is only fresh if the
  // deferred shutdown of the previous case really ended the mode.
  for (const auto& c : cases) {
    dp::simulated::SimulatedDesktop sim;
    sim.install();
    SimDisplay a = SimulatedDisplays::make(1, "UUID-A", kCapacity);
    sim.displays->put(a);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    SimDisplay added = SimulatedDisplays::make(3, "UUID-C", kCapacity);
    c.breakage(added);
    sim.displays->put(added);
    sim.displays->fire(3, dp::kDisplayAddFlag);
    auto got = sim.diagnostics->lines();
    EXPECT_THAT(got, Contains(c.line)) << c.what;
    EXPECT_THAT(got, Contains("Privacy mode shutdown requested: " + c.reason)) << c.what;
    // The callback only queues the shutdown, so the mode, and with it the input blocking, stays on
    // until the loop runs. Code that reacts to the failure must not expect it to be off at once.
    EXPECT_TRUE(MacIsPrivacyModeActive()) << c.what;  // until the loop runs
    sim.loop->pump();
    EXPECT_FALSE(MacIsPrivacyModeActive()) << c.what;
    EXPECT_THAT(sim.diagnostics->lines(), Contains("Executing deferred privacy mode shutdown"));
    EXPECT_FALSE(sim.taps->state().exists) << c.what;
    EXPECT_EQ(sim.displays->callbacks(), 0u) << c.what;
    EXPECT_EQ(sim.displays->get(1).table, a.profile) << c.what;
    // Turning off after the deferred shutdown finds nothing to do and succeeds.
    EXPECT_TRUE(MacSetPrivacyMode(false)) << c.what;
  }
}

TEST_F(NativePrivacyTest, TwoFailuresQueueOneShutdownAndATurnOffDefusesIt) {
  add_display(1, "UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  SimDisplay bad = SimulatedDisplays::make(3, "", kCapacity);
  bad.uuid.reset();
  sim_.displays->put(bad);
  // A copy under another id, so that two separate displays fail in the same way before the loop
  // has run.
  SimDisplay bad2 = bad;
  bad2.id = 4;
  sim_.displays->put(bad2);
  sim_.displays->fire(3, dp::kDisplayAddFlag);
  sim_.displays->fire(4, dp::kDisplayAddFlag);
  EXPECT_EQ(sim_.diagnostics->count(
                "Privacy mode shutdown requested: Failed to get UUID for newly added display"),
            1u);
  // The second failure finds a shutdown already requested and neither logs nor queues another.
  EXPECT_EQ(sim_.loop->pending(), 1u);
  ASSERT_TRUE(MacSetPrivacyMode(false));
  sim_.diagnostics->clear();
  // The task was still queued when the mode was turned off by hand. It must notice this and do
  // nothing, or it could later end a mode that was turned on anew.
  sim_.loop->pump();
  EXPECT_THAT(lines(), IsEmpty());

  // After it, turning on is a fresh turn-on.
  sim_.displays->set_online(3, false);
  // Both displays without a UUID have to be offline first, because a turn-on needs every online
  // display to be usable.
  sim_.displays->set_online(4, false);
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(table(1).black());
  EXPECT_TRUE(sim_.taps->state().enabled);
}

TEST_F(NativePrivacyTest, AfterADeferredShutdownTurningOnIsFresh) {
  add_display(1, "UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  SimDisplay bad = SimulatedDisplays::make(3, "UUID-C", 0);
  sim_.displays->put(bad);
  sim_.displays->fire(3, dp::kDisplayAddFlag);
  sim_.loop->pump();
  ASSERT_FALSE(MacIsPrivacyModeActive());
  sim_.displays->set_online(3, false);
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(table(1).black());
  // One tap for each of the two turn-ons. The single callback shows that the shutdown removed the
  // first registration before the second was made.
  EXPECT_EQ(sim_.taps->created(), 2);
  EXPECT_EQ(sim_.displays->callbacks(), 1u);
}

TEST_F(NativePrivacyTest, TheMonitorReappliesTheBlackoutForFiveSeconds) {
  add_display(1, "UUID-A");
  add_display(2, "UUID-B");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  sim_.displays->fire(2, dp::kDisplaySetModeFlag);
  sim_.clock->advance(1000ms);
  sim_.displays->fire(2, dp::kDisplaySetModeFlag);  // moves the end only
  // The second change extends the running monitor rather than starting another one beside it.
  EXPECT_EQ(sim_.loop->pending(), 1u);
  sim_.diagnostics->clear();

  // The system puts display 1's profile back.
  sim_.displays->change(1, [](SimDisplay& d) { d.table = d.profile; });
  sim_.loop->advance_and_pump(200ms);
  EXPECT_TRUE(table(1).black());
  EXPECT_THAT(lines(), ElementsAre("Gamma was restored by system, reapplying blackout"));

  // A sample of exactly 0.01 still counts as black.
  sim_.displays->change(2, [](SimDisplay& d) { d.table = GammaTable::flat(kCapacity, 0.01f); });
  // Remembered so that the loop below can show that no further blackout is applied: tables at the
  // 0.01 limit are left alone.
  int sets = sim_.displays->set_calls();
  // The pump above was the first tick. The clock stood at 1000 ms at the second change, so the end
  // is at 6000 ms, and steps of 200 ms from 1000 ms reach it at tick 25. Had the end stayed at
  // 5000 ms, it would be tick 20.
  int ticks = 1;
  // The limit of 100 keeps a monitor that never stops from hanging the test.
  while (sim_.loop->pending() > 0 && ticks < 100) {
    sim_.loop->advance_and_pump(200ms);
    ++ticks;
  }
  EXPECT_EQ(sim_.displays->set_calls(), sets);
  // Ticks from 200 ms after the first change until 5000 ms after the last.
  EXPECT_EQ(ticks, 25);
  EXPECT_EQ(lines().back(), "Blackout monitoring period ended");
}

// One fault during a monitor tick, with the lines it must write and whether the mode survives it.
struct ReblackoutCase {
  const char* what;
  // Applied once display 1's profile is back and before the monitor's tick.
  std::function<void(SimulatedDisplays&)> fault;
  std::vector<std::string> lines;  // the tick's diagnostics
  bool ends;                       // privacy mode ends on the next loop turn
};

// Display 1 is lit again by the system, display 2 stays black; the re-blackout goes wrong in
// one way. Privacy mode ends only when a lit display cannot be blacked out again.
TEST_F(NativePrivacyTest, AFailedReblackoutEndsPrivacyModeOnlyWhenADisplayStaysLit) {
  const std::vector<ReblackoutCase> cases = {
      {"the failing display is still black",
       [](SimulatedDisplays& d) {
         d.change(2, [](SimDisplay& x) { x.set_error = dp::kDisplayFailure; });
       },
       {"Gamma was restored by system, reapplying blackout",
        "ApplyBlackoutToDisplay: Failed to set gamma for display 2 (error 1000)"},
       false},
      {"the failing display stays lit",
       [](SimulatedDisplays& d) {
         d.change(1, [](SimDisplay& x) { x.set_error = dp::kDisplayFailure; });
       },
       {"Gamma was restored by system, reapplying blackout",
        "ApplyBlackoutToDisplay: Failed to set gamma for display 1 (error 1000)",
        "Privacy mode shutdown requested: Failed to reapply blackout"},
       true},
      {"the list for the re-blackout errors",
       // The scan's counting and filling calls are answered, the next ones fail.
       [](SimulatedDisplays& d) { d.set_list_error(dp::kDisplayFailure, 2); },
       {"Gamma was restored by system, reapplying blackout",
        "RunBlackoutMonitor: Failed to get online display list (error: 1000)",
        "Privacy mode shutdown requested: Failed to reapply blackout"},
       true},
      {"the list for the scan errors",
       [](SimulatedDisplays& d) { d.set_list_error(dp::kDisplayFailure); },
       {"RunBlackoutMonitor: Failed to get online display list (error: 1000)"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Some cases end the mode and others do not, so each one starts from a cleared process state.
    zul_common::process_state::reset_all();
    dp::simulated::SimulatedDesktop sim;
    sim.install();
    for (dp::DisplayId id : {1u, 2u}) {
      sim.displays->put(SimulatedDisplays::make(id, "UUID-" + std::to_string(id), kCapacity));
    }
    ASSERT_TRUE(MacSetPrivacyMode(true));
    // Display 1 stays online; the notice is only a way to start the monitor. Its own lines are
    // cleared next, so that the comparison covers the tick alone.
    sim.displays->fire(1, dp::kDisplayRemoveFlag);
    sim.diagnostics->clear();
    sim.displays->change(1, [](SimDisplay& d) { d.table = d.profile; });
    c.fault(*sim.displays);
    sim.loop->advance_and_pump(200ms);  // the tick, and a shutdown it queued
    const std::vector<std::string> got = sim.diagnostics->lines();
    if (c.ends) {
      // Guards the range built on the next line. Only the leading lines are compared, as the
      // shutdown running in the same pump writes more after them.
      ASSERT_GE(got.size(), c.lines.size());
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + c.lines.size()), c.lines);
      EXPECT_THAT(got, Contains("Executing deferred privacy mode shutdown"));
      EXPECT_FALSE(MacIsPrivacyModeActive());
      EXPECT_FALSE(sim.taps->state().exists);
      // Ten seconds is well past the monitor's five, so any tick that survived the shutdown would
      // have run by then.
      sim.loop->advance_and_pump(10s);
      EXPECT_EQ(sim.loop->pending(), 0u);
      continue;
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_TRUE(sim.displays->get(2).table.black());
    EXPECT_TRUE(MacIsPrivacyModeActive());
    EXPECT_TRUE(sim.taps->state().enabled);
    EXPECT_EQ(sim.loop->pending(), 1u);  // the monitor goes on
    // Clears both kinds of fault, whichever the case used. The next tick must then find display 1
    // black or make it so, including after a scan error that left it lit without the monitor
    // knowing.
    sim.displays->set_list_error(dp::kDisplaySuccess);
    sim.displays->change(2, [](SimDisplay& d) { d.set_error = dp::kDisplaySuccess; });
    sim.loop->advance_and_pump(200ms);
    EXPECT_TRUE(sim.displays->get(1).table.black());
    EXPECT_TRUE(MacIsPrivacyModeActive());
    EXPECT_TRUE(MacSetPrivacyMode(false));
  }
}

TEST_F(NativePrivacyTest, TheMonitorStopsWhenPrivacyModeEnds) {
  add_display(1, "UUID-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  sim_.displays->fire(1, dp::kDisplaySetModeFlag);
  ASSERT_TRUE(MacSetPrivacyMode(false));
  sim_.diagnostics->clear();
  // The tick that was already queued still runs, sees that the mode is off, and ends without a
  // message or a new tick.
  sim_.loop->advance_and_pump(200ms);
  EXPECT_EQ(sim_.loop->pending(), 0u);
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(NativePrivacyTest, CallsFromOtherThreadsWaitForTheLoop) {
  add_display(1, "UUID-A");
  std::atomic<int> done{0};
  std::atomic<bool> on{false};
  // A call from another thread is carried out on the loop and waits for it. This thread therefore
  // has to pump until the call is done; joining first would deadlock.
  std::thread caller([&] {
    on = MacSetPrivacyMode(true);
    done = 1;
  });
  std::thread notifier([&] {
    // These notices race with the turn-on and may come before or after the callback exists. In
    // either order the display must end up black.
    for (int i = 0; i < 50; ++i) sim_.displays->fire(1, dp::kDisplaySetModeFlag);
  });
  ASSERT_TRUE(sim_.loop->pump_until([&] { return done.load() == 1; }));
  caller.join();
  notifier.join();
  EXPECT_TRUE(on);
  EXPECT_TRUE(table(1).black());
  std::thread off([&] {
    MacSetPrivacyMode(false);
    done = 2;
  });
  ASSERT_TRUE(sim_.loop->pump_until([&] { return done.load() == 2; }));
  off.join();
  expect_off_state();
}

// Installs no simulation, so its tests run without a desktop on which a tap could be made.
class NativePrivacyHeadlessTest : public test_support::FreshProcessTest {};

TEST_F(NativePrivacyHeadlessTest, TurningOnFailsWithTheTapLine) {
  auto p = dp::headless_platform();
  auto diagnostics = std::make_shared<dp::RecordingDiagnostics>();
  p->diagnostics = diagnostics;
  dp::install(p);
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_THAT(diagnostics->lines(),
              ElementsAre("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not "
                          "enabled."));
  // Turning off after a failed turn-on succeeds, since the mode was never on.
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_FALSE(MacIsPrivacyModeActive());
}

TEST_F(NativePrivacyHeadlessTest, TheLineGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  // No recording diagnostics are installed here, so the message takes the default route to
  // standard error, where it ends with a newline.
  EXPECT_FALSE(MacSetPrivacyMode(true));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.\n");
}

}  // namespace
