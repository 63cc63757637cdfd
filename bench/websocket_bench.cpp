// A payload's round trip over our WebSocket stream (one binary message each way, against an
// echoing WebSocket server on loopback) beside a raw TCP echo of the same bytes. The
// difference is the WebSocket framing and masking on both ends plus our stream's own work.
// Goal: the WebSocket round trip within 2x the raw echo. Every thread is kept to one CPU.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/interleaved.h"
#include "bench/on_runtime.h"
#include "libs/zul_common/src/websocket.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

constexpr size_t kPayload = 256;

// An echo server on 127.0.0.1 on a thread of its own, serving one connection at a time
// until the process ends: WebSocket messages, or raw bytes.
class EchoServer {
 public:
  explicit EchoServer(bool websocket) : acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, websocket] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket sock(ctx_);
        acceptor_.accept(sock, ec);
        if (ec) return;
        sock.set_option(tcp::no_delay(true), ec);
        websocket ? serve_websocket(std::move(sock)) : serve_raw(std::move(sock));
      }
    });
    thread_.detach();
  }
  uint16_t port() const { return port_; }

 private:
  static void serve_websocket(tcp::socket sock) {
    beast::websocket::stream<tcp::socket> ws(std::move(sock));
    boost::system::error_code ec;
    ws.accept(ec);
    beast::flat_buffer buf;
    while (!ec) {
      buf.clear();
      ws.read(buf, ec);
      if (ec) break;
      ws.binary(true);
      ws.write(buf.data(), ec);
    }
  }
  static void serve_raw(tcp::socket sock) {
    std::vector<char> bytes(kPayload);
    boost::system::error_code ec;
    while (!ec) {
      asio::read(sock, asio::buffer(bytes), ec);
      if (ec) break;
      asio::write(sock, asio::buffer(bytes), ec);
    }
  }

  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

void BM_RoundTrip(benchmark::State& state) {
  static EchoServer ws_server(true);
  static EchoServer raw_server(false);
  asio::io_context ctx;
  auto connected =
      bench::run_to_end(ctx, zul_common::websocket::WsFramedStream::connect(
                                 fmt::format("ws://127.0.0.1:{}/ws/id", ws_server.port()), 5000));
  if (!connected) {
    state.SkipWithError(connected.error().message().c_str());
    return;
  }
  zul_common::websocket::WsFramedStream& ws = *connected;
  const zul_common::websocket::Bytes payload(kPayload, 0x5a);
  auto ws_trips = [&](int64_t n) -> asio::awaitable<bool> {
    for (int64_t i = 0; i < n; ++i) {
      if (!co_await ws.send_raw(payload)) co_return false;
      auto back = co_await ws.next();
      if (!back || !*back || (*back)->size() != kPayload) co_return false;
    }
    co_return true;
  };

  tcp::socket sock(ctx);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), raw_server.port()}, ec);
  if (!ec) sock.set_option(tcp::no_delay(true), ec);
  if (ec) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<char> out(kPayload, 0x5a), in(kPayload);
  bench::Side raw{"raw TCP echo", bench::each([&] {
                    asio::write(sock, asio::buffer(out), ec);
                    if (!ec) asio::read(sock, asio::buffer(in), ec);
                    benchmark::DoNotOptimize(in.data());
                    return !ec;
                  })};
  bench::compare_in(state, fmt::format("{}-byte round trip", kPayload), "2",
                    {"WebSocket", [&](int64_t n) { return bench::run_to_end(ctx, ws_trips(n)); }},
                    std::move(raw), {.clock = bench::Clock::cpu});
}
BENCHMARK(BM_RoundTrip)->Apply(bench::once);

}  // namespace

int main(int argc, char** argv) {
  bench::keep_to_one_cpu();
  return bench::run_benchmarks(argc, argv);
}
