/*
 * Keeps a table of pressed keys with their press times and turns overdue ones into key-up events
 * on the desktop loop. Presses and releases edit the table; a release pass copies it, reads the
 * clock, checks each copied entry against the live table, erases it and posts a work item. That
 * item later takes one of two paths: raw keys go through simulate_ and the source in
 * VIRTUAL_INPUT_STATE, codes through QUILLO. The table, QUILLO and the virtual state have a lock
 * each, and a key is forgotten when its key-up is queued, not when it is posted.
 */
#include "src/server/input_service/input_service.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "libs/desktop_platform/src/platform.h"
#include "libs/pendry/src/macos/simulate.h"
#include "libs/quillo/src/macos/macos_impl.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/text.h"

namespace libkorvel::server::input_service {

namespace dp = desktop_platform;
using quillo::Key;
using zul_common::Lazy;
using zul_common::Locked;
using zul_common::json::Newtype;
using zul_common::json::Unit;

std::atomic<bool> EXITING{false};

namespace {

using KeysDown = std::unordered_map<PressedKey, std::chrono::nanoseconds, PressedKeyHash>;

Lazy<Locked<KeysDown>> KEYS_DOWN([] { return std::make_unique<Locked<KeysDown>>(); });
Lazy<Locked<quillo::Quillo>> QUILLO([] {
  return std::make_unique<Locked<quillo::Quillo>>(quillo::Quillo::create());
});
Lazy<Locked<VirtualInputState>> VIRTUAL_INPUT_STATE([] {
  return std::make_unique<Locked<VirtualInputState>>();
});

// EXITING is reset with the tables: left set, it would make the next test's
// fix_key_down_timeout_at_exit return at once.
const bool g_registered =
    zul_common::process_state::register_reset("KEYS_DOWN/QUILLO/VIRTUAL_INPUT_STATE", [] {
      KEYS_DOWN.reset_for_test();
      QUILLO.reset_for_test();
      VIRTUAL_INPUT_STATE.reset_for_test();
      EXITING.store(false);
    });

template <zul_common::json::VariantName Name>
std::pair<int32_t, Key> row(int32_t code) {
  return {code, Key(Unit<Name>{})};
}

std::chrono::nanoseconds now() {
  return dp::current()->clock->now();
}

// The character a code above the control-key range stands for, its scalar value taken in 32
// bits as the peers that press the key compute it; U+0000 when that names no character (a
// surrogate, or beyond U+10FFFF).
char32_t character_of(uint64_t code) {
  // The caller has checked that code is at least kCharacterBase, so the subtraction cannot wrap.
  // The cast keeps the low 32 bits: 9999 + 0x100000061 gives 0x61, the letter a.
  const auto scalar = static_cast<uint32_t>(code - kCharacterBase);
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return U'\0';
  return static_cast<char32_t>(scalar);
}

std::string char_debug(char32_t ch) {
  switch (ch) {
    case U'\0':
      return "'\\0'";
    case U'\t':
      return "'\\t'";
    case U'\n':
      return "'\\n'";
    case U'\r':
      return "'\\r'";
    case U'\'':
      return "'\\''";
    case U'\\':
      return "'\\\\'";
    default:
      break;
  }
  if (ch < 0x20 || ch == 0x7F) return fmt::format("'\\u{{{:x}}}'", static_cast<uint32_t>(ch));
  char utf8[4];
  size_t n = zul_common::text::encode_utf8(ch, utf8);
  return "'" + std::string(utf8, n) + "'";
}

void release_code(uint64_t code) {
  std::optional<Key> key;
  if (code < kCharacterBase) {
    // The code is below 9999 here, so the cast to int32_t loses nothing. A code without a row,
    // such as 0 or 76, ends the release with no event and no log line.
    auto it = key_map().find(static_cast<int32_t>(code));
    if (it == key_map().end()) return;
    key = it->second;
  } else {
    key = Key(Newtype<"Layout", char32_t>{character_of(code)});
  }
  {
    // The lock spans the key lookup, the making of the event and its posting, and is given up
    // before the log line. That line is written even when no event could be made.
    auto q = QUILLO->lock();
    // A key without a code is released as 0xFFFF all the same.
    uint16_t key_code = q->key_to_keycode(*key);
    if (const dp::EventSource* source = q->event_source()) {
      if (auto event = q->events().create_keyboard_event(*source, key_code, false)) {
        q->post(*event, key_code);
      }
    }
  }
  LOG_DEBUG("Fixed {} timeout", key_debug(*key));
}

// The key-up work item: runs on the desktop loop and owns its key.
void release_key(const PressedKey& key) {
  if (const auto* raw = std::get_if<pendry::RawKey>(&key.value)) {
    simulate_(pendry::KeyRelease{*raw});
  } else {
    release_code(std::get<uint64_t>(key.value));
  }
}

// Queues the key-ups of the due keys; returns how many were queued.
size_t release_due(bool force, dp::DesktopLoop& loop) {
  // Working on a copy leaves the table unlocked while the clock is read and items are posted, so
  // presses can go on meanwhile.
  KeysDown copy;
  {
    auto keys = KEYS_DOWN->lock();
    if (keys->empty()) return 0;
    copy = *keys;
  }
  std::chrono::nanoseconds at = now();
  size_t queued = 0;
  for (const auto& [key, moment] : copy) {
    if (!force) {
      // A moment ahead of the clock would give a negative age, so the key waits for a later pass.
      if (at < moment) continue;
      // The cast drops fractions of a millisecond: a key down for 359999.9 ms counts as 359999 and
      // stays, one at 360000 is due.
      if (std::chrono::duration_cast<std::chrono::milliseconds>(at - moment) < kKeyDownTimeout) {
        continue;
      }
    }
    {
      auto keys = KEYS_DOWN->lock();
      auto it = keys->find(key);
      // A key pressed again since the copy is no longer due, unless every key must go.
      if (!force && (it == keys->end() || it->second != moment)) continue;
      if (it != keys->end()) keys->erase(it);
    }
    // The item owns its key because the copy is gone by the time the loop runs it. The entry was
    // erased before this, so a later pass does not queue the same press again.
    loop.post([key = key] { release_key(key); });
    ++queued;
  }
  return queued;
}

// Waits until the loop has run what was queued before this call, or `limit` has passed.
void wait_for_loop(dp::DesktopLoop& loop, std::chrono::milliseconds limit) {
  struct Flag {
    std::mutex lock;
    std::condition_variable set;
    bool done = false;
  };
  // Shared with the queued item: when the limit passes first, this function returns while the item
  // is still waiting to run and set the flag.
  auto flag = std::make_shared<Flag>();
  loop.post([flag] {
    std::lock_guard guard(flag->lock);
    flag->done = true;
    flag->set.notify_all();
  });
  std::unique_lock guard(flag->lock);
  // The predicate covers a flag set before the wait began as well as spurious wake-ups.
  flag->set.wait_for(guard, limit, [&] { return flag->done; });
}

}  // namespace

size_t PressedKeyHash::operator()(const PressedKey& key) const {
  if (const auto* raw = std::get_if<pendry::RawKey>(&key.value)) {
    // Bit 40 marks a raw key, the kind starts at bit 16 and the code sits below it: kind 4, code
    // 12 gives 2^40 + 262156. A collision costs only time, since equality decides.
    return std::hash<uint64_t>()((uint64_t{1} << 40) | (uint64_t{raw->kind} << 16) | raw->code);
  }
  return std::hash<uint64_t>()(std::get<uint64_t>(key.value)) * 31 + 7;
}

const std::map<int32_t, Key>& key_map() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // being destroyed. Codes 1 and 45 both mean Alt, and the last three rows run 75, 74, 73.
  static const auto* map = new std::map<int32_t, Key>{
      row<"Alt">(1),        row<"Backspace">(2),     row<"CapsLock">(3),   row<"Control">(4),
      row<"Delete">(5),     row<"DownArrow">(6),     row<"End">(7),        row<"Escape">(8),
      row<"F1">(9),         row<"F10">(10),          row<"F11">(11),       row<"F12">(12),
      row<"F2">(13),        row<"F3">(14),           row<"F4">(15),        row<"F5">(16),
      row<"F6">(17),        row<"F7">(18),           row<"F8">(19),        row<"F9">(20),
      row<"Home">(21),      row<"LeftArrow">(22),    row<"Meta">(23),      row<"Option">(24),
      row<"PageDown">(25),  row<"PageUp">(26),       row<"Return">(27),    row<"RightArrow">(28),
      row<"Shift">(29),     row<"Space">(30),        row<"Tab">(31),       row<"UpArrow">(32),
      row<"Numpad0">(33),   row<"Numpad1">(34),      row<"Numpad2">(35),   row<"Numpad3">(36),
      row<"Numpad4">(37),   row<"Numpad5">(38),      row<"Numpad6">(39),   row<"Numpad7">(40),
      row<"Numpad8">(41),   row<"Numpad9">(42),      row<"Cancel">(43),    row<"Clear">(44),
      row<"Alt">(45),       row<"Pause">(46),        row<"Kana">(47),      row<"Hangul">(48),
      row<"Junja">(49),     row<"Final">(50),        row<"Hanja">(51),     row<"Kanji">(52),
      row<"Convert">(53),   row<"Select">(54),       row<"Print">(55),     row<"Execute">(56),
      row<"Snapshot">(57),  row<"Insert">(58),       row<"Help">(59),      row<"Sleep">(60),
      row<"Separator">(61), row<"Scroll">(62),       row<"NumLock">(63),   row<"RWin">(64),
      row<"Apps">(65),      row<"Multiply">(66),     row<"Add">(67),       row<"Subtract">(68),
      row<"Decimal">(69),   row<"Divide">(70),       row<"Equals">(71),    row<"NumpadEnter">(72),
      row<"RightAlt">(75),  row<"RightControl">(74), row<"RightShift">(73)};
  return *map;
}

