/*
 * Hides the screens by loading all-zero gamma tables and drops hardware input through an event
 * tap, then undoes both. MacSetPrivacyMode runs turn_on or turn_off on the desktop loop and waits
 * for the result. turn_on saves each display's table before blackening it, and every way out loads
 * the saved tables back. While the mode is on, display changes start a timed monitor that blackens
 * again what has become lit; a failure there posts a shutdown to the loop. The shared state sits
 * behind one non-recursive mutex, which the entry points and loop tasks take and their helpers
 * expect to be held.
 */
#include "src/privacy_mode/macos.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/desktop_platform/src/platform.h"
#include "libs/quillo/src/macos/macos_impl.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/sync.h"

namespace {

namespace dp = desktop_platform;
using dp::DisplayId;
using dp::Platform;

// Mouse buttons, moves and drags (types 1-7), key down and up (10, 11), the scroll wheel (22)
// and the other buttons (25-27). Modifier changes pass, so the user's modifier state stays
// in step with the keyboard.
constexpr uint64_t kBlockedEvents = 0x0E400CFE;
// With a 5,000 ms window and exact timers, the monitor runs 25 times after the last display
// change, at 200, 400 and so on up to 5,000 ms.
constexpr std::chrono::milliseconds kMonitorTick{200};
constexpr uint64_t kMonitorWindowMs = 5000;
// Samples up to this value count as black, so a table that reads back slightly above zero is not
// taken for a restored one.
constexpr float kBlackLimit = 0.01f;
// UUID texts are read through a buffer of this size.
constexpr size_t kUuidBuffer = 128;

struct NativeState {
  // Guards everything below except `event_tap`.
  std::mutex mutex;
  // Each display's table before the first blackout: n red, n green, then n blue samples.
  std::map<std::string, std::vector<float>> original_gammas;
  // Set only once turn_on has succeeded for all displays. The display callback and the monitor do
  // nothing while it is false.
  bool active = false;
  // Keeps further failures from queueing a second shutdown. turn_off clears it too, which turns a
  // shutdown already queued into a no-op.
  bool shutdown_requested = false;
  // Start of the monitor's window; each handled display change moves it forward.
  uint64_t last_reconfig_ms = 0;
  // Set when a monitor run is queued, so that a further display change extends the window instead
  // of starting another run.
  bool reapplication_scheduled = false;
  // The input-blocking tap with its loop source; touched only on the desktop loop.
  std::unique_ptr<dp::EventTap> event_tap;
};

// Never destroyed: a display notification may still arrive while the process exits.
zul_common::Lazy<NativeState> STATE([] { return std::make_unique<NativeState>(); });

const bool g_registered = zul_common::process_state::register_reset("PRIVACY_MODE_NATIVE",
                                                                    [] { STATE.reset_for_test(); });

void nslog(const Platform& p, const std::string& line) {
  p.diagnostics->log(line);
}

uint64_t now_ms(const Platform& p) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(p.clock->now()).count());
}

std::string display_uuid(const Platform& p, DisplayId id) {
  std::string uuid = p.displays->display_uuid(id);
  // A text of 127 characters is the longest accepted, as the buffer would also hold a terminator.
  // The empty result means failure to the callers that save tables, and it matches no saved entry
  // during a restore.
  if (uuid.size() >= kUuidBuffer) return {};
  return uuid;
}

// A display's current table, n samples per channel; none when it cannot be read.
struct Table {
  std::vector<float> red, green, blue;
};

std::optional<Table> read_table(const Platform& p, DisplayId id, uint32_t capacity) {
  Table t{std::vector<float>(capacity), std::vector<float>(capacity), std::vector<float>(capacity)};
  uint32_t samples = 0;
  if (p.displays->get_transfer_by_table(id, capacity, t.red.data(), t.green.data(), t.blue.data(),
                                        &samples) != dp::kDisplaySuccess) {
    return std::nullopt;
  }
  // Bounds the count by what the buffers hold; a larger reported count would make resize() append
  // zeros that were never read.
  samples = std::min(samples, capacity);
  t.red.resize(samples);
  t.green.resize(samples);
  t.blue.resize(samples);
  return t;
}

// Saves the display's current table under `uuid`; false when it cannot be read.
bool save_table(NativeState& s, const Platform& p, DisplayId id, uint32_t capacity,
                const std::string& uuid) {
  std::optional<Table> t = read_table(p, id, capacity);
  if (!t) return false;
  std::vector<float> table;
  table.reserve(3 * t->red.size());
  table.insert(table.end(), t->red.begin(), t->red.end());
  table.insert(table.end(), t->green.begin(), t->green.end());
  table.insert(table.end(), t->blue.begin(), t->blue.end());
  // Replaces an earlier entry without asking. Callers look for the UUID first, because saving
  // again after the blackout would store the black table as the original.
  s.original_gammas[uuid] = std::move(table);
  return true;
}

