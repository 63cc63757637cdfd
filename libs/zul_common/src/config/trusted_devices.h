// The trusted-device list: its JSON text, its expiry and its process-wide cache.
//
// CONFIG2 keeps the list as the "00" form of its JSON text (trusted_devices); TRUSTED_DEVICES
// caches the decoded list once it was read or stored. A Config2 record replaced whole with
// another list (Config2::set, as a configuration push does) replaces the cache too: the next
// read decodes the new list. Every read drops the entries that have expired meanwhile, from
// the cache as well. The Config functions that read and store the list are declared in
// config.h.
//
// The JSON text is an array of objects with the members "hwid" (an array of byte values),
// "time", "id", "name" and "platform", in that order and without white space. When read, an
// element may also be an array of exactly those five values, the members of an object may
// come in any order with unknown ones skipped, and "hwid" may be a string whose bytes are
// taken; a member missing or given twice, a value of the wrong kind or a byte above 255 makes
// the whole text unreadable.
//
// Any thread may call these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/password_security.h"
#include "libs/zul_common/src/sync.h"

namespace zul_common::config {

// 90 days: an entry whose time lies further back than this is dropped.
inline constexpr int64_t kTrustedDeviceMaxAgeMs = 7'776'000'000;
// The longest JSON text that is stored, in bytes.
inline constexpr size_t kMaxTrustedDevicesJson = password_security::kMaxTrustedDevicesChars;

struct TrustedDevicesCache {
  std::vector<TrustedDevice> devices;
  bool loaded = false;
};

// Lock order: CONFIG2 before TRUSTED_DEVICES.
RwLocked<TrustedDevicesCache>& TRUSTED_DEVICES();

std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices);

// The list of a JSON text; nullopt when the text is unreadable.
std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text);

// True when the entry is older than 90 days at `now_ms` (ms since the epoch, not negative).
// Exact for every `time`: an entry dated in the future, however far, is kept.
bool trusted_device_expired(const TrustedDevice& device, int64_t now_ms);

// The current time in ms since the epoch from the configuration store's clock (file_io.h);
// 0 when it reads before the epoch.
int64_t now_ms();

}  // namespace zul_common::config
