/*
 * Holds the controlled peers and the professional flag in one object behind one mutex; every
 * function locks it just long enough to copy or replace a value.
 */
#include "src/zuls_http/sync/sync.h"

#include <mutex>
#include <utility>

#include "libs/zul_common/src/process_state.h"

namespace libkorvel::zuls_http::sync {

namespace {

struct Shared {
  std::mutex mutex;
  std::vector<std::string> controlled_peers;
  bool pro = false;
};

// Built at the first call, so it is ready whenever another static initialiser asks for it.
Shared& shared() {
  static Shared s;
  return s;
}

const bool g_registered = zul_common::process_state::register_reset("CONTROLLED_PEERS/PRO", [] {
  Shared& s = shared();
  const std::lock_guard lock(s.mutex);
  s.controlled_peers.clear();
  s.pro = false;
});

}  // namespace

void set_controlled_peers(std::vector<std::string> peers) {
  Shared& s = shared();
  const std::lock_guard lock(s.mutex);
  s.controlled_peers = std::move(peers);
}

std::vector<std::string> controlled_peers() {
  Shared& s = shared();
  const std::lock_guard lock(s.mutex);
  // The copy is made before the lock is released.
  return s.controlled_peers;
}

bool is_pro() {
  Shared& s = shared();
  const std::lock_guard lock(s.mutex);
  return s.pro;
}

void set_pro(bool pro) {
  Shared& s = shared();
  const std::lock_guard lock(s.mutex);
  s.pro = pro;
}

}  // namespace libkorvel::zuls_http::sync
