/*
 * Holds the registry of creators and the one current implementation, each built on first use
 * behind its own lock. The current one is created through the registry, and turn-offs and switches
 * then act on it while its lock is held.
 */
#include "src/privacy_mode/privacy_mode.h"

#include <utility>

#include "libs/zul_common/src/process_state.h"
#include "src/privacy_mode/privacy_mode_impl.h"
#include "src/ui_interface/ui_interface.h"

namespace libkorvel::privacy_mode {

using zul_common::Error;
using zul_common::Lazy;
using zul_common::Locked;
using zul_common::Result;

namespace {

Creators builtin_creators() {
  Creators creators;
  creators.emplace(std::string(DEFAULT_PRIVACY_MODE_IMPL), [](const std::string& key) {
    return std::make_unique<macos::PrivacyModeImpl>(key);
  });
  return creators;
}

Lazy<Locked<Creators>> CREATORS([] {
  return std::make_unique<Locked<Creators>>(builtin_creators());
});

// Whatever the option holds, the key ends up as DEFAULT_PRIVACY_MODE_IMPL. The slot stays null if
// the registry has no creator for it.
Lazy<Locked<Slot>> CURRENT([] {
  std::string key = ui_interface::get_option("privacy-mode-impl-key");
  if (key != DEFAULT_PRIVACY_MODE_IMPL) key = std::string(DEFAULT_PRIVACY_MODE_IMPL);
  Slot slot;
  {
    auto creators = PRIVACY_MODE_CREATOR().lock();
    if (auto it = creators->find(key); it != creators->end()) slot = it->second(key);
  }
  return std::make_unique<Locked<Slot>>(std::move(slot));
});

const bool g_registered =
    zul_common::process_state::register_reset("PRIVACY_MODE/PRIVACY_MODE_CREATOR", [] {
      CURRENT.reset_for_test();
      CREATORS.reset_for_test();
    });

}  // namespace

// With owner 7, id 7 gets true and id 8 gets kOccupied; with owner 0, id 8 gets false.
Result<bool> PrivacyMode::check_on_conn_id(int32_t conn_id) const {
  int32_t owner = pre_conn_id();
  if (conn_id == owner) return true;
  if (owner != 0) return Error::msg(std::string(kOccupied));
  return false;
}

// Refuses only when both ids are non-zero and differ: with owner 7, id 8 fails while 7 and 0 pass.
Result<void> PrivacyMode::check_off_conn_id(int32_t conn_id) const {
  int32_t owner = pre_conn_id();
  if (conn_id != owner && conn_id != 0 && owner != 0) {
    return Error::msg(std::string(kNotTheOwner));
  }
  return zul_common::Ok();
}

Locked<Creators>& PRIVACY_MODE_CREATOR() {
  return *CREATORS;
}

Locked<Slot>& PRIVACY_MODE() {
  return *CURRENT;
}

std::optional<Result<void>> turn_off_privacy(int32_t conn_id,
                                             std::optional<PrivacyModeState> state) {
  auto slot = PRIVACY_MODE().lock();
  if (!*slot) return std::nullopt;
  return (*slot)->turn_off_privacy(conn_id, state);
}

void switch_impl(std::string_view impl_key) {
  auto slot = PRIVACY_MODE().lock();
  if (*slot && (*slot)->get_impl_key() == impl_key) return;
  auto creators = PRIVACY_MODE_CREATOR().lock();
  auto it = creators->find(impl_key);
  if (it == creators->end()) return;
  // A creator that throws here leaves the current implementation in place, since the slot has not
  // been touched yet.
  Slot fresh = it->second(std::string(impl_key));
  slot->reset();  // ends the old one's privacy mode, under both locks
  *slot = std::move(fresh);
}

}  // namespace libkorvel::privacy_mode
