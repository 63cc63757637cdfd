/*
 * Drives the release of stuck keys against a simulated desktop whose clock and loop move only when
 * a test moves them. Most tests record presses, advance the clock, call a release function and
 * then pump the loop, since key-ups are posted and logged there and not in the call itself. They
 * then compare the posted events and the captured log lines. The exit tests add a second thread to
 * see the wait end early or run out, and the last one runs without the simulated desktop.
 */
#include "src/server/input_service/input_service.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/desktop_platform/src/simulated/desktop.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"

namespace libkorvel::server::input_service {
namespace {

namespace dp = desktop_platform;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zul_common::log::Level;

class InputServiceTest : public test_support::FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    // Layout characters are looked up here: a is on key 0, q on 12 and é on 50. A character the
    // layout lacks may still get a code elsewhere, as the semicolon case below does.
    auto layout = std::make_shared<dp::simulated::SimLayout>();
    layout->keys = {{0, u"a"}, {12, u"q"}, {50, u"\u00E9"}};
    sim_.layouts->set_source(dp::InputSourceKind::CurrentKeyboard,
                             dp::simulated::source_of(layout, "layout.Test"));
    sim_.install();
  }

  // Codes in the order they were posted since the desktop was made; the list is not cleared
  // between passes.
  std::vector<uint16_t> posted_codes() const {
    std::vector<uint16_t> codes;
    for (const auto& p : sim_.events->posted()) codes.push_back(p.event.key_code);
    return codes;
  }

  std::vector<std::string> debug_lines() const { return logs_.messages(Level::Debug); }

  dp::simulated::SimulatedDesktop sim_;
  test_support::LogCapture logs_;
};

TEST_F(InputServiceTest, KeyMapTable) {
  // With 75 entries and neither 0 nor 76 present, the table is expected to run from 1 to 75.
  EXPECT_EQ(key_map().size(), 75u);
  EXPECT_EQ(key_map().count(0), 0u);
  EXPECT_EQ(key_map().count(76), 0u);
  EXPECT_EQ(key_debug(key_map().at(1)), "Alt");
  EXPECT_EQ(key_debug(key_map().at(45)), "Alt");
  EXPECT_EQ(key_debug(key_map().at(73)), "RightShift");
  EXPECT_EQ(key_debug(key_map().at(74)), "RightControl");
  EXPECT_EQ(key_debug(key_map().at(75)), "RightAlt");
  EXPECT_EQ(key_debug(key_map().at(72)), "NumpadEnter");
  for (const auto& [code, key] : key_map()) {
    std::string name = key_debug(key);
    // Key names that no code may yield.
    for (const char* absent : {"Command", "Super", "Windows", "VolumeUp", "VolumeDown", "Mute"}) {
      EXPECT_NE(name, absent) << code;
    }
  }
}

TEST_F(InputServiceTest, KeyDebugForms) {
  using zul_common::json::Newtype;
  EXPECT_EQ(key_debug(quillo::Key(Newtype<"Raw", uint16_t>{36})), "Raw(36)");
  EXPECT_EQ(key_debug(quillo::Key(Newtype<"Layout", char32_t>{U'a'})), "Layout('a')");
  // U+0000 and the quote must come out escaped, whereas é below is printed as itself.
  EXPECT_EQ(key_debug(quillo::Key(Newtype<"Layout", char32_t>{U'\0'})), "Layout('\\0')");
  EXPECT_EQ(key_debug(quillo::Key(Newtype<"Layout", char32_t>{U'\''})), "Layout('\\'')");
  EXPECT_EQ(key_debug(quillo::Key(Newtype<"Layout", char32_t>{U'\u00E9'})), "Layout('\u00E9')");
}

