// The input service's release of stuck keys.
//
// The service remembers which keys it pressed on the local machine and when. A key held
// longer than six minutes, or every remembered key when the process is about to close, is
// released by a key-up posted on the desktop loop, so no key stays down on the local machine.
// Every function here may be called from any thread; the key-ups themselves run on the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "libs/desktop_platform/src/event_posting.h"
#include "libs/pendry/src/pendry.h"
#include "libs/quillo/src/keys.h"
#include "libs/zul_common/src/sync.h"

namespace libkorvel::server::input_service {

inline constexpr std::string_view kLogTarget = "libkorvel::server::input_service";

// How long a key may stay down before it is released.
inline constexpr std::chrono::milliseconds kKeyDownTimeout{360000};
// The longest fix_key_down_timeout_at_exit waits for its key-ups to be posted.
inline constexpr std::chrono::milliseconds kExitReleaseWait{1000};

// A pressed key: a raw platform key, or a code. A code of 9998 or less is a control-key code
// (see key_map()); 9999 or more is a character whose scalar value is the code minus 9999,
// taken in 32 bits.
struct PressedKey {
  std::variant<pendry::RawKey, uint64_t> value;

  static PressedKey raw(pendry::RawKey key) { return PressedKey{key}; }
  static PressedKey code(uint64_t code) { return PressedKey{code}; }
  bool operator==(const PressedKey&) const = default;
};

struct PressedKeyHash {
  size_t operator()(const PressedKey& key) const;
};

inline constexpr uint64_t kCharacterBase = 9999;

// The control-key codes and the keys they stand for.
const std::map<int32_t, quillo::Key>& key_map();

// Set once the process is closing.
extern std::atomic<bool> EXITING;

// Where raw keys are posted: an event source and the tap location to post at. Empty at start.
using VirtualInputState =
    std::optional<std::pair<std::shared_ptr<desktop_platform::EventSource>, uint32_t>>;
zul_common::Locked<VirtualInputState>& virtual_input_state();

// Remembers `key` as pressed now (down), or forgets it (up).
void record_pressed_key(PressedKey key, bool down);

// True when `key` is remembered as pressed.
bool is_key_down(const PressedKey& key);

// Queues a key-up on the desktop loop for each remembered key that has been down for the
// time-out (for every key when `force`) and forgets those keys. Returns at once.
void fix_key_down_timeout(bool force);

// The first call in a process marks it as exiting, releases every remembered key, waits up to
// kExitReleaseWait for the key-ups to be posted (not when called on the loop thread itself)
// and logs "fix_key_down_timeout_at_exit" at info level. Later calls do nothing.
void fix_key_down_timeout_at_exit();

// Converts `event` for the source in virtual_input_state() and posts it there; does nothing
// while that is empty, and drops an event that cannot be converted. Events posted here carry
// no injected-event marker.
void simulate_(const pendry::EventType& event);

// The debug form of a key in log lines: its variant name, Layout('a'), Raw(36).
std::string key_debug(const quillo::Key& key);

}  // namespace libkorvel::server::input_service
