#include "src/privacy_mode/privacy_mode_impl.h"

#include <utility>

#include "src/privacy_mode/macos.h"

namespace libkorvel::privacy_mode::macos {

using zul_common::Error;
using zul_common::Result;

NativePrivacy native_layer() {
  return NativePrivacy{MacSetPrivacyMode, MacIsPrivacyModeActive};
}

PrivacyModeImpl::PrivacyModeImpl(std::string impl_key, NativePrivacy native)
    : impl_key_(std::move(impl_key)), native_(std::move(native)) {}

PrivacyModeImpl::~PrivacyModeImpl() {
  (void)native_.set(false);
  conn_id_ = 0;
}

void PrivacyModeImpl::clear() {
  (void)native_.set(false);
  conn_id_ = 0;
}

Result<bool> PrivacyModeImpl::turn_on_privacy(int32_t conn_id) {
  // 0 names no connection; "on for nobody" would report privacy that nothing holds. With an
  // owner, 0 is refused as any other connection is.
  if (conn_id == 0 && conn_id_ == 0) return false;
  if (conn_id == conn_id_) {
    if (native_.active()) return true;
    // Ended underneath its owner (a deferred shutdown): the owner still expects it on.
    if (native_.set(true)) return true;
    conn_id_ = 0;
    return Error::msg("Failed to turn on privacy mode");
  }
  if (conn_id_ != 0) return Error::msg(std::string(kOccupied));
  if (!native_.set(true)) return Error::msg("Failed to turn on privacy mode");
  conn_id_ = conn_id;
  return true;
}

Result<void> PrivacyModeImpl::turn_off_privacy(int32_t conn_id, std::optional<PrivacyModeState>) {
  if (conn_id != conn_id_ && conn_id != 0 && conn_id_ != 0) {
    return Error::msg(std::string(kNotTheOwner));
  }
  bool restored = native_.set(false);
  // The native layer is off either way, so nobody owns privacy mode any more.
  conn_id_ = 0;
  if (!restored) return Error::msg("Failed to turn off privacy mode");
  return zul_common::Ok();
}

}  // namespace libkorvel::privacy_mode::macos
