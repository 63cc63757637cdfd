/*
 * Keeps the process-wide tables that connections share, each guarded by its own mutex, and answers
 * questions about them by scanning under that mutex. Switch-sides tokens are stamped from a
 * replaceable clock and pruned by age whenever a token is inserted or checked. The clock is read
 * before a table is locked, so the clock's mutex and a table's mutex are never held together.
 */
#include "src/server/connection/connection.h"

#include <algorithm>

#include "libs/zul_common/src/process_state.h"

namespace libkorvel::server::connection {

namespace {

struct ClockSeam {
  std::mutex mutex;
  std::function<std::chrono::steady_clock::time_point()> now;
};

ClockSeam& clock_seam() {
  static ClockSeam seam;
  return seam;
}

// A replacement clock runs while the seam's mutex is held, so it must not call
// set_switch_sides_clock, which would lock the same mutex again. An empty function means the real
// steady clock.
std::chrono::steady_clock::time_point now() {
  ClockSeam& seam = clock_seam();
  const std::lock_guard lock(seam.mutex);
  return seam.now ? seam.now() : std::chrono::steady_clock::now();
}

// Drops the entries 10 seconds old or older (whole seconds past 9); the caller holds the lock.
void drop_stale(SwitchSidesTable& table, std::chrono::steady_clock::time_point now) {
  // An entry stamped at 100 s stays at 109.9 s and goes at 110 s. One stamped by another thread
  // just after `now` was read gives a negative age and stays.
  std::erase_if(table.entries, [now](const auto& entry) {
    return now - entry.second.first >= std::chrono::seconds(10);
  });
}

}  // namespace

std::atomic<int64_t> CLICK_TIME{0};
std::atomic<int64_t> MOUSE_MOVE_TIME{0};

SwitchSidesTable& SWITCH_SIDES_UUID() {
  static SwitchSidesTable table;
  return table;
}

SwitchSidesTable& PENDING_SWITCH_SIDES_UUID() {
  static SwitchSidesTable table;
  return table;
}

void insert_switch_sides_uuid(std::string id, const Uuid& uuid) {
  SwitchSidesTable& table = SWITCH_SIDES_UUID();
  const auto at = now();
  const std::lock_guard lock(table.mutex);
  // Nothing here ever reads these tokens back, so without this the table would grow for the
  // life of the process: entries past the validity window of the pending check go.
  drop_stale(table, at);
  // One token per id: a second insert for the same id replaces both the token and its time.
  table.entries.insert_or_assign(std::move(id), std::pair(at, uuid));
}

// A token is accepted once, as a match erases it. Stale entries go first, so an expired token
// fails just like an unknown id, while a wrong token leaves the stored one in place.
bool remove_pending_switch_sides_uuid(const std::string& id, const Uuid& uuid) {
  SwitchSidesTable& table = PENDING_SWITCH_SIDES_UUID();
  const auto at = now();
  const std::lock_guard lock(table.mutex);
  drop_stale(table, at);
  auto found = table.entries.find(id);
  if (found == table.entries.end() || found->second.second != uuid) return false;
  table.entries.erase(found);
  return true;
}

AuthedConns& AUTHED_CONNS() {
  static AuthedConns table;
  return table;
}

uint64_t video_conn_count() {
  AuthedConns& table = AUTHED_CONNS();
  const std::lock_guard lock(table.mutex);
  return static_cast<uint64_t>(std::count_if(table.conns.begin(), table.conns.end(),
                                             [](const AuthedConn& c) { return c.conn_type == 0; }));
}

ControlPermissionsArray& CONTROL_PERMISSIONS_ARRAY() {
  static ControlPermissionsArray table;
  return table;
}

std::optional<bool> get_control_permission_state() {
  ControlPermissionsArray& table = CONTROL_PERMISSIONS_ARRAY();
  const std::lock_guard lock(table.mutex);
  // Extracts bits 22 and 23 as a number from 0 to 3: permissions of 4194304 (1 << 22) give 1, and
  // 8388608 (2 << 22) give 2.
  auto remote_modify = [](const ControlPermissions& e) { return (e.permissions >> 22) & 3u; };
  // A single 1 outweighs any number of 2s, so this scan must come first. Entries with 0 or 3 count
  // for neither side, and an empty table gives nullopt.
  if (std::any_of(table.entries.begin(), table.entries.end(),
                  [&](const ControlPermissions& e) { return remote_modify(e) == 1; }))
    return false;
  if (std::any_of(table.entries.begin(), table.entries.end(),
                  [&](const ControlPermissions& e) { return remote_modify(e) == 2; }))
    return true;
  return std::nullopt;
}

namespace {

template <class Table, class Member>
void clear(Table& table, Member member) {
  const std::lock_guard lock(table.mutex);
  (table.*member).clear();
}

const bool g_registered = zul_common::process_state::register_reset(
    "SWITCH_SIDES_UUID/PENDING_SWITCH_SIDES_UUID/AUTHED_CONNS/CONTROL_PERMISSIONS_ARRAY/"
    "CLICK_TIME/MOUSE_MOVE_TIME",
    [] {
      clear(SWITCH_SIDES_UUID(), &SwitchSidesTable::entries);
      clear(PENDING_SWITCH_SIDES_UUID(), &SwitchSidesTable::entries);
      clear(AUTHED_CONNS(), &AuthedConns::conns);
      clear(CONTROL_PERMISSIONS_ARRAY(), &ControlPermissionsArray::entries);
      CLICK_TIME.store(0);
      MOUSE_MOVE_TIME.store(0);
      // The empty function puts the real steady clock back.
      testing::set_switch_sides_clock({});
    });

}  // namespace

namespace testing {
void set_switch_sides_clock(std::function<std::chrono::steady_clock::time_point()> now) {
  ClockSeam& seam = clock_seam();
  const std::lock_guard lock(seam.mutex);
  seam.now = std::move(now);
}
}  // namespace testing

}  // namespace libkorvel::server::connection
