// The outcome reported when privacy mode ends. It is also the reason given to the privacy-mode
// code when the mode is turned off, and travels inside the local protocol's PrivacyModeState
// message in the tagged form: {"t":"OffByPeer"}.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "libs/zul_common/src/json/codec.h"

namespace libkorvel::privacy_mode {

enum class PrivacyModeState : uint8_t { OffSucceeded, OffByPeer, OffUnknown };

}  // namespace libkorvel::privacy_mode

template <>
struct zul_common::json::UnitEnum<libkorvel::privacy_mode::PrivacyModeState> {
  static constexpr std::array<std::string_view, 3> names{"OffSucceeded", "OffByPeer", "OffUnknown"};
};
