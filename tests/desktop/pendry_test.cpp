/*
 * Checks how abstract key, button, pointer and wheel events become native macOS events, using a
 * simulated event system instead of the real one. Most tests pass an event through a fixture
 * helper that supplies a fresh source, then inspect the native event or the error that comes back.
 * Key code lookup and the flag correction for released keys are also tested directly, without the
 * fixture.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/desktop_platform/src/simulated/input.h"
#include "libs/pendry/src/keycodes/macos.h"
#include "libs/pendry/src/macos/simulate.h"

namespace pendry {
namespace {

namespace dp = desktop_platform;
using macos::simulate::convert_native_with_source;
using macos::simulate::workaround_fn;

class PendryTest : public ::testing::Test {
 protected:
  // Makes a new combined-session source on each call. A test that needs source creation to fail
  // has to call the conversion itself with a source made earlier.
  zul_common::Result<dp::Event> convert(const EventType& e) {
    return convert_native_with_source(e, events_.create_source(dp::kSourceStateCombinedSession),
                                      events_);
  }

  // Settings made here, such as new-event flags or the pointer position, hold for all later
  // conversions in the same test.
  dp::simulated::SimulatedEvents events_;
};

TEST(PendryKeycodesTest, CodeFromKey) {
  using keycodes::macos::code_from_key;
  EXPECT_EQ(code_from_key(NamedKey::Escape), 53);
  EXPECT_EQ(code_from_key(NamedKey::F11), 103);
  EXPECT_EQ(code_from_key(NamedKey::UpArrow), 126);
  EXPECT_EQ(code_from_key(NamedKey::Insert), std::nullopt);
  // The lookup ignores the first field of a raw key. The platform check happens in the conversion,
  // which refuses raw keys tagged 3 or 0 in the test below.
  EXPECT_EQ(code_from_key(RawKey{7, 12}), 12);
  EXPECT_EQ(code_from_key(CodeKey{0x41}), 0x41);
  EXPECT_EQ(code_from_key(CodeKey{0xFFFF}), 0xFFFF);
  // A code beyond 16 bits names no key rather than the key of its low bits.
  EXPECT_EQ(code_from_key(CodeKey{0x10041}), std::nullopt);
}

TEST_F(PendryTest, KeyEvents) {
  auto press = convert(KeyPress{RawKey{kRawKeyMacos, 36}});
  ASSERT_TRUE(press.ok());
  EXPECT_EQ(press->type, dp::kEventKeyDown);
  EXPECT_EQ(press->key_code, 36);
  EXPECT_EQ(press->user_data, 0);  // no injected-event marker here

  auto named = convert(KeyRelease{NamedKey::Tab});
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->type, dp::kEventKeyUp);
  EXPECT_EQ(named->key_code, 48);

  // Wrong platform tags, a key without a macOS code and a code beyond 16 bits all end in the same
  // error. Cut to 16 bits, 0x10024 would be 36, a valid key, so it must be refused and not
  // shortened.
  for (const EventType& bad :
       std::vector<EventType>{KeyPress{RawKey{3, 36}}, KeyRelease{RawKey{0, 36}},
                              KeyPress{NamedKey::PrintScreen}, KeyRelease{CodeKey{0x10024}}}) {
    auto r = convert(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Could not simulate event");
  }
}

TEST_F(PendryTest, RawReleaseOfUpArrowClearsKeypadAndSecondaryFunction) {
  // Together these are 0xE40107. Releasing key 126 keeps only the bits in 0x5F0100, which gives
  // 0x440100: 0x800000, 0x200000 and the low three bits are gone. The press afterwards keeps the
  // full value, so the correction applies to releases only.
  events_.set_new_event_flags(0x800000 | 0x400000 | 0x200000 | 0x40000 | 0x100 | 0x7);
  auto r = convert(KeyRelease{RawKey{kRawKeyMacos, 126}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->flags, uint64_t{0x400000 | 0x40000 | 0x100});
  auto press = convert(KeyPress{RawKey{kRawKeyMacos, 126}});
  EXPECT_EQ(press->flags, uint64_t{0xE40107});
}

TEST(PendryWorkaroundTest, Masks) {
  const uint64_t all = 0xFFFFFFFF;
  struct Case {
    uint16_t code;
    uint64_t flags;
  };
  // Each event starts with all 32 low flag bits set, so the result is the mask itself. Codes such
  // as 102, 104 and 128 lie between corrected ones and must stay unchanged. Code 114 also loses
  // 0x400000, while 123 and 126 also lose 0x200000.
  const std::vector<Case> cases = {
      {64, 0x7F0100},  {71, 0x7F0100},  {79, 0x7F0100},  {80, 0x7F0100},  {96, 0x7F0100},
      {101, 0x7F0100}, {102, all},      {103, 0x7F0100}, {104, all},      {105, 0x7F0100},
      {107, 0x7F0100}, {108, all},      {109, 0x7F0100}, {110, all},      {111, 0x7F0100},
      {112, all},      {113, 0x7F0100}, {114, 0x3F0100}, {115, 0x7F0100}, {122, 0x7F0100},
      {123, 0x5F0100}, {126, 0x5F0100}, {127, all},      {128, all},      {129, 0x7F0100},
      {131, 0x7F0100}, {132, all},      {144, 0x7F0100}, {145, 0x7F0100}, {146, all},
      {0, all},        {36, all},       {63, all},       {65, all}};
  for (const auto& c : cases) {
    dp::Event e;
    e.flags = all;
    EXPECT_EQ(workaround_fn(e, c.code).flags, c.flags) << c.code;
  }
}

TEST_F(PendryTest, MouseEvents) {
  // Button events carry no position of their own and take the pointer's, fractions included.
  events_.set_pointer({12.5, 40});
  auto left = convert(ButtonPress{Button::Left});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->type, dp::kEventLeftMouseDown);
  EXPECT_EQ(left->location, (dp::Point{12.5, 40}));
  EXPECT_EQ(left->mouse_button, 0u);
  EXPECT_EQ(left->source_state_id, dp::kSourceStateCombinedSession);
  EXPECT_EQ(convert(ButtonRelease{Button::Left})->type, dp::kEventLeftMouseUp);
  EXPECT_EQ(convert(ButtonPress{Button::Right})->type, dp::kEventRightMouseDown);
  EXPECT_EQ(convert(ButtonRelease{Button::Right})->type, dp::kEventRightMouseUp);
  EXPECT_FALSE(convert(ButtonPress{Button::Middle}).ok());

  auto move = convert(MouseMove{3, 4});
  ASSERT_TRUE(move.ok());
  EXPECT_EQ(move->type, dp::kEventMouseMoved);
  EXPECT_EQ(move->location, (dp::Point{3, 4}));
}

TEST_F(PendryTest, ButtonsNeedThePointerPosition) {
  // Created before sources start to fail, so the error comes from looking up the pointer position
  // and not from the source passed in.
  auto source = events_.create_source(dp::kSourceStateCombinedSession);
  events_.set_no_source(true);
  auto r = convert_native_with_source(ButtonPress{Button::Left}, source, events_);
  EXPECT_FALSE(r.ok());
}

TEST_F(PendryTest, Wheel) {
  auto w = convert(Wheel{-3, 7});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->type, dp::kEventScrollWheel);
  EXPECT_EQ(w->wheel_units, 0);
  EXPECT_EQ(w->wheel_count, 2u);
  // The order is swapped: the second value of the pair goes into the first wheel slot, and the
  // first value into the second.
  EXPECT_EQ(w->wheel[0], 7);
  EXPECT_EQ(w->wheel[1], -3);
  EXPECT_EQ(w->wheel[2], 0);
  EXPECT_TRUE(convert(Wheel{INT32_MIN, INT32_MAX}).ok());
  // The deltas are 64-bit but the native fields hold 32, so one step past either limit is an
  // error. Cut to 32 bits, INT32_MAX + 1 would turn negative and scroll the other way.
  EXPECT_FALSE(convert(Wheel{int64_t{INT32_MAX} + 1, 0}).ok());
  EXPECT_FALSE(convert(Wheel{0, int64_t{INT32_MIN} - 1}).ok());
}

TEST_F(PendryTest, NoEventMadeIsAnError) {
  events_.set_fail_events(true);
  EXPECT_FALSE(convert(KeyPress{RawKey{kRawKeyMacos, 1}}).ok());
  EXPECT_FALSE(convert(MouseMove{1, 1}).ok());
  EXPECT_FALSE(convert(Wheel{1, 1}).ok());
  EXPECT_FALSE(convert_native_with_source(MouseMove{1, 1}, nullptr, events_).ok());
}

}  // namespace
}  // namespace pendry