zul_common::Locked<VirtualInputState>& virtual_input_state() {
  return *VIRTUAL_INPUT_STATE;
}

// A repeated press overwrites the stored moment and so starts the six minutes anew. Forgetting a
// key that is not in the table changes nothing.
void record_pressed_key(PressedKey key, bool down) {
  auto keys = KEYS_DOWN->lock();
  if (down) {
    (*keys)[std::move(key)] = now();
  } else {
    keys->erase(key);
  }
}

bool is_key_down(const PressedKey& key) {
  auto keys = KEYS_DOWN->lock();
  return keys->count(key) != 0;
}

void fix_key_down_timeout(bool force) {
  auto platform = dp::current();
  release_due(force, *platform->loop);
}

void fix_key_down_timeout_at_exit() {
  // The exchange picks the one caller that goes on when several arrive together; the load merely
  // spares later callers the write. Those return at once, even while the first is still waiting.
  if (EXITING.load() || EXITING.exchange(true)) return;
  auto platform = dp::current();
  // Waiting on the loop thread would block the very thread that has to run the key-ups, so the
  // wait is skipped there, as it is when nothing was queued.
  dp::DesktopLoop& loop = *platform->loop;
  // The process is about to end: give the loop the time to post the key-ups.
  if (release_due(true, loop) > 0 && !loop.on_loop_thread()) wait_for_loop(loop, kExitReleaseWait);
  LOG_INFO("fix_key_down_timeout_at_exit");
}

void simulate_(const pendry::EventType& event) {
  auto state = VIRTUAL_INPUT_STATE->lock();
  if (!state->has_value()) return;
  // These are references into the locked state, so the lock must be held until the event is
  // posted.
  auto& [source, location] = **state;
  auto platform = dp::current();
  auto converted =
      pendry::macos::simulate::convert_native_with_source(event, source, *platform->events);
  if (converted.ok()) platform->events->post(location, *converted);
}

std::string key_debug(const Key& key) {
  // Raw and Layout carry a value and are handled first; the visit below would give just their
  // variant name.
  if (const auto* raw = std::get_if<Newtype<"Raw", uint16_t>>(&key)) {
    return fmt::format("Raw({})", raw->value);
  }
  if (const auto* layout = std::get_if<Newtype<"Layout", char32_t>>(&key)) {
    return "Layout(" + char_debug(layout->value) + ")";
  }
  return std::visit([](const auto& alt) { return std::string(alt.variant_name); }, key);
}

}  // namespace libkorvel::server::input_service
