/*
 * Tests who may turn privacy mode on and off, and that the screen state follows. An implementation
 * remembers the connection id that owns the mode, 0 meaning nobody, and passes accepted requests
 * to the real native layer, which here works on a simulated desktop. The later tests go through
 * the process-wide slot and its map of creators, where switch_impl replaces the current
 * implementation. Native work runs on the platform's loop, so requests made from other threads
 * need that loop to be served.
 */
#include "src/privacy_mode/privacy_mode.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/desktop_platform/src/simulated/desktop.h"
#include "libs/zul_common/src/config/config.h"
#include "src/privacy_mode/macos.h"
#include "src/privacy_mode/privacy_mode_impl.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"

namespace libkorvel::privacy_mode {
namespace {

namespace dp = desktop_platform;
using dp::simulated::SimDisplay;
using dp::simulated::SimulatedDisplays;
using macos::NativePrivacy;
using macos::PrivacyModeImpl;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The real native layer, with its turn-on and turn-off calls counted and named in `events`.
struct CountedNative {
  std::mutex lock;
  int on_calls = 0;
  int off_calls = 0;
  std::vector<std::string> events;

  NativePrivacy wrap(std::string name) {
    return NativePrivacy{[this, name](bool on) {
                           {
                             // The call is recorded before it is made, and the lock is released
                             // again before the native layer runs, so a refused turn-on counts as
                             // well.
                             std::lock_guard guard(lock);
                             (on ? on_calls : off_calls) += 1;
                             events.push_back(name + (on ? " on" : " off"));
                           }
                           return MacSetPrivacyMode(on);
                         },
                         [] { return MacIsPrivacyModeActive(); }};
  }
  int calls() {
    std::lock_guard guard(lock);
    return on_calls + off_calls;
  }
};

class PrivacyModeTest : public test_support::FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    sim_.install();
    sim_.displays->put(SimulatedDisplays::make(1, "UUID-A", 8));
  }

  bool blacked_out() const { return sim_.displays->get(1).table.black(); }

  // A display whose arrival ends privacy mode on the next loop turn.
  void end_natively() {
    sim_.displays->put(SimulatedDisplays::make(9, "UUID-Z", 0));
    sim_.displays->fire(9, dp::kDisplayAddFlag);
    sim_.loop->pump();
    // Display 9 leaves again, so that a later turn-on finds display 1 alone online.
    sim_.displays->set_online(9, false);
  }

  dp::simulated::SimulatedDesktop sim_;
  CountedNative native_;
};

TEST_F(PrivacyModeTest, CheckOperationsOverTheOwner) {
  PrivacyModeImpl impl(std::string(DEFAULT_PRIVACY_MODE_IMPL), native_.wrap("impl"));
  EXPECT_FALSE(impl.impl_flag());
  EXPECT_TRUE(impl.init().ok());
  EXPECT_EQ(impl.get_impl_key(), "privacy_mode_impl_macos");
  EXPECT_EQ(impl.pre_conn_id(), 0);
  // For a free mode the answer is false, meaning not yet owned by 5. Id 0 gets true because it
  // equals the stored owner 0, which does not mean that 0 may take the mode: turn_on_privacy(0)
  // answers false in the table below.
  EXPECT_FALSE(*impl.check_on_conn_id(5));
  EXPECT_TRUE(*impl.check_on_conn_id(0));
  EXPECT_TRUE(impl.check_off_conn_id(5).ok());

  ASSERT_TRUE(*impl.turn_on_privacy(5));
  EXPECT_TRUE(*impl.check_on_conn_id(5));
  EXPECT_EQ(impl.check_on_conn_id(6).error().message(), "Privacy occupied by another one.");
  EXPECT_EQ(impl.check_off_conn_id(6).error().message(),
            "Failed to turn off privacy mode that belongs to someone else.");
  // Turning off is open to the owner and to id 0, and to anybody while there is no owner; only a
  // different non-zero id is refused.
  EXPECT_TRUE(impl.check_off_conn_id(5).ok());
  EXPECT_TRUE(impl.check_off_conn_id(0).ok());
}

// One row per request: what it answers, who owns privacy mode after it, how many native calls
// it made and whether the displays are black after it.
struct Step {
  const char* what;
  // Runs just before the request. A fault it sets stays in force until a later row heals it.
  std::function<void(dp::simulated::SimulatedDesktop&)> before;
  bool on;
  int32_t id;
  std::variant<bool, std::string> answer;  // true/false, "" for a success without value, or error
  int32_t owner;
  int native_calls;
  bool black;
};

