/*
 * Chooses the rendezvous server to use and remembers the fastest one measured. update_latency
 * records a result in ONLINE, rescans the table and writes the winner to CONFIG2 when it differs
 * from the remembered one. The lookups do not read that remembered server: they use the EXE or
 * PROD text, else the built-in host. Code that needs both locks must take CONFIG2 before ONLINE,
 * or it can deadlock with update_latency.
 */
#include "libs/zul_common/src/config/network_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"

namespace zul_common::config {

namespace {

Lazy<RwLocked<std::string>> g_exe_server([] { return std::make_unique<RwLocked<std::string>>(); });
Lazy<RwLocked<std::string>> g_prod_server([] { return std::make_unique<RwLocked<std::string>>(); });
Lazy<Locked<LatencyTable>> g_online([] { return std::make_unique<Locked<LatencyTable>>(); });

const bool g_registered = process_state::register_reset("rendezvous servers/ONLINE", [] {
  g_exe_server.reset_for_test();
  g_prod_server.reset_for_test();
  g_online.reset_for_test();
});

// The first of EXE_RENDEZVOUS_SERVER and PROD_RENDEZVOUS_SERVER that is set; empty if neither.
std::string configured_server() {
  if (std::string exe = EXE_RENDEZVOUS_SERVER().get(); !exe.empty()) return exe;
  return PROD_RENDEZVOUS_SERVER().get();
}

// The reached server with the smallest latency; on a tie `incumbent` wins, then the first by
// name. nullopt when no server was reached.
std::optional<std::string> fastest_server(const std::string& incumbent) {
  // Held until return, because best points at a key inside the table and the result is copied from
  // it.
  auto online = ONLINE().lock();
  const std::string* best = nullptr;
  int64_t best_latency = 0;
  auto consider = [&](const std::string& host, int64_t latency) {
    // Values of 0 and below never win. The strict comparison keeps the first of equals, so looking
    // at the incumbent ahead of the scan lets it win ties: with a: 20, b: 20 and incumbent b, the
    // result is b.
    if (latency > 0 && (best == nullptr || latency < best_latency)) {
      best = &host;
      best_latency = latency;
    }
  };
  if (auto it = online->find(incumbent); it != online->end()) consider(it->first, it->second);
  for (const auto& [host, latency] : *online) consider(host, latency);
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string latency_table_text() {
  auto online = ONLINE().lock();
  std::string out = "{";
  for (const auto& [host, latency] : *online) {
    if (out.size() > 1) out += ", ";
    fmt::format_to(std::back_inserter(out), "\"{}\": {}", host, latency);
  }
  return out + "}";
}

}  // namespace

RwLocked<std::string>& EXE_RENDEZVOUS_SERVER() {
  return g_exe_server.get();
}

RwLocked<std::string>& PROD_RENDEZVOUS_SERVER() {
  return g_prod_server.get();
}

Locked<LatencyTable>& ONLINE() {
  return g_online.get();
}

// Takes the maximum so that one reached server outweighs failures: {a: -1, b: 1500} gives 1500. If
// every entry failed the result is -1, distinct from the 0 of an empty table.
int64_t get_online_state() {
  auto online = ONLINE().lock();
  if (online->empty()) return 0;
  return std::max_element(online->begin(), online->end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->second;
}

std::vector<std::string> Config::get_rendezvous_servers() {
  std::string server = configured_server();
  if (server.empty()) server = kBuiltinRendezvousServer;
  return {std::move(server)};
}

std::string Config::get_rendezvous_server() {
  std::string server = configured_server();
  if (server.empty()) server = std::move(get_rendezvous_servers().front());
  // "host" becomes "host:21116"; a text that already has a colon is returned unchanged.
  if (server.find(':') == std::string::npos) {
    server += ':';
    server += kDefaultRendezvousPort;
  }
  return server;
}

void Config::update_latency(const std::string& host, int64_t latency) {
  ONLINE().lock()->insert_or_assign(host, latency);
  // Copied out, so the read lock is gone before the write lock is requested below.
  const std::string incumbent = CONFIG2().read()->rendezvous_server;
  std::optional<std::string> fastest = fastest_server(incumbent);
  if (!fastest) return;
  auto config = CONFIG2().write();
  // Compared again under the write lock, since another thread may have changed the server after
  // the copy was taken; an unchanged winner costs no file write.
  if (config->rendezvous_server == *fastest) return;
  LOG_DEBUG("Update rendezvous_server in config to {}", *fastest);
  LOG_DEBUG("{}", latency_table_text());
  config->rendezvous_server = std::move(*fastest);
  Config2::store(*config);
}

// Drops the measurements but not the choice made from them: rendezvous_server in CONFIG2 stays as
// it was.
void Config::reset_online() {
  *ONLINE().lock() = LatencyTable();
}

int32_t Config::get_nat_type() {
  return CONFIG2().read()->nat_type;
}

void Config::set_nat_type(int32_t nat_type) {
  set_config2_field(&Config2::nat_type, nat_type);
}

int32_t Config::get_serial() {
  // A stored serial below 3 is reported as 3; the record itself keeps its value.
  return std::max(CONFIG2().read()->serial, int32_t{3});
}

void Config::set_serial(int32_t serial) {
  set_config2_field(&Config2::serial, serial);
}

}  // namespace zul_common::config