dp::DisplayError load_black(const Platform& p, DisplayId id, uint32_t capacity) {
  // One buffer of zeros serves all three channels.
  std::vector<float> zeros(capacity, 0.0f);
  return p.displays->set_transfer_by_table(id, capacity, zeros.data(), zeros.data(), zeros.data());
}

// Goes on after a failure so that one display does not keep the others dark. True means that no
// table failed to go back, where displays that are no longer online do not count as failures.
bool restore_all_gammas(NativeState& s, const Platform& p) {
  bool result = true;
  for (const auto& [uuid, table] : s.original_gammas) {
    std::vector<DisplayId> online;
    // Without the list the display cannot be found: its table is not back, which is a failure.
    if (dp::DisplayError e = dp::online_displays(*p.displays, online); e != dp::kDisplaySuccess) {
      nslog(p, fmt::format("Failed to get online display list, cannot restore gamma for display "
                           "(UUID: {}, error: {})",
                           uuid, e));
      result = false;
      continue;
    }
    std::optional<DisplayId> found;
    for (DisplayId id : online) {
      // Tables are keyed by UUID and the current id is looked up here, so a display that came back
      // under another id still gets its own table.
      if (display_uuid(p, id) == uuid) {
        found = id;
        break;
      }
    }
    if (!found) {
      nslog(p, fmt::format("Display with UUID {} no longer online, skipping gamma restore", uuid));
      continue;
    }
    // The three channels lie one after another. A table of 768 floats gives n = 256, with red from
    // 0, green from 256 and blue from 512.
    size_t n = table.size() / 3;
    if (n == 0) continue;
    dp::DisplayError e = p.displays->set_transfer_by_table(
        *found, static_cast<uint32_t>(n), table.data(), table.data() + n, table.data() + 2 * n);
    if (e != dp::kDisplaySuccess) {
      nslog(p, fmt::format("Failed to restore gamma for display (ID: {}, UUID: {}, error: {})",
                           *found, uuid, e));
      result = false;
    }
  }
  return result;
}

bool apply_blackout_to_display(const Platform& p, DisplayId id) {
  uint32_t capacity = p.displays->gamma_table_capacity(id);
  if (capacity == 0) {
    nslog(p, fmt::format("ApplyBlackoutToDisplay: Display {} has zero gamma table capacity, "
                         "blackout not supported",
                         id));
    return false;
  }
  if (dp::DisplayError e = load_black(p, id, capacity); e != dp::kDisplaySuccess) {
    nslog(p, fmt::format("ApplyBlackoutToDisplay: Failed to set gamma for display {} (error {})",
                         id, e));
    return false;
  }
  return true;
}

std::optional<dp::Event> event_tap_callback(uint32_t type, const dp::Event& event, void*) {
  // These two types are notices about the tap itself, not input. Without enabling it again, local
  // input would pass for the rest of the session.
  if (type == dp::kEventTapDisabledByUserInput || type == dp::kEventTapDisabledByTimeout) {
    nslog(*dp::current(), type == dp::kEventTapDisabledByUserInput
                              ? "EventTap was disabled by user input, re-enabling"
                              : "EventTap was disabled by timeout, re-enabling");
    // Runs on the loop, the only thread that changes the tap.
    if (STATE->event_tap) STATE->event_tap->set_enabled(true);
    return event;
  }
  // Checked before the source state, so that events carrying the program's own marker pass
  // whatever source they report. Of the rest, those from the hardware state are dropped by
  // returning no event, and others pass.
  if (event.field(dp::kFieldSourceUserData) == quillo::kInjectedEventMarker) return event;
  if (event.field(dp::kFieldSourceStateId) == dp::kSourceStateHidSystem) return std::nullopt;
  return event;
}

