// The privacy-mode implementation of this platform: one owning connection over the native
// blackout and input-blocking layer.
//
// Not locked internally: callers hold PRIVACY_MODE()'s lock (see privacy_mode.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "src/privacy_mode/privacy_mode.h"

namespace libkorvel::privacy_mode::macos {

// The native layer as the implementation reaches it; tests wrap it to count calls.
struct NativePrivacy {
  std::function<bool(bool on)> set;
  std::function<bool()> active;
};

// MacSetPrivacyMode and MacIsPrivacyModeActive.
NativePrivacy native_layer();

class PrivacyModeImpl final : public PrivacyMode {
 public:
  explicit PrivacyModeImpl(std::string impl_key, NativePrivacy native = native_layer());
  // Ends native privacy mode, whatever it answers.
  ~PrivacyModeImpl() override;
  PrivacyModeImpl(const PrivacyModeImpl&) = delete;
  PrivacyModeImpl& operator=(const PrivacyModeImpl&) = delete;

  bool impl_flag() override { return false; }
  zul_common::Result<void> init() override { return zul_common::Ok(); }
  void clear() override;
  // The owner asking again gets true, and privacy mode is turned on again first should the
  // native layer have ended it by itself. The id 0 cannot own privacy mode: false while
  // nobody owns it, kOccupied while someone does.
  zul_common::Result<bool> turn_on_privacy(int32_t conn_id) override;
  // The state is not read. When the native turn-off reports a failed reload, privacy mode is
  // off all the same: the owner is cleared and the failure returned.
  zul_common::Result<void> turn_off_privacy(int32_t conn_id,
                                            std::optional<PrivacyModeState> state) override;
  int32_t pre_conn_id() const override { return conn_id_; }
  std::string get_impl_key() const override { return impl_key_; }

 private:
  std::string impl_key_;
  int32_t conn_id_ = 0;
  NativePrivacy native_;
};

}  // namespace libkorvel::privacy_mode::macos