TEST_F(InputServiceTest, ReleasedAfterSixMinutesNotBefore) {
  PressedKey ret = PressedKey::code(27);
  record_pressed_key(ret, true);
  // One millisecond short of the limit: the age of 359999 is below 360000, so the key stays. The
  // next millisecond makes it equal, which is enough.
  sim_.clock->advance(359999ms);
  fix_key_down_timeout(false);
  EXPECT_EQ(sim_.loop->pending(), 0u);
  EXPECT_TRUE(is_key_down(ret));

  sim_.clock->advance(1ms);
  fix_key_down_timeout(false);
  // The key is forgotten as soon as its key-up is queued, before the loop has posted anything.
  EXPECT_FALSE(is_key_down(ret));
  EXPECT_TRUE(sim_.events->posted().empty());  // only once the loop runs
  EXPECT_EQ(sim_.loop->pump(), 1u);
  auto posted = sim_.events->posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].event.key_code, 36);
  EXPECT_EQ(posted[0].event.type, dp::kEventKeyUp);
  // A code goes through QUILLO, which marks its events with 100 and posts them at the HID tap. The
  // raw-key test below expects 0 and the tap of the virtual input state instead.
  EXPECT_EQ(posted[0].event.user_data, 100);
  EXPECT_EQ(posted[0].event.flags, 0u);
  EXPECT_EQ(posted[0].location, dp::kHidEventTap);
  EXPECT_THAT(debug_lines(), ElementsAre("Fixed Return timeout"));
  for (const auto& r : logs_.records()) {
    if (r.message == "Fixed Return timeout") {
      EXPECT_EQ(r.target, kLogTarget);
    }
  }

  fix_key_down_timeout(false);  // released once per press
  EXPECT_EQ(sim_.loop->pending(), 0u);
}

TEST_F(InputServiceTest, AKeyWithAMomentAheadOfNowIsSkipped) {
  record_pressed_key(PressedKey::code(8), true);
  // Moving the clock back puts the stored moment 1 ms in the future. The timed pass skips such a
  // key; a forced pass does not look at the time at all.
  sim_.clock->advance(-1ms);
  fix_key_down_timeout(false);
  EXPECT_EQ(sim_.loop->pending(), 0u);
  fix_key_down_timeout(true);
  EXPECT_EQ(sim_.loop->pending(), 1u);
}

TEST_F(InputServiceTest, ForceReleasesEveryKey) {
  for (uint64_t code : {1, 29, 4}) record_pressed_key(PressedKey::code(code), true);
  fix_key_down_timeout(true);
  sim_.loop->pump();
  auto codes = posted_codes();
  // The table is unordered, so the key-ups come in no fixed order and are sorted before comparing.
  // Control gives 59, Shift 56 and Alt 58.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<uint16_t>{56, 58, 59}));
}

// One pressed code with the key codes and debug lines its release should give; both lists are
// empty for a code that key_map() does not have.
struct CodeCase {
  uint64_t code;
  std::vector<uint16_t> posted;
  std::vector<std::string> debug;
};

// Walks the edges of both code ranges. UINT64_MAX shows the 32-bit step: less 9999, its low half
// is 0xFFFFD8F0, which is beyond U+10FFFF, so the character becomes U+0000 and the key-up carries
// 0xFFFF.
TEST_F(InputServiceTest, CodesAndWhatTheirKeyUpsPost) {
  const std::vector<CodeCase> cases = {
      {45, {58}, {"Fixed Alt timeout"}},
      {73, {60}, {"Fixed RightShift timeout"}},
      {74, {62}, {"Fixed RightControl timeout"}},
      {75, {61}, {"Fixed RightAlt timeout"}},
      {9999 + 97, {0}, {"Fixed Layout('a') timeout"}},
      {9999 + 0xE9, {50}, {"Fixed Layout('\u00E9') timeout"}},
      {9999 + 0x3B, {41}, {"Fixed Layout(';') timeout"}},  // from the US table
      // No key code: the key-up goes out with 0xFFFF all the same.
      {9999 + 0xD800, {0xFFFF}, {"Fixed Layout('\\0') timeout"}},
      {9999 + 0x10FFFF, {0xFFFF}, {"Fixed Layout('\U0010FFFF') timeout"}},
      {9999 + 0x110000, {0xFFFF}, {"Fixed Layout('\\0') timeout"}},
      // The character is computed in 32 bits: the low bits name 'a'.
      {9999 + 0x100000061, {0}, {"Fixed Layout('a') timeout"}},
      {9999 + 0x10000D800, {0xFFFF}, {"Fixed Layout('\\0') timeout"}},
      {UINT64_MAX, {0xFFFF}, {"Fixed Layout('\\0') timeout"}},
      {62, {0xFFFF}, {"Fixed Scroll timeout"}},
      {61, {0xFFFF}, {"Fixed Separator timeout"}},
      {0, {}, {}},
      {76, {}, {}},
      {9998, {}, {}},
  };
  for (const auto& c : cases) {
    logs_.clear();
    // Posted events pile up over the cases, so only those after this mark belong to the current
    // one. The log is cleared instead.
    size_t before = sim_.events->posted().size();
    record_pressed_key(PressedKey::code(c.code), true);
    fix_key_down_timeout(true);
    sim_.loop->pump();
    auto codes = posted_codes();
    EXPECT_EQ(std::vector<uint16_t>(codes.begin() + before, codes.end()), c.posted) << c.code;
    EXPECT_EQ(debug_lines(), c.debug) << c.code;
  }
}

