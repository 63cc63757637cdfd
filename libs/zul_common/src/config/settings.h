// The eight process-wide settings maps and the two rules every option read and write
// goes through.
//
// The maps are filled once at start-up (the five forced start-up settings and the signed
// custom-client file) and only read afterwards. Each has its own reader-writer lock; nothing
// removes an entry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zul_common/src/sync.h"

namespace zul_common::config {

using SettingsMap = std::map<std::string, std::string, std::less<>>;
using LockedSettings = RwLocked<SettingsMap>;

LockedSettings& DEFAULT_SETTINGS();
LockedSettings& OVERWRITE_SETTINGS();
LockedSettings& DEFAULT_LOCAL_SETTINGS();
LockedSettings& OVERWRITE_LOCAL_SETTINGS();
LockedSettings& DEFAULT_DISPLAY_SETTINGS();
LockedSettings& OVERWRITE_DISPLAY_SETTINGS();
LockedSettings& HARD_SETTINGS();
LockedSettings& BUILTIN_SETTINGS();

// Read rule: the value of the first map, in the order forced, stored, default, that holds
// `key` (even when it is the empty string). Takes the read locks of `forced` and then of
// `defaults`; `stored` must already be held by the caller.
template <class StoredMap>
std::optional<std::string> get_or(const LockedSettings& forced, const StoredMap& stored,
                                  const LockedSettings& defaults, std::string_view key) {
  auto f = forced.read();
  if (auto it = f->find(key); it != f->end()) return it->second;
  if (auto it = stored.find(std::string(key)); it != stored.end()) return it->second;
  auto d = defaults.read();
  if (auto it = d->find(key); it != d->end()) return it->second;
  return std::nullopt;
}

// Save rule: false when `forced` holds the key (any value) or `defaults` holds it with
// exactly `value`. The two locks are taken one after the other.
bool is_option_can_save(const LockedSettings& forced, std::string_view key,
                        const LockedSettings& defaults, std::string_view value);

// Applies one option write to a stored options map by the save rule: a value that may not be
// saved, or the empty string, removes the entry; an unchanged value changes nothing; any
// other value is stored. True when the map changed (the record's file must be written).
bool apply_option_write(std::map<std::string, std::string>& options, std::string key,
                        std::string value, bool can_save);

// True when `map` holds `key` with the value exactly "Y".
bool is_switch_on(const LockedSettings& map, std::string_view key);

}  // namespace zul_common::config
