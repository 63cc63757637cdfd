// Process-wide tables about remote connections: switch-sides tokens, authorised connections,
// control permissions and the last click and mouse-move times. The remote-connection code
// that fills most of them is not part of this process, so here they keep their initial
// contents; the local channel's requests answer from them.
//
// Every table is locked only for one lookup, insertion or replacement, never across a wait.
// All functions are safe for concurrent use from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace libkorvel::server::connection {

using Uuid = std::array<uint8_t, 16>;

// A table of switch-sides tokens: peer id -> (time of entry on the monotonic clock, token).
struct SwitchSidesTable {
  std::mutex mutex;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, Uuid>> entries;
};

// Tokens this process handed out (SwitchSidesRequest).
SwitchSidesTable& SWITCH_SIDES_UUID();
// Tokens a peer announced, checked once by SwitchSidesUuid; only removed from here.
SwitchSidesTable& PENDING_SWITCH_SIDES_UUID();

// Stores (now, uuid) under `id`, replacing an earlier entry of the id; entries 10 seconds old
// or older are dropped first.
void insert_switch_sides_uuid(std::string id, const Uuid& uuid);

// Drops entries 10 seconds old or older, then takes the entry of `id` when it holds `uuid`:
// true when it did.
bool remove_pending_switch_sides_uuid(const std::string& id, const Uuid& uuid);

// Of an authorised connection this process reads only its kind; kind 0 is a video
// connection.
struct AuthedConn {
  uint8_t conn_type = 0;
};
struct AuthedConns {
  std::mutex mutex;
  std::vector<AuthedConn> conns;
};
AuthedConns& AUTHED_CONNS();

// The number of authorised connections of kind 0, counted under the table's lock.
uint64_t video_conn_count();

// Of a control-permission entry this process reads only its 2-bit states; the remote-modify
// state is bits 22 and 23.
struct ControlPermissions {
  uint32_t permissions = 0;
};
struct ControlPermissionsArray {
  std::mutex mutex;
  std::vector<ControlPermissions> entries;
};
ControlPermissionsArray& CONTROL_PERMISSIONS_ARRAY();

// False when any entry's remote-modify state is 1, else true when any is 2, else none.
std::optional<bool> get_control_permission_state();

// Times of the last click and mouse move, written by the remote-connection code.
extern std::atomic<int64_t> CLICK_TIME;
extern std::atomic<int64_t> MOUSE_MOVE_TIME;

namespace testing {
// Replaces the clock the switch-sides tables read (empty restores the steady clock); the
// process-state reset restores it too.
void set_switch_sides_clock(std::function<std::chrono::steady_clock::time_point()> now);
}  // namespace testing

}  // namespace libkorvel::server::connection
