/*
 * Finds the NAT type by comparing the ports reported for two connections and stores it in Config.
 * test_nat_type starts a detached thread that repeats the test with growing pauses until a type is
 * known or the servers are no longer reached directly. Each attempt blocks that thread on a fresh
 * io_context while run_once asks the two server ports in turn, passing the first connection's
 * local address on to the second. Replies can also bring a new server list and serial, which are
 * stored at once. An atomic flag admits one such loop at a time; a direct call of test_nat_type_
 * does not consult it.
 */
#include "src/common/nat_test.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/socket_client.h"
#include "libs/zul_common/src/sync.h"
#include "src/common/custom_client.h"  // kLogTarget of the module
#include "src/common/ipv6_probe.h"
#include "src/ipc/connection.h"

namespace libkorvel::common {

namespace asio = boost::asio;
namespace rv = zul_common::rendezvous;
using zul_common::Result;
using zul_common::config::Config;

namespace {

constexpr uint64_t kNatTimeoutMs = 18000;
constexpr int32_t kAsymmetric = 1;
constexpr int32_t kSymmetric = 2;

std::atomic<bool> g_is_running{false};
zul_common::Locked<std::function<void(std::chrono::seconds)>> g_sleep_seam;

void pause(std::chrono::seconds d) {
  auto seam = g_sleep_seam.get();
  if (seam) {
    seam(d);
    return;
  }
  std::this_thread::sleep_for(d);  // resumes after a signal for the time left
}

// Runs `task` to its end on a fresh single-threaded runtime, which is dropped afterwards.
template <class T>
T run_on_own_runtime(asio::awaitable<T> task) {
  asio::io_context ctx(1);
  std::optional<T> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      asio::detached);
  // Blocks the calling thread until the context has no work left, which keeps the locals captured
  // by reference above alive for the coroutine.
  ctx.run();
  return std::move(*out);
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

std::string trimmed_fraction(int64_t whole, int64_t fraction, int digits, std::string_view unit) {
  if (fraction == 0) return fmt::format("{}{}", whole, unit);
  // Zero-padded to the unit's full width so that leading zeros count: 1,050,000 ns is whole 1 and
  // fraction 50000, padded to "050000" and trimmed to "1.05ms". The trimming loop ends because a
  // fraction of 0 has already returned.
  std::string frac = fmt::format("{:0{}}", fraction, digits);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}{}", whole, frac, unit);
}

// One connection of a run: the port the server reports (0 when it gave none) and whether it
// replied at all. The first connection's local address is remembered in `bind_addr`.
struct Reply {
  bool replied = false;
  int32_t port = 0;
};

// The port a reply reports, 0 when it is not a test response; stores a configuration update.
int32_t take_response(const rv::RendezvousMessage& reply, const std::string& server) {
  if (!reply.holds<rv::TestNatResponse>()) return 0;
  const auto& response = std::get<rv::TestNatResponse>(*reply.union_);
  LOG_DEBUG("Got nat response from {}: port={}", server, response.port);
  // Applied whatever port the reply carries, so an update is kept even when the run finds no type.
  // The list is stored as one text, such as "a,b".
  if (response.config_update) {
    Config::set_option("rendezvous-servers", joined(response.config_update->rendezvous_servers));
    Config::set_serial(response.config_update->serial);
  }
  return response.port;
}

// The outcome of a whole run once both connections are done.
bool record_type(int32_t port1, int32_t port2, std::chrono::steady_clock::time_point start) {
  // A missing port leaves the stored type untouched and makes the caller try again. Otherwise
  // ports 50000 and 50000 store 1, and 50000 and 50001 store 2.
  if (port1 <= 0 || port2 <= 0) return false;
  const int32_t type = port1 == port2 ? kAsymmetric : kSymmetric;
  Config::set_nat_type(type);
  LOG_INFO("Tested nat type: {} in {}", type == kAsymmetric ? "ASYMMETRIC" : "SYMMETRIC",
           duration_text(std::chrono::steady_clock::now() - start));
  return true;
}

asio::awaitable<Result<Reply>> ask_server(std::string server,
                                          std::optional<zul_common::tcp::SocketAddr>* bind_addr,
                                          const rv::RendezvousMessage* request) {
  auto stream =
      co_await zul_common::socket_client::connect_tcp_local(server, *bind_addr, kNatTimeoutMs);
  if (!stream) co_return stream.error();
  // Empty on the first call, which lets the system choose the local address. The second call then
  // binds to the same one; without that, differing ports would say nothing about the NAT. The
  // first stream is destroyed when its call returns, before the second connection is made.
  if (!bind_addr->has_value()) {
    *bind_addr = stream->local_addr();
    Config::set_option("local-ip-addr", (*bind_addr)->address().to_string());
  }
  if (auto sent = co_await stream->send(*request); !sent) co_return sent.error();
  auto reply = co_await get_next_nonkeyexchange_msg(*stream, std::nullopt);
  // Silence is not an error: run_once skips the second server, the port stays 0 and the run ends
  // as undetermined.
  if (!reply) co_return Reply{};
  co_return Reply{.replied = true, .port = take_response(*reply, server)};
}

asio::awaitable<Result<bool>> run_once(std::chrono::steady_clock::time_point start) {
  // Server, serial and request are fixed before the first connection, so a configuration update in
  // the first reply does not change whom or what the second one asks.
  const std::string server1 = Config::get_rendezvous_server();
  const std::string server2 = zul_common::socket_client::increase_port(server1, -1);
  rv::TestNatRequest test;
  test.serial = Config::get_serial();
  const rv::RendezvousMessage request = rv::RendezvousMessage::of(std::move(test));
  std::optional<zul_common::tcp::SocketAddr> bind_addr;
  auto first = co_await ask_server(server1, &bind_addr, &request);
  if (!first) co_return first.error();
  Reply second;
  if (first->replied) {
    auto r = co_await ask_server(server2, &bind_addr, &request);
    // A failed second connection ends the run with nothing stored, although the first port is
    // known.
    if (!r) co_return r.error();
    second = *r;
  }
  co_return record_type(first->port, second.port, start);
}

void nat_test_thread() {
  if (g_is_running.exchange(true)) return;
  // Cleared on every way out, so a run that ends early never blocks later ones.
  struct ClearFlag {
    ~ClearFlag() { g_is_running.store(false); }
  } clear_flag;
  run_on_own_runtime(ipc::get_socks_ws());
  int counter = 0;
  while (true) {
    // Checked before every run: a proxy set during a pause must not be measured through.
    if (!is_direct()) {
      Config::set_nat_type(kSymmetric);
      return;
    }
    Result<bool> result = test_nat_type_();
    if (result && *result) return;
    if (!result) LOG_ERROR("test nat: {}", result.error().message());
    // A type that is already stored, by an earlier test for instance, ends the retries even though
    // this run found none.
    if (Config::get_nat_type() != 0) return;
    // Pauses of 1, 3, 7, 15, 31, 63, 127 and 255 seconds, then 300 each time.
    counter = std::min(2 * counter + 1, 300);
    pause(std::chrono::seconds(counter));
  }
}

}  // namespace

