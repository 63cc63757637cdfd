/*
 * Finds the machine's public IPv6 address and keeps it for public_ipv6_addr(). test_ipv6() first
 * asks the routing for a local source address, then starts one STUN query per server and returns
 * without waiting for them. Both ways end in store(), so an address reported by a server replaces
 * one found locally. The first success settles the race and cancels the other queries. The
 * caller's executor must keep running after test_ipv6() returns, or the queries never finish.
 */
#include "src/common/ipv6_probe.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/socket_client.h"
#include "libs/zul_common/src/sync.h"
#include "libs/zul_common/src/tcp.h"
#include "src/common/custom_client.h"  // kLogTarget of the module
#include "src/common/probe_thread.h"

namespace libkorvel::common {

namespace asio = boost::asio;
using asio::ip::udp;
using zul_common::Error;
using zul_common::Result;

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kStunsV6 = {
    "stun.l.google.com:19302",
    "stun.cloudflare.com:3478",
    "stun.nextcloud.com:3478",
};

// An empty list, an empty clock or no settings selects the built-in behaviour for that member
// alone.
struct Seams {
  std::vector<std::string> servers;
  std::function<Clock::time_point()> now;
  std::optional<stun::Settings> settings;
};

zul_common::Locked<Seams> g_seams;
zul_common::Locked<PublicIpv6Addr> g_public_ipv6_addr;

// The reset also clears the time of the last start, so the next test_ipv6() is not held back.
const bool g_registered = zul_common::process_state::register_reset(
    "PUBLIC_IPV6_ADDR", [] { *g_public_ipv6_addr.lock() = PublicIpv6Addr{}; });

// The result is never empty, which the front() call in test_bind_ipv6() relies on.
std::vector<std::string> servers() {
  auto seams = g_seams.lock();
  return seams->servers.empty() ? kStunsV6 : seams->servers;
}

Clock::time_point now() {
  auto seams = g_seams.lock();
  // A replacement clock runs while g_seams is locked, so it must not call the setters at the end.
  return seams->now ? seams->now() : Clock::now();
}

stun::Settings settings() {
  return g_seams.lock()->settings.value_or(stun::Settings{});
}

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The first IPv6 address of "host:port" from the resolver.
Result<udp::endpoint> resolve_v6(const std::string& server) {
  auto split = zul_common::socket_client::split_host_port(server);
  if (!split)
    return Error::msg(fmt::format("Failed to resolve STUN ipv6 server address: {}", server));
  std::string host = split->first;
  // Brackets belong to the text form of an address with a port, not to the address, so they are
  // removed before resolving. The size check keeps a lone "[" from matching itself at both ends.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = zul_common::tcp::checked_port(split->second);
  if (!port) return port.error();
  auto answers = zul_common::tcp::resolve(host, *port);
  if (!answers) return answers.error();
  for (const auto& answer : *answers) {
    if (answer.address().is_v6()) return udp::endpoint(answer.address(), answer.port());
  }
  return Error::msg(fmt::format("Failed to resolve STUN ipv6 server address: {}", server));
}

Result<udp::socket> bound_v6_socket(const asio::any_io_executor& executor) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v6(), ec);
  // Port 0 lets the system pick a free one. If opening failed, bind is skipped and its error code
  // is kept.
  if (!ec) socket.bind(udp::endpoint(udp::v6(), 0), ec);
  if (ec) return zul_common::error_from_asio(ec);
  return socket;
}

void store(udp::endpoint address) {
  // The port belongs to a short-lived socket and says nothing about the machine, so only the
  // address is kept.
  address.port(0);
  g_public_ipv6_addr.lock()->address = address;
}

// What the routing would choose as source toward the first STUN server; sends nothing.
Result<void> test_bind_ipv6(const asio::any_io_executor& executor) {
  auto socket = bound_v6_socket(executor);
  if (!socket) return socket.error();
  auto target = resolve_v6(servers().front());
  if (!target) return target.error();
  boost::system::error_code ec;
  do {
    // Connecting a UDP socket only fixes the peer and makes the system choose a source address,
    // which local_endpoint() then reports.
    socket->connect(*target, ec);
  } while (ec == boost::system::errc::interrupted);
  if (ec) return zul_common::error_from_asio(ec);
  udp::endpoint local = socket->local_endpoint(ec);
  if (ec) return zul_common::error_from_asio(ec);
  // A local address that is not public is no failure: nothing is stored and the STUN queries
  // decide.
  if (is_public_ipv6(local.address())) {
    local.port(0);
    store(local);
    LOG_DEBUG("Found public IPv6 address locally: {}", endpoint_text(local));
  }
  return zul_common::Ok();
}

// Shared by the queries of one test_ipv6() call and kept alive by them. It has no lock, so the
// executor must not run two of their handlers at once.
struct Race {
  size_t pending = 0;
  bool won = false;
  std::optional<Error> last_error;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
};