TEST_F(InputServiceTest, ControlCharacterDebugForm) {
  record_pressed_key(PressedKey::code(9999 + 0x7F), true);
  fix_key_down_timeout(true);
  sim_.loop->pump();
  EXPECT_THAT(debug_lines(), ElementsAre("Fixed Layout('\\u{7f}') timeout"));
  EXPECT_EQ(posted_codes(), (std::vector<uint16_t>{0xFFFF}));
}

// Without an event source the key-up is dropped, yet the debug line still appears, because it is
// written after the attempt whatever its outcome.
TEST_F(InputServiceTest, NoEventSourceOrNoEventPostsNothing) {
  sim_.events->set_no_source(true);
  record_pressed_key(PressedKey::code(27), true);
  fix_key_down_timeout(true);
  sim_.loop->pump();
  EXPECT_TRUE(sim_.events->posted().empty());
  EXPECT_THAT(debug_lines(), ElementsAre("Fixed Return timeout"));
}

// Here the source exists but making the event fails; the outcome is the same as without a source.
TEST_F(InputServiceTest, NoKeyUpEventMadePostsNothing) {
  sim_.events->set_fail_events(true);
  record_pressed_key(PressedKey::code(27), true);
  fix_key_down_timeout(true);
  sim_.loop->pump();
  EXPECT_TRUE(sim_.events->posted().empty());
  EXPECT_THAT(debug_lines(), ElementsAre("Fixed Return timeout"));
}

TEST_F(InputServiceTest, EmptyTableQueuesNothing) {
  fix_key_down_timeout(true);
  fix_key_down_timeout(false);
  EXPECT_EQ(sim_.loop->pending(), 0u);
}

TEST_F(InputServiceTest, ReleaseForgetsAKey) {
  PressedKey k = PressedKey::raw({4, 12});
  record_pressed_key(k, true);
  EXPECT_TRUE(is_key_down(k));
  record_pressed_key(k, false);
  EXPECT_FALSE(is_key_down(k));
  // Releasing a key that is already forgotten must do no harm.
  record_pressed_key(k, false);
  // A raw key of kind 0 and a plain code with the same number must stay apart, in the hash through
  // the marker bit and in equality through the variant's alternative.
  EXPECT_NE(PressedKeyHash()(PressedKey::raw({0, 12})), PressedKeyHash()(PressedKey::code(12)));
  EXPECT_FALSE(PressedKey::raw({0, 12}) == PressedKey::code(12));
}

// A clock that runs a hook the first time it is read after being armed.
class HookClock final : public dp::Clock {
 public:
  std::chrono::nanoseconds now() const override {
    // The hook is taken out before it runs: it records a key press, which reads this clock again
    // and would otherwise call the hook without end.
    if (auto hook = std::exchange(hook_, nullptr)) hook();
    return base_.now();
  }
  void arm(std::function<void()> hook) { hook_ = std::move(hook); }
  dp::FakeClock& base() { return base_; }