bool is_direct() {
  return !Config::get_socks().has_value() && Config::get_option("allow-websocket") != "Y";
}

CheckTestNatType::~CheckTestNatType() {
  // Compares just the state at both ends of the scope, so the write must be done before this
  // object is destroyed, and a change undone within the scope starts nothing.
  if (is_direct() != was_direct_) test_nat_type();
}

void test_nat_type() {
  // Outside the NAT thread's running flag, so the IPv6 probe is started even when a NAT test is
  // already under way.
  test_ipv6_sync();
  try {
    // The token is held by the closure and so lasts as long as the thread's function, pauses
    // between attempts included.
    std::thread([work = zul_common::process_state::DetachedWork()] { nat_test_thread(); }).detach();
  } catch (...) {
    std::abort();
  }
}

Result<bool> test_nat_type_() {
  LOG_INFO("Testing nat ...");
  return run_on_own_runtime(run_once(std::chrono::steady_clock::now()));
}

asio::awaitable<std::optional<rv::RendezvousMessage>> get_next_nonkeyexchange_msg(
    zul_common::stream::Stream& stream, std::optional<uint64_t> timeout_ms) {
  const uint64_t t = timeout_ms.value_or(kNatTimeoutMs);
  // Room for one key exchange before the wanted message; a second one gives none. The limit
  // applies to each read, so the default allows up to 36 seconds in total.
  for (int read = 0; read < 2; ++read) {
    auto payload = co_await stream.next_timeout(t);
    if (!payload || !*payload) co_return std::nullopt;
    auto message = rv::decode(**payload);
    if (!message) co_return std::nullopt;
    if (!message->holds<rv::KeyExchangeMessage>()) co_return std::move(*message);
  }
  co_return std::nullopt;
}

std::string duration_text(std::chrono::nanoseconds d) {
  // A negative duration is shown as "0ns".
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  // The largest unit that yields a whole part of at least 1 is taken, without rounding: 999,999 ns
  // gives "999.999µs", not "1ms".
  if (ns >= 1'000'000'000) return trimmed_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return trimmed_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return trimmed_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

namespace testing {
void set_nat_sleep(std::function<void(std::chrono::seconds)> sleep) {
  *g_sleep_seam.lock() = std::move(sleep);
}
}  // namespace testing

}  // namespace libkorvel::common
