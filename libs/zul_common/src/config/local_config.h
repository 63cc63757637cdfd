// The per-user record LOCAL_CONFIG and its local options.
//
// LOCAL_CONFIG is made on first use from the "_local" file (LocalConfig::load) and lives for
// the process; nothing reloads it. Its options follow the option rules of settings.h with the
// local maps: OVERWRITE_LOCAL_SETTINGS forces, DEFAULT_LOCAL_SETTINGS presets.
//
// LocalConfig::get_option(key): the forced value, else the stored one, else the default, else
// the empty string. Holds the LOCAL_CONFIG read lock while it reads the two maps.
//
// LocalConfig::set_option(key, value), in this order of rules:
// - a forced key, or a value equal to the key's default: the stored entry is removed;
// - "lang" set to "default": "lang" is stored as the empty string, and the file is always
//   written;
// - the empty string: the stored entry is removed;
// - the value already stored: nothing happens;
// - otherwise the value is stored.
// The file is written, under the LOCAL_CONFIG write lock, only when the options changed (and
// for the "lang" rule). Never fails: a failed write is logged by the writer and the change
// stays in memory.
//
// Every function here is safe for concurrent use from any thread.
#pragma once

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/sync.h"

namespace zul_common::config {

RwLocked<LocalConfig>& LOCAL_CONFIG();

}  // namespace zul_common::config