 private:
  // Mutable because now() is const but has to disarm the hook.
  mutable std::function<void()> hook_;
  dp::FakeClock base_;
};

// Both keys are pressed at time 0 and the clock goes to 360000 ms. After the copy, the hook moves
// it to 360001 and records a again, so the live entry no longer matches the copied moment 0. That
// mismatch keeps a, while Return, unchanged, is released.
TEST_F(InputServiceTest, AKeyPressedAgainAfterTheCopyIsKept) {
  auto clock = std::make_shared<HookClock>();
  auto platform = sim_.platform();
  platform->clock = clock;
  // Installed again so that the service reads the hooked clock in place of the simulated one.
  dp::install(platform);
  PressedKey a = PressedKey::code(9999 + 97);
  PressedKey ret = PressedKey::code(27);
  record_pressed_key(a, true);
  record_pressed_key(ret, true);
  clock->base().advance(kKeyDownTimeout);
  // Read after the table is copied: the user presses a again just then.
  clock->arm([&] {
    clock->base().advance(1ms);
    record_pressed_key(a, true);
  });
  fix_key_down_timeout(false);
  EXPECT_TRUE(is_key_down(a));
  EXPECT_FALSE(is_key_down(ret));
  sim_.loop->pump();
  EXPECT_EQ(posted_codes(), (std::vector<uint16_t>{36}));
}

// Same sequence as the test above, but a forced pass ignores the changed moment: the new press of
// a is erased and released along with Return.
TEST_F(InputServiceTest, AtExitAKeyPressedAgainAfterTheCopyIsReleasedToo) {
  auto clock = std::make_shared<HookClock>();
  auto platform = sim_.platform();
  platform->clock = clock;
  dp::install(platform);
  PressedKey a = PressedKey::code(9999 + 97);
  PressedKey ret = PressedKey::code(27);
  record_pressed_key(a, true);
  record_pressed_key(ret, true);
  // Read after the table is copied: the user presses a again just then.
  clock->arm([&] {
    clock->base().advance(1ms);
    record_pressed_key(a, true);
  });
  fix_key_down_timeout_at_exit();
  EXPECT_FALSE(is_key_down(a));
  EXPECT_FALSE(is_key_down(ret));
  sim_.loop->pump();
  auto codes = posted_codes();
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<uint16_t>{0, 36}));
}

TEST_F(InputServiceTest, RawKeysGoThroughTheVirtualInputState) {
  PressedKey up = PressedKey::raw({pendry::kRawKeyMacos, 126});
  record_pressed_key(up, true);
  fix_key_down_timeout(true);
  sim_.loop->pump();
  // The raw key was dropped without a post, but its entry is gone all the same, which is why it is
  // recorded again below.
  EXPECT_TRUE(sim_.events->posted().empty());  // no state set

  // 0xA00100 is 0x800000 + 0x200000 + 0x100; the two high flags must be cleared from the key-up
  // and 0x100 kept.
  sim_.events->set_new_event_flags(0xA00100);
  *virtual_input_state().lock() =
      std::make_pair(sim_.events->create_source(dp::kSourceStateHidSystem), dp::kSessionEventTap);
  record_pressed_key(up, true);
  record_pressed_key(PressedKey::raw({3, 1}), true);  // not a macOS code: dropped
  fix_key_down_timeout(true);
  sim_.loop->pump();
  auto posted = sim_.events->posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].location, dp::kSessionEventTap);
  EXPECT_EQ(posted[0].event.key_code, 126);
  EXPECT_EQ(posted[0].event.type, dp::kEventKeyUp);
  EXPECT_EQ(posted[0].event.flags, 0x100u);  // numeric-pad and secondary-function cleared
  EXPECT_EQ(posted[0].event.user_data, 0);   // no marker
  EXPECT_EQ(posted[0].event.source_state_id, dp::kSourceStateHidSystem);
  // The raw path writes no log line, neither for the posted key nor for the dropped one.
  EXPECT_THAT(logs_.messages(), IsEmpty());
}