bool setup_event_tap(NativeState& s, const Platform& p) {
  // A tap that is already there is kept, so a repeated call succeeds without a second one.
  if (s.event_tap) return true;
  std::unique_ptr<dp::EventTap> tap =
      p.taps->create_tap(kBlockedEvents, event_tap_callback, nullptr);
  if (!tap) {
    nslog(p, "MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
    return false;
  }
  tap->attach_to_loop();
  tap->set_enabled(true);
  s.event_tap = std::move(tap);
  return true;
}

void teardown_event_tap(NativeState& s) {
  if (!s.event_tap) return;
  // The tap is switched off and taken off the loop before it is destroyed, so the loop is not left
  // with the source of a dead tap.
  s.event_tap->set_enabled(false);
  s.event_tap->detach_from_loop();
  s.event_tap.reset();
}

// Declared ahead because deferred_shutdown must name the same function to remove the registration.
void display_reconfiguration_callback(DisplayId id, uint32_t flags, void*);

void deferred_shutdown() {
  auto p = dp::current();
  NativeState& s = *STATE;
  std::lock_guard guard(s.mutex);
  // Tested again because turn_off may have run between the post and this call; there is then
  // nothing left to undo.
  if (s.shutdown_requested && s.active) {
    nslog(*p, "Executing deferred privacy mode shutdown");
    p->displays->remove_reconfiguration_callback(display_reconfiguration_callback, nullptr);
    teardown_event_tap(s);
    (void)restore_all_gammas(s, *p);
    p->displays->restore_color_sync_settings();
    s.original_gammas.clear();
    s.active = false;
    s.reapplication_scheduled = false;
    s.last_reconfig_ms = 0;
  }
  // Cleared even when nothing was done, or a stale request would block every later one.
  s.shutdown_requested = false;
}

// With the lock held.
void schedule_async_shutdown(NativeState& s, const Platform& p, const char* reason) {
  if (s.shutdown_requested) return;
  s.shutdown_requested = true;
  nslog(p, fmt::format("Privacy mode shutdown requested: {}", reason));
  // Posted, not called: the caller holds the mutex that deferred_shutdown locks, and may itself be
  // running inside the callback that the shutdown removes.
  p.loop->post(deferred_shutdown);
}

// One pass of the monitor: finds displays whose table is no longer black, blackens again if there
// are any, and queues the next pass while the window lasts.
void run_blackout_monitor() {
  auto p = dp::current();
  NativeState& s = *STATE;
  std::lock_guard guard(s.mutex);
  // Privacy mode ended since this pass was queued, so the chain stops here and a later change can
  // start a new one.
  if (!s.active) {
    s.reapplication_scheduled = false;
    return;
  }
  uint64_t t = now_ms(*p);
  // A display change at 10,000 ms gives a deadline of 15,000: a pass at 14,900 queues another, a
  // pass at 15,100 is the last.
  uint64_t deadline = s.last_reconfig_ms + kMonitorWindowMs;
  std::vector<DisplayId> scanned;
  if (dp::DisplayError e = dp::online_displays(*p->displays, scanned); e != dp::kDisplaySuccess) {
    nslog(*p, fmt::format("RunBlackoutMonitor: Failed to get online display list (error: {})", e));
  }
  // Every display is looked at, so that each one left lit is known.
  std::set<DisplayId> lit;
  for (DisplayId id : scanned) {
    uint32_t capacity = p->displays->gamma_table_capacity(id);
    // A display without a table, or whose table cannot be read just below, cannot be judged and is
    // not counted as lit.
    if (capacity == 0) continue;
    std::optional<Table> t = read_table(*p, id, capacity);
    if (!t) continue;
    auto above = [](const std::vector<float>& c) {
      return std::any_of(c.begin(), c.end(), [](float v) { return v > kBlackLimit; });
    };
    // One channel above the limit is enough, since a single colour already makes the picture
    // visible.
    if (above(t->red) || above(t->green) || above(t->blue)) lit.insert(id);
  }
  if (!lit.empty()) {
    nslog(*p, "Gamma was restored by system, reapplying blackout");
    std::vector<DisplayId> online;
    bool left_lit = false;
    if (dp::DisplayError e = dp::online_displays(*p->displays, online); e != dp::kDisplaySuccess) {
      nslog(*p,
            fmt::format("RunBlackoutMonitor: Failed to get online display list (error: {})", e));
      // Some display is known to be lit and cannot be reached without the list, so this counts as
      // a failed blackout.
      left_lit = true;
    }
    // All online displays are blackened, not just the lit ones. With displays 1 and 2 online and
    // only 2 lit, a failure on 1 is tolerated while a failure on 2 ends privacy mode.
    for (DisplayId again : online) {
      if (!apply_blackout_to_display(*p, again) && lit.count(again)) left_lit = true;
    }
    // A lit display would show the desktop: end privacy mode rather than pretend. One that
    // failed while still black hides it all the same.
    if (left_lit) schedule_async_shutdown(s, *p, "Failed to reapply blackout");
  }
  // Another pass is queued even after a shutdown was requested; it finds `active` false once the
  // shutdown has run, and stops.
  if (t < deadline) {
    p->loop->post_after(kMonitorTick, run_blackout_monitor);
  } else {
    nslog(*p, "Blackout monitoring period ended");
    s.reapplication_scheduled = false;
  }
}

// With the lock held.
void schedule_delayed_blackout_reapplication(NativeState& s, const Platform& p,
                                             const char* reason) {
  // Set before the early return, so a change during a running monitor still prolongs it: changes
  // at 1,000 and 4,000 ms move the deadline from 6,000 to 9,000.
  s.last_reconfig_ms = now_ms(p);
  nslog(p, fmt::format("Starting blackout monitor: {}", reason));
  if (s.reapplication_scheduled) return;
  s.reapplication_scheduled = true;
  p.loop->post_after(kMonitorTick, run_blackout_monitor);
}

void display_added(NativeState& s, const Platform& p, DisplayId id) {
  nslog(p, fmt::format("Display {} added during privacy mode, applying blackout", id));
  std::string uuid = display_uuid(p, id);
  // Without a UUID the original table could not be stored or found again, so the display is not
  // blackened and privacy mode ends instead.
  if (uuid.empty()) {
    nslog(p,
          fmt::format("Failed to get UUID for newly added display {}, exiting privacy mode", id));
    schedule_async_shutdown(s, p, "Failed to get UUID for newly added display");
    return;
  }
  // A display that comes back keeps the table saved when it was first seen.
  if (!s.original_gammas.count(uuid)) {
    uint32_t capacity = p.displays->gamma_table_capacity(id);
    if (capacity == 0) {
      nslog(p, fmt::format("DisplayReconfigurationCallback: Display {} (UUID: {}) has zero gamma "
                           "table capacity, exiting privacy mode",
                           id, uuid));
      schedule_async_shutdown(s, p, "Newly added display has zero gamma table capacity");
      return;
    }
    // The table must be saved before the blackout below, which overwrites it.
    if (!save_table(s, p, id, capacity, uuid)) {
      nslog(p, fmt::format("DisplayReconfigurationCallback: Failed to get gamma table for display "
                           "{} (UUID: {}), exiting privacy mode",
                           id, uuid));
      schedule_async_shutdown(s, p, "Failed to get gamma table for newly added display");
      return;
    }
  }
  if (apply_blackout_to_display(p, id)) {
    schedule_delayed_blackout_reapplication(s, p, "after new display added");
  } else {
    nslog(p, fmt::format("DisplayReconfigurationCallback: Failed to blackout display {} (UUID: "
                         "{}), exiting privacy mode",
                         id, uuid));
    schedule_async_shutdown(s, p, "Failed to blackout newly added display");
  }
}

void display_reconfiguration_callback(DisplayId id, uint32_t flags, void*) {
  // This notice comes before the change takes effect; the one that follows it carries the flags
  // acted on here.
  if (flags & dp::kDisplayBeginConfigurationFlag) return;
  auto p = dp::current();
  NativeState& s = *STATE;
  std::lock_guard guard(s.mutex);
  if (!s.active) return;
  // Tested first, so a notice that carries both the add and the mode flag takes this branch, which
  // blackens the display at once instead of waiting for the monitor.
  if (flags & dp::kDisplayAddFlag) {
    display_added(s, *p, id);
  } else if (flags & dp::kDisplayRemoveFlag) {
    nslog(*p, fmt::format("Display {} removed during privacy mode", id));
    // Nothing is loaded here; the monitor checks the remaining displays from the next tick on.
    schedule_delayed_blackout_reapplication(s, *p, "after display removal");
  } else if (flags & dp::kDisplaySetModeFlag) {
    nslog(*p, fmt::format("Display {} mode changed during privacy mode, reapplying blackout", id));
    schedule_delayed_blackout_reapplication(s, *p, "after display mode change");
  }
}

// Undoes a turn_on that failed part way, with the lock held. `active` was not set yet, so only the
// callback, the tap and the tables need undoing.
void roll_back(NativeState& s, const Platform& p, bool with_message) {
  p.displays->remove_reconfiguration_callback(display_reconfiguration_callback, nullptr);
  teardown_event_tap(s);
  if (!restore_all_gammas(s, p)) {
    if (with_message) {
      nslog(p,
            "Some displays failed to restore gamma during cleanup, using "
            "CGDisplayRestoreColorSyncSettings as fallback");
    }
    // Used only when a table did not go back, unlike turn_off, which makes this call every time.
    p.displays->restore_color_sync_settings();
  }
  // Emptied so that the next attempt saves the tables as they are then.
  s.original_gammas.clear();
}

// On the loop thread.
bool turn_on(NativeState& s, const Platform& p) {
  std::lock_guard guard(s.mutex);
  if (s.active) return true;
  // Comes before any other change, so a failure can return without a rollback.
  if (!setup_event_tap(s, p)) return false;
  p.displays->register_reconfiguration_callback(display_reconfiguration_callback, nullptr);
  std::vector<DisplayId> online;
  // With no list nothing would be blacked out: privacy mode cannot be on.
  if (dp::DisplayError e = dp::online_displays(*p.displays, online); e != dp::kDisplaySuccess) {
    nslog(p, fmt::format("MacSetPrivacyMode: Failed to get online display list (error: {})", e));
    roll_back(s, p, false);
    return false;
  }
  uint32_t attempted = 0;
  uint32_t succeeded = 0;
  for (DisplayId id : online) {
    std::string uuid = display_uuid(p, id);
    if (uuid.empty()) {
      nslog(p, fmt::format("MacSetPrivacyMode: Failed to get UUID for display {}, privacy mode "
                           "requires all displays",
                           id));
      roll_back(s, p, false);
      return false;
    }
    // A display that cannot be blacked out would stay visible: privacy mode cannot be on.
    if (!s.original_gammas.count(uuid)) {
      // Reached only for a UUID without a saved table. If two displays report the same UUID, the
      // first table is kept, since by the second one the screen may already be black.
      uint32_t capacity = p.displays->gamma_table_capacity(id);
      if (capacity == 0) {
        nslog(p, fmt::format("MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table "
                             "capacity, not supported",
                             id, uuid));
        roll_back(s, p, true);
        return false;
      }
      if (!save_table(s, p, id, capacity, uuid)) {
        nslog(p, fmt::format("MacSetPrivacyMode: Failed to get gamma table for display {} (UUID: "
                             "{})",
                             id, uuid));
        roll_back(s, p, true);
        return false;
      }
    }
    // Asked for again because the block above is skipped when the table is already saved.
    uint32_t capacity = p.displays->gamma_table_capacity(id);
    if (capacity == 0) {
      nslog(p, fmt::format("MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table "
                           "capacity for blackout",
                           id, uuid));
      roll_back(s, p, true);
      return false;
    }
    ++attempted;
    // A failed load does not end the loop, so the remaining displays are tried and the message
    // below can give the full count, such as 2/3.
    if (dp::DisplayError e = load_black(p, id, capacity); e != dp::kDisplaySuccess) {
      nslog(p, fmt::format("MacSetPrivacyMode: Failed to blackout display (ID: {}, UUID: {}, "
                           "error: {})",
                           id, uuid, e));
    } else {
      ++succeeded;
    }
  }
  // One shortfall undoes everything. With no display online both counts are 0, and the mode turns
  // on with only the input blocked.
  if (attempted > 0 && succeeded < attempted) {
    nslog(p, fmt::format("MacSetPrivacyMode: Failed to blackout all displays ({}/{} succeeded)",
                         succeeded, attempted));
    roll_back(s, p, true);
    return false;
  }
  s.active = true;
  return true;
}

// On the loop thread.
bool turn_off(NativeState& s, const Platform& p) {
  std::lock_guard guard(s.mutex);
  if (!s.active) return true;
  // The callback goes first, so that display changes no longer reach it while the tables are put
  // back.
  p.displays->remove_reconfiguration_callback(display_reconfiguration_callback, nullptr);
  teardown_event_tap(s);
  bool restored = restore_all_gammas(s, p);
  // Called whether or not the saved tables went back, which also covers displays whose table could
  // not be loaded.
  p.displays->restore_color_sync_settings();
  s.original_gammas.clear();
  s.active = false;
  // Makes a deferred_shutdown that is still queued do nothing when it runs.
  s.shutdown_requested = false;
  s.reapplication_scheduled = false;
  s.last_reconfig_ms = 0;
  // False means that a table did not go back; privacy mode is off all the same.
  return restored;
}

}  // namespace

extern "C" bool MacSetPrivacyMode(bool on) {
  // Already off: nothing for the loop to do.
  if (!on && !MacIsPrivacyModeActive()) return true;
  auto p = dp::current();
  NativeState& s = *STATE;
  bool result = false;
  // The wait keeps the captured references valid. The mutex must not be held here, because the
  // loop thread takes it inside turn_on and turn_off.
  p->loop->run_and_wait([&] { result = on ? turn_on(s, *p) : turn_off(s, *p); });
  return result;
}

extern "C" bool MacIsPrivacyModeActive() {
  NativeState& s = *STATE;
  // Waits for a switch in progress, so the answer is never a half-finished state. Code that
  // already holds the mutex must read `active` directly.
  std::lock_guard guard(s.mutex);
  return s.active;
}
