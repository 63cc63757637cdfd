/*
 * Measures how long a TCP connection to each listed server takes and writes the figures to Config.
 * The starter claims an atomic flag on the caller's thread, then a probe thread runs the coroutine
 * that spawns one measurement per server on its own executor. Config::reset_online is called after
 * the last measurement has reported, so the order of update and reset must stay as it is.
 */
#include "src/common/latency_test.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/ipv6_text.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/socket_client.h"
#include "libs/zul_common/src/sync.h"
#include "src/common/probe_thread.h"

namespace libkorvel::common {

namespace asio = boost::asio;
using zul_common::config::Config;

namespace {

constexpr uint64_t kConnectTimeoutMs = 18000;

std::atomic<bool> g_latency_running{false};
zul_common::Locked<std::vector<std::string>> g_servers_seam;

std::vector<std::string> rendezvous_servers() {
  if (auto seam = g_servers_seam.get(); !seam.empty()) return seam;
  return Config::get_rendezvous_servers();
}

asio::awaitable<void> measure(std::string entry) {
  const auto start = std::chrono::steady_clock::now();
  // Stays -1 when the connection fails; the entry is still reported below, so a server that could
  // not be reached is recorded as well.
  int64_t latency = -1;
  {
    auto stream = co_await zul_common::socket_client::connect_tcp(
        check_port(entry, kRendezvousPort), kConnectTimeoutMs);
    if (stream) {
      // Drop the connection before the time is taken.
      { auto closing = std::move(*stream); }
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      // Clamped at 0 because a negative figure means "not reached".
      latency = us < 0 ? 0 : us;
    }
  }
  Config::update_latency(entry, latency);
}

}  // namespace

std::string check_port(std::string_view host, int32_t port) {
  std::string text(host);
  if (!text.empty() && text.front() == '[' && zul_common::is_ipv6_str(text)) return text;
  in6_addr parsed;
  // Must come before the plain colon test, which would return a bare IPv6 address without a port.
  // With port 21116, "::1" becomes "[::1]:21116", "host" becomes "host:21116" and "host:5" stays
  // as it is.
  if (::inet_pton(AF_INET6, text.c_str(), &parsed) == 1) {
    return "[" + text + "]:" + std::to_string(port);
  }
  if (text.find(':') != std::string::npos) return text;
  return text + ":" + std::to_string(port);
}

asio::awaitable<void> test_rendezvous_server_() {
  const std::vector<std::string> servers = rendezvous_servers();
  // Leaves before anything is measured, so neither update_latency nor reset_online is called for a
  // list of none or one.
  if (servers.size() < 2) co_return;
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, measure(std::string()), asio::deferred));
  std::vector<Op> ops;
  // With the deferred token nothing runs until the group below launches it; measure holds its own
  // copy of the entry, so it does not depend on the loop variable.
  for (const auto& entry : servers)
    ops.push_back(asio::co_spawn(executor, measure(entry), asio::deferred));
  // wait_for_all lets the others go on when one server fails, and they wait side by side, not one
  // after another.
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  Config::reset_online();
}

void test_rendezvous_server() {
  // A second start while one runs is skipped: both would write one table of results, and the
  // first to finish would empty it under the other.
  if (g_latency_running.exchange(true)) return;
  spawn_probe_thread([]() -> asio::awaitable<void> {
    // Lives in the coroutine's frame, so the flag is cleared once the test has ended, also when it
    // ends by an exception.
    struct ClearFlag {
      ~ClearFlag() { g_latency_running.store(false); }
    } clear_flag;
    co_await test_rendezvous_server_();
  });
}

namespace testing {
void set_rendezvous_servers(std::vector<std::string> servers) {
  *g_servers_seam.lock() = std::move(servers);
}
}  // namespace testing

}  // namespace libkorvel::common
