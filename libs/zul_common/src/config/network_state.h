// The network state the rest of the system asks for: which rendezvous server to use, and the
// latencies measured by the rendezvous latency test, from which the fastest server is
// remembered in CONFIG2 (rendezvous_server). The NAT type and the serial live in CONFIG2 as
// well. The Config functions are declared in config.h.
//
// Any thread may call these functions. ONLINE is held only for one update, one scan or one
// replacement; the only place it is taken inside another lock is the debug dump of
// Config::update_latency, under the CONFIG2 write lock (CONFIG2 before ONLINE).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "libs/zul_common/src/sync.h"

namespace zul_common::config {

inline constexpr std::string_view kDefaultRendezvousPort = "21116";
// The built-in rendezvous server host, a build setting.
inline constexpr std::string_view kBuiltinRendezvousServer = ZUL_RENDEZVOUS_SERVER;

// Server texts that replace the built-in server when set; empty at start and written by
// nothing in this system.
RwLocked<std::string>& EXE_RENDEZVOUS_SERVER();
RwLocked<std::string>& PROD_RENDEZVOUS_SERVER();

// Server host -> latency in microseconds (-1: not reached), for one run of the latency test.
using LatencyTable = std::map<std::string, int64_t>;
Locked<LatencyTable>& ONLINE();

// The largest latency in ONLINE, 0 when it is empty.
int64_t get_online_state();

}  // namespace zul_common::config