void settle(const std::shared_ptr<Race>& race, size_t index,
            Result<std::pair<std::string, udp::endpoint>> result) {
  // Counted down even after a win; a late result then changes nothing else.
  --race->pending;
  if (race->won) return;
  if (result) {
    race->won = true;
    udp::endpoint address = result->second;
    address.port(0);
    store(address);
    LOG_DEBUG("Found public IPv6 address via STUN server {}: {}", result->first,
              endpoint_text(address));
    for (size_t i = 0; i < race->signals.size(); ++i) {
      // The winner skips its own signal, because its coroutine is the one running this code.
      if (i != index) race->signals[i]->emit(asio::cancellation_type::terminal);
    }
    return;
  }
  race->last_error = result.error();
  // Single failures stay silent while others are pending. Once all have failed, one line reports
  // the error that came last.
  if (race->pending == 0) {
    LOG_ERROR("Failed to get public IPv6 address: {}", race->last_error->message());
  }
}

void start_race(const asio::any_io_executor& executor) {
  auto race = std::make_shared<Race>();
  const std::vector<std::string> list = servers();
  race->pending = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    // The signals are all made before the first query starts, so an early winner can reach each of
    // them. Holding them by pointer keeps their slots valid while the vector grows.
    race->signals.push_back(std::make_unique<asio::cancellation_signal>());
  }
  for (size_t i = 0; i < list.size(); ++i) {
    asio::co_spawn(
        executor,
        [race, i, server = list[i]]() -> asio::awaitable<void> {
          auto result = co_await stun_ipv6_test(server);
          settle(race, i, std::move(result));
        },
        // An abandoned query may end by an exception of its cancelled wait; nothing to do.
        asio::bind_cancellation_slot(race->signals[i]->slot(), [](std::exception_ptr) {}));
  }
}

}  // namespace

const std::vector<std::string>& stuns_v6() {
  return kStunsV6;
}

PublicIpv6Addr public_ipv6_addr() {
  return *g_public_ipv6_addr.lock();
}

bool is_public_ipv6(const asio::ip::address& address) {
  if (!address.is_v6()) return false;
  const auto v6 = address.to_v6();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  const uint8_t first = v6.to_bytes()[0];
  // The mask keeps the top three bits, so first bytes 0x20 to 0x3F pass, the global unicast range.
  // 0x2A gives 0x20 and passes; 0xFD (unique local) and 0xFE (link-local) give 0xE0 and do not.
  return first != 0xFF && (first & 0xE0) == 0x20;
}

asio::awaitable<bool> test_ipv6() {
  {
    const Clock::time_point t = now();
    auto state = g_public_ipv6_addr.lock();
    // After a start at 0 s, a call at 59 s returns false and one at 60 s starts again. The time is
    // stored before probing, so a failed attempt also counts, and the block ends the lock before
    // the coroutine can suspend.
    if (state->last_start && t - *state->last_start < std::chrono::seconds(60)) co_return false;
    state->last_start = t;
  }
  auto executor = co_await asio::this_coro::executor;
  // A failure here is only logged; the queries start regardless.
  if (auto local = test_bind_ipv6(executor); !local) {
    LOG_WARN("Failed to bind IPv6 socket: {}", local.error().message());
  }
  start_race(executor);
  // True means that a probe was started, not that an address was found.
  co_return true;
}

asio::awaitable<Result<std::pair<std::string, udp::endpoint>>> stun_ipv6_test(std::string server) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = bound_v6_socket(executor);
  if (!socket) co_return socket.error();
  auto target = resolve_v6(server);
  if (!target) co_return target.error();
  boost::system::error_code ec;
  // Once connected, the socket receives datagrams from this server only.
  socket->connect(*target, ec);
  if (ec) co_return zul_common::error_from_asio(ec);
  auto mapped = co_await stun::binding(*socket, kStunSoftware, settings());
  if (!mapped) co_return mapped.error();
  // An IPv4 answer is turned into an error, so it can neither win the race nor be stored.
  if (!mapped->address().is_v6()) {
    co_return Error::msg(
        fmt::format("STUN server returned non-IPv6 address: {}", endpoint_text(*mapped)));
  }
  co_return std::make_pair(std::move(server), *mapped);
}

// The result is discarded, so a call within the 60 seconds does nothing and the caller is not
// told.
void test_ipv6_sync() {
  spawn_probe_thread([]() -> asio::awaitable<void> { co_await test_ipv6(); });
}

namespace testing {
void set_stun_servers(std::vector<std::string> list) {
  g_seams.lock()->servers = std::move(list);
}
void set_ipv6_clock(std::function<Clock::time_point()> clock) {
  g_seams.lock()->now = std::move(clock);
}
void set_stun_settings(std::optional<stun::Settings> value) {
  g_seams.lock()->settings = value;
}
}  // namespace testing

}  // namespace libkorvel::common