// The rows go through one implementation in order, so each starts from the owner and the faults
// that the row before left behind. A request refused because of the owner makes no native call,
// whereas one that reaches the native layer and fails there counts as one call and leaves owner 0.
TEST_F(PrivacyModeTest, OwnerAndConnectionIdTable) {
  auto none = [](dp::simulated::SimulatedDesktop&) {};
  // A failed reload makes the turn-off report an error, yet the owner is still cleared and display
  // 1 is no longer black. The same id can then ask again: with owner 0 the request goes to the
  // native layer once more, and succeeds after heal.
  auto fail_reload = [](dp::simulated::SimulatedDesktop& s) {
    s.displays->change(1, [](SimDisplay& d) { d.set_error = dp::kDisplayFailure; });
  };
  auto heal = [](dp::simulated::SimulatedDesktop& s) {
    s.displays->change(1, [](SimDisplay& d) { d.set_error = dp::kDisplaySuccess; });
  };
  auto list_fails = [](dp::simulated::SimulatedDesktop& s) {
    s.displays->set_list_error(dp::kDisplayFailure);
  };
  auto list_heals = [](dp::simulated::SimulatedDesktop& s) {
    s.displays->set_list_error(dp::kDisplaySuccess);
  };
  auto no_tap = [](dp::simulated::SimulatedDesktop& s) { s.taps->set_fail_create(true); };
  auto tap = [](dp::simulated::SimulatedDesktop& s) { s.taps->set_fail_create(false); };
  const std::string ok;
  const std::vector<Step> steps = {
      {"id 0 cannot take it", none, true, 0, false, 0, 0, false},
      {"off by 0 without owner still asks the native layer", none, false, 0, ok, 0, 1, false},
      {"on for 5", none, true, 5, true, 5, 1, true},
      {"owner again: no native call", none, true, 5, true, 5, 0, true},
      {"id 0 against an owner", none, true, 0, "Privacy occupied by another one.", 5, 0, true},
      {"another connection", none, true, 6, "Privacy occupied by another one.", 5, 0, true},
      {"off by a stranger", none, false, 6,
       "Failed to turn off privacy mode that belongs to someone else.", 5, 0, true},
      {"off by the owner, a reload fails", fail_reload, false, 5, "Failed to turn off privacy mode",
       0, 1, false},
      {"the same off again succeeds", heal, false, 5, ok, 0, 1, false},
      {"on for 7", none, true, 7, true, 7, 1, true},
      {"off by 0 ends it whoever owns it", none, false, 0, ok, 0, 1, false},
      {"the display list errors: no turn-on", list_fails, true, 9, "Failed to turn on privacy mode",
       0, 1, false},
      {"on for 9", list_heals, true, 9, true, 9, 1, true},
      {"the display list errors: a failed turn-off", list_fails, false, 9,
       "Failed to turn off privacy mode", 0, 1, false},
      {"on for 9 again", list_heals, true, 9, true, 9, 1, true},
      {"off by 9", none, false, 9, ok, 0, 1, false},
      {"the native layer refuses", no_tap, true, 8, "Failed to turn on privacy mode", 0, 1, false},
      {"after the refusal", tap, true, 8, true, 8, 1, true},
      {"off by the owner", none, false, 8, ok, 0, 1, false},
  };
  PrivacyModeImpl impl(std::string(DEFAULT_PRIVACY_MODE_IMPL), native_.wrap("impl"));
  for (const auto& s : steps) {
    s.before(sim_);
    int calls = native_.calls();
    if (s.on) {
      auto r = impl.turn_on_privacy(s.id);
      if (const auto* b = std::get_if<bool>(&s.answer)) {
        ASSERT_TRUE(r.ok()) << s.what << ": " << r.error().message();
        EXPECT_EQ(*r, *b) << s.what;
      } else {
        ASSERT_FALSE(r.ok()) << s.what;
        EXPECT_EQ(r.error().message(), std::get<std::string>(s.answer)) << s.what;
      }
    } else {
      auto r = impl.turn_off_privacy(s.id, PrivacyModeState::OffByPeer);
      const std::string& expected = std::get<std::string>(s.answer);
      EXPECT_EQ(r.ok(), expected.empty()) << s.what;
      if (!r.ok()) {
        EXPECT_EQ(r.error().message(), expected) << s.what;
      }
    }
    EXPECT_EQ(impl.pre_conn_id(), s.owner) << s.what;
    EXPECT_EQ(native_.calls() - calls, s.native_calls) << s.what;
    EXPECT_EQ(blacked_out(), s.black) << s.what;
  }
  EXPECT_FALSE(MacIsPrivacyModeActive());
}

