// Privacy mode: the interface every implementation offers, the registry of implementations
// by key, and the process-wide current implementation.
//
// Privacy mode is owned by one connection at a time, named by its 32-bit id; the id 0 means
// no owner and, in a turn-off, whoever owns it. The functions here may be called from any
// thread. Locks are taken in the order PRIVACY_MODE(), PRIVACY_MODE_CREATOR(), then the
// native layer's own lock; implementations run under PRIVACY_MODE()'s lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zul_common/src/result.h"
#include "libs/zul_common/src/sync.h"
#include "src/privacy_mode/privacy_mode_state.h"

namespace libkorvel::privacy_mode {

inline constexpr std::string_view kLogTarget = "libkorvel::privacy_mode";

// The key of the one implementation on this platform.
inline constexpr std::string_view DEFAULT_PRIVACY_MODE_IMPL = "privacy_mode_impl_macos";

inline constexpr std::string_view kOccupied = "Privacy occupied by another one.";
inline constexpr std::string_view kNotTheOwner =
    "Failed to turn off privacy mode that belongs to someone else.";

class PrivacyMode {
 public:
  // Destroying an implementation ends its privacy mode.
  virtual ~PrivacyMode() = default;

  virtual bool impl_flag() = 0;
  virtual zul_common::Result<void> init() = 0;
  // Ends privacy mode whoever owns it.
  virtual void clear() = 0;
  // True when privacy mode is on for `conn_id` afterwards; false when the id cannot own it.
  virtual zul_common::Result<bool> turn_on_privacy(int32_t conn_id) = 0;
  virtual zul_common::Result<void> turn_off_privacy(int32_t conn_id,
                                                    std::optional<PrivacyModeState> state) = 0;
  // The owning connection, 0 when none.
  virtual int32_t pre_conn_id() const = 0;
  // The key the implementation was created with.
  virtual std::string get_impl_key() const = 0;

  // True when `conn_id` owns privacy mode; kOccupied when another connection does; false
  // when nobody does.
  virtual zul_common::Result<bool> check_on_conn_id(int32_t conn_id) const;
  // kNotTheOwner when another connection owns privacy mode and `conn_id` is not 0.
  virtual zul_common::Result<void> check_off_conn_id(int32_t conn_id) const;
};

using Creator = std::function<std::unique_ptr<PrivacyMode>(const std::string& impl_key)>;
using Creators = std::map<std::string, Creator, std::less<>>;
using Slot = std::unique_ptr<PrivacyMode>;

// The implementations by key: "privacy_mode_impl_macos" only, unless a test adds more.
zul_common::Locked<Creators>& PRIVACY_MODE_CREATOR();

// The current implementation. Made at first use for the key in the option
// "privacy-mode-impl-key" when that key is this platform's, else for
// DEFAULT_PRIVACY_MODE_IMPL; empty when no creator has the key.
zul_common::Locked<Slot>& PRIVACY_MODE();

// Nothing when there is no current implementation, else its turn_off_privacy result.
std::optional<zul_common::Result<void>> turn_off_privacy(int32_t conn_id,
                                                         std::optional<PrivacyModeState> state);

// Makes the implementation registered under `impl_key` the current one, unless the current
// one already has that key. The new one is made before the old one is destroyed (which ends
// its privacy mode). An unknown key changes nothing and logs nothing.
void switch_impl(std::string_view impl_key);

}  // namespace libkorvel::privacy_mode