TEST_F(InputServiceTest, AtExitOnceAndOnlyOnce) {
  record_pressed_key(PressedKey::code(27), true);
  fix_key_down_timeout_at_exit();  // on the loop thread: queues and does not wait
  EXPECT_TRUE(EXITING);
  EXPECT_THAT(logs_.messages(Level::Info), ElementsAre("fix_key_down_timeout_at_exit"));
  EXPECT_EQ(sim_.loop->pump(), 1u);
  EXPECT_EQ(posted_codes(), (std::vector<uint16_t>{36}));

  logs_.clear();
  // A press recorded after the first exit call stays in the table, since the second call returns
  // before it looks there.
  record_pressed_key(PressedKey::code(8), true);
  fix_key_down_timeout_at_exit();
  EXPECT_EQ(sim_.loop->pending(), 0u);
  EXPECT_TRUE(is_key_down(PressedKey::code(8)));
  EXPECT_THAT(logs_.messages(), IsEmpty());
}

TEST_F(InputServiceTest, AtExitWaitsForTheKeyUpsFromAnotherThread) {
  record_pressed_key(PressedKey::code(27), true);
  record_pressed_key(PressedKey::code(8), true);
  std::atomic<bool> returned{false};
  std::atomic<size_t> posted_on_return{0};
  // The call has to come from another thread, because on the loop thread it would not wait. This
  // thread plays the loop by pumping.
  std::thread closer([&] {
    fix_key_down_timeout_at_exit();
    // Counted right after the return: finding both key-ups here shows that the call waited for
    // them. The count is stored before returned is set, and the main thread reads it after the
    // join.
    posted_on_return = sim_.events->posted().size();
    returned = true;
  });
  EXPECT_TRUE(sim_.loop->pump_until([&] { return returned.load(); }));
  closer.join();
  EXPECT_EQ(posted_on_return.load(), 2u);
  EXPECT_EQ(logs_.count("fix_key_down_timeout_at_exit"), 1u);
}

TEST_F(InputServiceTest, AtExitWaitIsBounded) {
  record_pressed_key(PressedKey::code(27), true);
  auto start = std::chrono::steady_clock::now();
  std::thread closer([] { fix_key_down_timeout_at_exit(); });
  closer.join();  // nobody pumps: the wait ends on its own
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 50 ms of slack below the one-second limit; the upper one is wide enough
  // for a slow machine.
  EXPECT_GE(took, kExitReleaseWait - 50ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(logs_.count("fix_key_down_timeout_at_exit"), 1u);
  EXPECT_TRUE(sim_.events->posted().empty());
  // The key-up is still queued after the wait gave up, and so is the item that sets the flag. Both
  // run now, with the waiting call long gone.
  sim_.loop->pump();
  EXPECT_EQ(posted_codes(), (std::vector<uint16_t>{36}));
}

// Installs no simulated desktop, so the release runs against whatever platform a fresh process
// starts with.
class InputServiceHeadlessTest : public test_support::FreshProcessTest {
 protected:
  test_support::LogCapture logs_;
};

TEST_F(InputServiceHeadlessTest, ReleaseRunsAndPostsNothing) {
  record_pressed_key(PressedKey::code(27), true);
  record_pressed_key(PressedKey::code(9999 + 97), true);
  record_pressed_key(PressedKey::raw({pendry::kRawKeyMacos, 36}), true);
  auto start = std::chrono::steady_clock::now();
  fix_key_down_timeout_at_exit();
  // Finishing below the limit shows that the loop ran the queued items by itself and ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kExitReleaseWait);
  EXPECT_FALSE(is_key_down(PressedKey::code(27)));
  EXPECT_EQ(logs_.count("fix_key_down_timeout_at_exit"), 1u);
  // The key-ups ran on the loop thread and found no event source.
  EXPECT_EQ(logs_.count("Fixed Return timeout"), 1u);
  // The raw key has no line of its own to check: with an empty virtual input state, simulate_
  // returns silently.
  EXPECT_EQ(logs_.count("Fixed Layout('a') timeout"), 1u);
}

}  // namespace
}  // namespace libkorvel::server::input_service