// A repeated request by the owner normally skips the native layer, as the table shows. Here the
// mode has ended without the implementation hearing of it, so the same request has to turn it on
// again; trusting the stored owner would leave the screen visible.
TEST_F(PrivacyModeTest, AnOwnerWhoseModeEndedUnderneathGetsItBack) {
  PrivacyModeImpl impl(std::string(DEFAULT_PRIVACY_MODE_IMPL), native_.wrap("impl"));
  ASSERT_TRUE(*impl.turn_on_privacy(4));
  end_natively();
  ASSERT_FALSE(MacIsPrivacyModeActive());
  EXPECT_FALSE(blacked_out());
  EXPECT_EQ(impl.pre_conn_id(), 4);  // not told

  ASSERT_TRUE(*impl.turn_on_privacy(4));
  EXPECT_TRUE(MacIsPrivacyModeActive());
  EXPECT_TRUE(blacked_out());
  EXPECT_TRUE(impl.turn_off_privacy(4, std::nullopt).ok());
  EXPECT_EQ(impl.pre_conn_id(), 0);

  // When turning on again fails, nobody owns the mode that is not on.
  ASSERT_TRUE(*impl.turn_on_privacy(4));
  end_natively();
  sim_.taps->set_fail_create(true);
  auto again = impl.turn_on_privacy(4);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Failed to turn on privacy mode");
  // Were the owner still 4 after the failure, other connections would be turned away from a mode
  // that is off.
  EXPECT_EQ(impl.pre_conn_id(), 0);
}

TEST_F(PrivacyModeTest, ClearAndDestructionEndPrivacyMode) {
  {
    PrivacyModeImpl impl(std::string(DEFAULT_PRIVACY_MODE_IMPL), native_.wrap("impl"));
    ASSERT_TRUE(*impl.turn_on_privacy(2));
    impl.clear();
    EXPECT_EQ(impl.pre_conn_id(), 0);
    EXPECT_FALSE(blacked_out());
    ASSERT_TRUE(*impl.turn_on_privacy(3));
  }
  EXPECT_FALSE(MacIsPrivacyModeActive());
  EXPECT_FALSE(blacked_out());
  EXPECT_THAT(native_.events, ElementsAre("impl on", "impl off", "impl on", "impl off"));
}

TEST_F(PrivacyModeTest, TheCurrentImplementationFollowsTheOptionAtFirstUse) {
  for (const char* value : {"", "privacy_mode_impl_macos", "privacy_mode_impl_other"}) {
    // The reset drops the installed desktop along with the slot, so each round installs again and
    // sets the option before it first touches the slot; an option set later would come after the
    // implementation was chosen.
    zul_common::process_state::reset_all();
    sim_.install();
    zul_common::config::Config::set_option("privacy-mode-impl-key", value);
    auto slot = PRIVACY_MODE().lock();
    ASSERT_TRUE(*slot) << value;
    EXPECT_EQ((*slot)->get_impl_key(), "privacy_mode_impl_macos") << value;
    EXPECT_EQ((*slot)->pre_conn_id(), 0);
  }
}

TEST_F(PrivacyModeTest, TurnOffThroughTheRegistry) {
  {
    // The block ends the guard before turn_off_privacy below, which works on the same slot and
    // could otherwise wait for this thread's own lock.
    auto slot = PRIVACY_MODE().lock();
    ASSERT_TRUE(*(*slot)->turn_on_privacy(11));
  }
  auto r = turn_off_privacy(12, PrivacyModeState::OffUnknown);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error().message(), "Failed to turn off privacy mode that belongs to someone else.");
  r = turn_off_privacy(0, PrivacyModeState::OffByPeer);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok());
  EXPECT_FALSE(blacked_out());
}

TEST_F(PrivacyModeTest, NoCreatorLeavesTheSlotEmpty) {
  // The map is emptied before the slot is first used, so neither that first use nor switch_impl
  // has anything to build from.
  PRIVACY_MODE_CREATOR().lock()->clear();
  EXPECT_EQ(turn_off_privacy(0, PrivacyModeState::OffByPeer), std::nullopt);
  switch_impl("privacy_mode_impl_macos");
  EXPECT_FALSE(*PRIVACY_MODE().lock());
}

