// One request/reply round trip of a configuration-sized message (about 2 KB of JSON) over a
// local connection on both ends, beside a raw echo of the same number of bytes over the same
// kind of socket. In both, the replying end runs on a thread of its own; every thread is kept
// to one CPU.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "bench/interleaved.h"
#include "bench/on_runtime.h"
#include "bench/raw_exchange.h"
#include "libs/zul_common/src/config/config.h"
#include "src/ipc/connection.h"

namespace {

namespace asio = boost::asio;
using libkorvel::ipc::ConnectionTmpl;
using libkorvel::ipc::UnixSocket;
using zul_common::Result;
using zul_common::config::Config2;
using zul_common::json::Newtype;
using zul_common::json::Unit;

using Message = std::variant<Unit<"Close">, Newtype<"Config2", Config2>>;
using Connection = ConnectionTmpl<Message>;

Message make_message() {
  Config2 c;
  c.rendezvous_server = "rendezvous.example.com:21116";
  c.nat_type = 1;
  c.serial = 3;
  c.unlock_pin = "123456";
  c.socks = zul_common::config::Socks5Server{"127.0.0.1:1080", "user", "secret"};
  for (int i = 0; c.options.size() < 72; ++i) {
    c.options["option-key-" + std::to_string(i)] =
        i % 3 ? "Y" : "a longer value " + std::to_string(i);
  }
  return Newtype<"Config2", Config2>{c};
}

size_t frame_size(const Message& m) {
  const std::string text = zul_common::json::encode(m);
  return zul_common::bytes_codec::encode_header(text.size())->size + text.size();
}

asio::awaitable<void> echo(Connection& conn) {
  for (;;) {
    Connection::Received received = co_await conn.next();
    if (!received || !*received) co_return;
    Result<void> sent = co_await conn.send(**received);
    if (!sent) co_return;
  }
}

void BM_RoundTrip(benchmark::State& state) {
  asio::io_context client_ctx, server_ctx;
  UnixSocket a(client_ctx), b(server_ctx);
  asio::local::connect_pair(a, b);
  Connection server(std::move(b));
  asio::co_spawn(server_ctx, echo(server), asio::detached);
  std::thread server_thread([&] { server_ctx.run(); });

  const Message message = make_message();
  const size_t bytes = frame_size(message);
  {
    Connection client(std::move(a));
    auto trips = [&](int64_t n) -> asio::awaitable<bool> {
      for (int64_t i = 0; i < n; ++i) {
        Result<void> sent = co_await client.send(message);
        Connection::Received reply = co_await client.next();
        if (!sent || !reply || !*reply) co_return false;
        benchmark::DoNotOptimize(*reply);
      }
      co_return true;
    };
    bench::RawExchange raw(bytes, bytes);
    bench::compare_in(
        state, fmt::format("round trip of a {}-byte message over a local connection", bytes),
        "shown only",
        {"connection", [&](int64_t n) { return bench::run_to_end(client_ctx, trips(n)); }},
        {"raw echo", [&](int64_t n) { return raw.run(n); }}, {.clock = bench::Clock::cpu});
  }  // closing the client ends the echo
  server_thread.join();
}

}  // namespace

BENCHMARK(BM_RoundTrip)->Apply(bench::once);

int main(int argc, char** argv) {
  bench::keep_to_one_cpu();
  return bench::run_benchmarks(argc, argv);
}
