/*
 * Holds the settings maps behind named accessors, each bound to a fixed index in one shared array,
 * and applies the save rule. The answer of is_option_can_save feeds apply_option_write, which
 * edits the stored options and reports whether they changed.
 */
#include "libs/zul_common/src/config/settings.h"

#include "libs/zul_common/src/process_state.h"

namespace zul_common::config {

namespace {

// The wrappers are made together on first use and never deleted, so they work during static
// initialisation and destruction of other files.
Lazy<LockedSettings>& lazy(int which) {
  static Lazy<LockedSettings>* maps[8] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto& m : maps)
      m = new Lazy<LockedSettings>([] { return std::make_unique<LockedSettings>(); });
  });
  return *maps[which];
}

const bool g_registered = process_state::register_reset("settings maps", [] {
  for (int i = 0; i < 8; ++i) lazy(i).reset_for_test();
});

}  // namespace

LockedSettings& DEFAULT_SETTINGS() {
  return lazy(0).get();
}
LockedSettings& OVERWRITE_SETTINGS() {
  return lazy(1).get();
}
LockedSettings& DEFAULT_LOCAL_SETTINGS() {
  return lazy(2).get();
}
LockedSettings& OVERWRITE_LOCAL_SETTINGS() {
  return lazy(3).get();
}
LockedSettings& DEFAULT_DISPLAY_SETTINGS() {
  return lazy(4).get();
}
LockedSettings& OVERWRITE_DISPLAY_SETTINGS() {
  return lazy(5).get();
}
LockedSettings& HARD_SETTINGS() {
  return lazy(6).get();
}
LockedSettings& BUILTIN_SETTINGS() {
  return lazy(7).get();
}

bool is_option_can_save(const LockedSettings& forced, std::string_view key,
                        const LockedSettings& defaults, std::string_view value) {
  {
    auto f = forced.read();
    if (f->find(key) != f->end()) return false;
  }
  auto d = defaults.read();
  auto it = d->find(key);
  // With a default of "Y", writing "Y" gives false and writing "N" gives true.
  return !(it != d->end() && it->second == value);
}

bool apply_option_write(std::map<std::string, std::string>& options, std::string key,
                        std::string value, bool can_save) {
  // Removing the entry lets the forced or default value show through; erasing an absent key
  // returns false, so no file write is needed.
  if (!can_save || value.empty()) return options.erase(key) > 0;
  auto it = options.find(key);
  if (it != options.end() && it->second == value) return false;
  options.insert_or_assign(std::move(key), std::move(value));
  return true;
}

bool is_switch_on(const LockedSettings& map, std::string_view key) {
  auto m = map.read();
  auto it = m->find(key);
  return it != m->end() && it->second == "Y";
}

}  // namespace zul_common::config