TEST_F(PrivacyModeTest, SwitchToTheCurrentOrAnUnknownKeyChangesNothing) {
  test_support::LogCapture logs;
  PrivacyMode* before = nullptr;
  {
    auto slot = PRIVACY_MODE().lock();
    before = slot->get();
    ASSERT_TRUE(*(*slot)->turn_on_privacy(3));
  }
  switch_impl("privacy_mode_impl_macos");
  switch_impl("privacy_mode_impl_other");
  switch_impl("");
  auto slot = PRIVACY_MODE().lock();
  EXPECT_EQ(slot->get(), before);
  EXPECT_EQ((*slot)->pre_conn_id(), 3);
  EXPECT_TRUE(blacked_out());
  EXPECT_THAT(logs.messages(), IsEmpty());
}

TEST_F(PrivacyModeTest, SwitchMakesTheNewOneBeforeDroppingTheOld) {
  {
    auto creators = PRIVACY_MODE_CREATOR().lock();
    for (std::string key : {"impl_a", "impl_b"}) {
      (*creators)[key] = [this](const std::string& k) {
        {
          std::lock_guard guard(native_.lock);
          native_.events.push_back("make " + k);
        }
        return std::make_unique<PrivacyModeImpl>(k, native_.wrap(k));
      };
    }
  }
  switch_impl("impl_a");
  {
    auto slot = PRIVACY_MODE().lock();
    ASSERT_EQ((*slot)->get_impl_key(), "impl_a");
    ASSERT_TRUE(*(*slot)->turn_on_privacy(3));
  }
  switch_impl("impl_b");
  // The new one exists before the old one is dropped, and dropping the old one is what turns the
  // mode off. Owner 3 is not handed over, so impl_b starts with owner 0.
  EXPECT_THAT(native_.events, ElementsAre("make impl_a", "impl_a on", "make impl_b", "impl_a off"));
  EXPECT_EQ(native_.off_calls, 1);
  EXPECT_FALSE(blacked_out());
  auto slot = PRIVACY_MODE().lock();
  EXPECT_EQ((*slot)->get_impl_key(), "impl_b");
  EXPECT_EQ((*slot)->pre_conn_id(), 0);
}

TEST_F(PrivacyModeTest, RequestsFromOtherThreadsWaitForTheLoop) {
  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  for (int32_t id = 1; id <= 4; ++id) {
    callers.emplace_back([&, id] {
      {
        // The slot stays locked while turn_on_privacy waits for the loop. The test thread must
        // therefore keep pumping and leave the slot alone until the callers have finished.
        auto slot = PRIVACY_MODE().lock();
        (void)(*slot)->turn_on_privacy(id);
      }
      (void)turn_off_privacy(id, PrivacyModeState::OffSucceeded);
      switch_impl("privacy_mode_impl_macos");
      ++finished;
    });
  }
  EXPECT_TRUE(sim_.loop->pump_until([&] { return finished.load() == 4; }));
  for (auto& t : callers) t.join();
  // Some of the four may be refused because another id owns the mode, and those results are
  // ignored. An id that did get it turns it off itself, so no owner can remain whatever the
  // interleaving.
  EXPECT_EQ((*PRIVACY_MODE().lock())->pre_conn_id(), 0);
  EXPECT_FALSE(MacIsPrivacyModeActive());
}

// Runs on the headless platform, where turning on cannot succeed and the test pumps no loop. The
// callers are joined straight away, so a request that needed a pump would hang the test.
class PrivacyModeHeadlessTest : public test_support::FreshProcessTest {};

TEST_F(PrivacyModeHeadlessTest, TurningOnFailsAndNothingHangs) {
  auto p = dp::headless_platform();
  auto diagnostics = std::make_shared<dp::RecordingDiagnostics>();
  p->diagnostics = diagnostics;
  dp::install(p);
  std::vector<std::thread> callers;
  std::atomic<int> refused{0};
  for (int32_t id = 1; id <= 3; ++id) {
    callers.emplace_back([&, id] {
      auto slot = PRIVACY_MODE().lock();
      auto r = (*slot)->turn_on_privacy(id);
      if (!r.ok() && r.error().message() == "Failed to turn on privacy mode") ++refused;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(refused.load(), 3);
  // One message per refused request: a failure leaves no owner, so each of the three ids gets as
  // far as the native layer instead of being told that the mode is occupied.
  EXPECT_EQ(diagnostics->count(
                "MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."),
            3u);
  auto off = turn_off_privacy(0, PrivacyModeState::OffByPeer);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->ok());
  switch_impl("privacy_mode_impl_macos");
}

}  // namespace
}  // namespace libkorvel::privacy_mode
